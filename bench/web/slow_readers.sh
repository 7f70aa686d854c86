#!/usr/bin/env bash
# Resident memory of the server under slow HTTP/2 readers over TLS: CONNECTIONS connections from as
# many addresses, each with as many streams as the server allows, every stream a many-range
# request for the largest file of the page whose window opens one byte at a time. Prints the peak
# and what is left once the readers are gone, for this build (QUORVEL_BIN) and, with
# QUORVEL_BASELINE_BIN set, for that build too, measured one after the other in the same run, with
# their ratio. The server runs at a descriptor limit of 1024, as a service would.
#
#   QUORVEL_BIN=build/quorvel QUORVEL_BUILD_DIR=build [QUORVEL_BASELINE_BIN=...] \
#     bash bench/web/slow_readers.sh [CONNECTIONS] [HOLD_SECONDS]
source "$(dirname "$0")/../../tests/integration/attack/lib.sh"
attack_begin "$@"
connections=${1:-200}
hold=${2:-15}

read -r size path < <(find "${QUORVEL_BUILD_DIR:?}/www" -type f -printf '%s /%P\n' | sort -n | tail -1)
name=vpn.bench.test
attack_cached_certificate "$name"

# measure LABEL: one server of the executable in $WORK/quorvel, its figures appended to
# $WORK/peaks as "LABEL PEAK_KB".
measure() {
  attack_start QUORVEL_ACME_DIRECTORY=https://127.0.0.1:9/dir
  /usr/bin/python3 - "$ATTACK_DIR" "$SERVER_PID" "$ATTACK_PORT" "$name" "$path" "$size" "$connections" "$hold" "$1" \
    >>"$WORK/peaks" <<'PY'
import sys, time
sys.path.insert(0, sys.argv[1])
import attack
pid, port, name, path, size, count, hold, label = (int(sys.argv[2]), int(sys.argv[3]), sys.argv[4],
    sys.argv[5], int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8]), sys.argv[9])
attack.raise_descriptor_limit(count + 64)
watch = attack.MemoryWatch(pid)
start = attack.vm_kb(pid, "VmRSS")
watch.start()
connections, streams = [], 0
ranges = attack.many_ranges(7000, size)
while len(connections) < count:
    try:
        connection = attack.SlowHttp2(port, attack.source_address(len(connections)), name)
        connection.open_streams(connection.wait_for_settings(), name, path, ranges)
    except OSError as error:
        print(f"# {label}: connection {len(connections)} refused: {error!r}", file=sys.stderr)
        break
    connections.append(connection)
    streams += len(connection.streams)
attack.hold_http2(connections, hold)
peak = watch.phase()
for connection in connections:
    connection.sock.close()
time.sleep(2)
watch.stopping.set()
peak = max(peak, attack.vm_kb(pid, "VmHWM"))
print(f"{label} {peak} {start} {attack.vm_kb(pid, 'VmRSS')} {len(connections)} {streams}")
PY
  attack_stop
}

: >"$WORK/peaks"
measure hardened
if [ -n "${QUORVEL_BASELINE_BIN:-}" ]; then
  cp "$QUORVEL_BASELINE_BIN" "$WORK/quorvel"
  measure baseline
fi
awk '
  { peak[$1] = $2; printf "%-8s %d TLS HTTP/2 connections, %d slow streams: resident %d MB at start, peak %d MB, %d MB after they left\n", $1, $5, $6, $3 / 1024, $2 / 1024, $4 / 1024 }
  END { if ("baseline" in peak) printf "peak resident memory, hardened / baseline: %.3f\n", peak["hardened"] / peak["baseline"] }
' "$WORK/peaks"
