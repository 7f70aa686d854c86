#!/usr/bin/env bash
# The process entry of the real executable: options, usage and exit codes, the root check, the run
# sequence's configuration and log, and a clean stop on SIGTERM and SIGINT. It runs in network and
# mount namespaces of its own with nothing but loopback, so creating a configuration (route lookup,
# public-address discovery) never reaches beyond the machine.
source "$(dirname "$0")/../../lib/ns.sh"
ns_isolate "$@"

# A folder of our own with a copy of the executable; readable by the unprivileged user below.
dir=$(mktemp -d /tmp/quorvel-test.XXXXXX)
out=$(mktemp -d /tmp/quorvel-out.XXXXXX)
trap 'rm -rf "$dir" "$out"' EXIT
chmod 755 "$dir"
cp "${QUORVEL_BIN:?QUORVEL_BIN is not set}" "$dir/quorvel"
bin=$dir/quorvel

# runq EXPECTED-STATUS ARGS...: runs the executable, keeping its output in $out.
runq() {
  local want=$1 status=0
  shift
  "$@" >"$out/stdout" 2>"$out/stderr" || status=$?
  [ "$status" = "$want" ] || ns_fail "$*: exit status $status, want $want; stderr: $(cat "$out/stderr")"
}
contains() {  # contains FILE TEXT
  grep -qF -- "$2" "$1" || ns_fail "$1 lacks '$2': $(cat "$1")"
}

usage="Usage of $bin:
  -hash-password
    	read a password from standard input and print its Argon2id hash for the \"password\" setting
  -s string
    	service control, such as \"start\", \"stop\", \"restart\", \"install\", \"uninstall\". (default \"run\")"

# Usage: -h ends with 0, bad options with 2, both before the root check and without side effects.
runq 0 "$bin" -h
[ "$(cat "$out/stderr")" = "$usage" ] || ns_fail "usage text: $(cat "$out/stderr")"
[ ! -s "$out/stdout" ] || ns_fail "-h wrote to standard output"
runq 0 "$bin" --help
runq 2 "$bin" -x
[ "$(cat "$out/stderr")" = "flag provided but not defined: -x
$usage" ] || ns_fail "unknown option: $(cat "$out/stderr")"
runq 2 "$bin" -s
contains "$out/stderr" "flag needs an argument: -s"
runq 2 "$bin" ---s=run
contains "$out/stderr" "bad flag syntax: ---s=run"
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
runq 0 "${nobody[@]}" "$bin" -h
runq 2 "${nobody[@]}" "$bin" -s
[ ! -e "$dir/conf" ] || ns_fail "option errors created the configuration"

# Without root every action ends with the root check.
for action in "" "-s run" "-s status" "-s install" "-s start" "-s Start"; do
  # shellcheck disable=SC2086
  runq 1 "${nobody[@]}" "$bin" $action
  contains "$out/stderr" "please run quorvel as root"
done
[ ! -e "$dir/conf" ] || ns_fail "a refused start created the configuration"

# Action names are exact: "Start" is not "start".
runq 1 "$bin" -s Start
contains "$out/stderr" "Unknown action Start"

# start_server ARGS...: starts the server from another working directory; sets $pid.
start_server() {
  (cd / && exec "$@" >"$out/stdout" 2>"$out/stderr") &
  pid=$!
}
# stop_server SIGNAL: sends the signal and expects exit status 0.
stop_server() {
  kill -"$1" "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || ns_fail "stopped by SIG$1: exit status $status; stderr: $(cat "$out/stderr")"
}

# First start, no -s: the configuration is created beside the executable; with no route out and no
# reachable address service, the device falls back to eth0 and the host stays empty.
start_server "$bin"
ns_wait_for 60 test -s "$dir/conf/config.json"
ns_wait_for 10 kill -0 "$pid"
sleep 0.5
kill -0 "$pid" 2>/dev/null || ns_fail "the server ended by itself: $(cat "$out/stderr")"
stop_server TERM
config=$dir/conf/config.json
contains "$config" '"wg_device": "eth0",'
contains "$config" '"host": "",'
contains "$config" '"version": 4.4,'
[ "$(stat -c %a "$config")" = 600 ] || ns_fail "config.json mode $(stat -c %a "$config")"
[ "$(stat -c %a "$dir/conf")" = 751 ] || ns_fail "conf mode $(stat -c %a "$dir/conf")"
[ "$(tail -c 1 "$config")" = "}" ] || ns_fail "config.json ends with a line break"
if grep -qF "$(sed -n 's/.*"password": "\(.*\)",/\1/p' "$config")" "$out/stdout" "$out/stderr"; then
  ns_fail "the generated password was printed"
fi

# The log file is quorvel.log in the program directory, whatever the working directory; the
# run action is also reached through a symbolic link, which names the target's directory.
sed -i 's/"log_level": "error"/"log_level": "info"/' "$config"
linkdir=$(mktemp -d /tmp/quorvel-link.XXXXXX)
ln -s "$bin" "$linkdir/quorvel"
start_server "$linkdir/quorvel" -s run
ns_wait_for 10 kill -0 "$pid"
sleep 0.5
stop_server INT
rm -rf "$linkdir"
contains "$dir/quorvel.log" 'level=info msg="shutdown signal received"'
[ ! -e /quorvel.log ] || ns_fail "a log file was written in the working directory"
[ ! -e "$linkdir/conf" ] || ns_fail "the configuration went beside the link"

# A bad configuration or log level is fatal and leaves the file untouched.
cp "$config" "$out/good.json"
printf '{"version": 4.4, "port": "80"}' >"$config"
runq 1 "$bin"
contains "$out/stderr" 'failed to load or create config: json: cannot unmarshal string into config field \"port\" of type int64'
[ "$(cat "$config")" = '{"version": 4.4, "port": "80"}' ] || ns_fail "a bad file was rewritten"
printf '{"version": 4.4,' >"$config"
runq 1 "$bin"
contains "$out/stderr" "failed to load or create config: invalid JSON"

sed 's/"log_level": "info"/"log_level": "verbose"/' "$out/good.json" >"$config"
rm -f "$dir/quorvel.log"
runq 1 "$bin"
contains "$out/stderr" 'Failed parsing log-level verbose: not a valid log level: \"verbose\"'
contains "$out/stderr" 'failed to init log: not a valid log level: \"verbose\"'
[ ! -e "$dir/quorvel.log" ] || ns_fail "a refused log level created the log file"

echo "process entry: all cases passed"
