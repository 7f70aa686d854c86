# Sourced by the service tests after ns_isolate: private copies of the host's folders and the
# driver executable.

# service_private_dirs DIR...: each DIR becomes a copy-on-write overlay on a private tmpfs, so
# whatever the test writes there never reaches the host. $SCRATCH is a private tmpfs (over /mnt,
# so that no folder is left on the host) for the test's own files. Stops the service's process
# on exit.
service_private_dirs() {
  local index=0
  SCRATCH=/mnt
  mount -t tmpfs tmpfs "$SCRATCH"
  trap service_cleanup EXIT
  mkdir "$SCRATCH/layers"
  for dir in "$@"; do
    mkdir -p "$SCRATCH/layers/u$index" "$SCRATCH/layers/w$index"
    mount -t overlay overlay \
      -o "lowerdir=$dir,upperdir=$SCRATCH/layers/u$index,workdir=$SCRATCH/layers/w$index" "$dir"
    index=$((index + 1))
  done
}

service_cleanup() {
  if [ -f /run/quorvel.pid ]; then kill -TERM "$(cat /run/quorvel.pid)" 2>/dev/null || true; fi
}

# service_driver [FOLDER NAME]: a fresh folder on the scratch tmpfs with a copy of the driver;
# prints the copy's path.
service_driver() {
  local dir
  dir=$(mktemp -d "$SCRATCH/${1:-driver}.XXXXXX")
  cp "${QUORVEL_BUILD_DIR:?}/tests/integration/service/quorvel_service_driver" "$dir/quorvel"
  echo "$dir/quorvel"
}

# expect_output EXPECTED COMMAND...: runs COMMAND and fails unless it prints exactly EXPECTED
# and exits 0.
expect_output() {
  local expected=$1 actual
  shift
  actual=$("$@") || ns_fail "$* failed: $actual"
  [ "$actual" = "$expected" ] || ns_fail "$*: expected '$expected', got '$actual'"
}

# expect_failure TEXT COMMAND...: COMMAND must exit 1 with TEXT in its standard error.
expect_failure() {
  local text=$1 status=0 err
  shift
  err=$("$@" 2>&1 >/dev/null) || status=$?
  [ "$status" = 1 ] || ns_fail "$*: expected exit status 1, got $status"
  case "$err" in *"$text"*) ;; *) ns_fail "$*: expected '$text' in '$err'" ;; esac
}

# service_cycle EXECUTABLE PLATFORM: start, status, restart, stop and status again of the
# installed service "quorvel", checked on the real process and its log.
service_cycle() {
  local bin=$1 platform=$2 pid new_pid
  expect_output Success "$bin" -s start
  expect_output Running "$bin" -s status
  pid=$(cat /run/quorvel.pid)
  [ "$(readlink "/proc/$pid/exe")" = "$bin" ] || ns_fail "pid $pid is not the service"
  ns_wait_for 10 grep -q "started Quorvel Service on $platform" /var/log/quorvel.log

  expect_output Success "$bin" -s restart
  expect_output Running "$bin" -s status
  new_pid=$(cat /run/quorvel.pid)
  [ "$new_pid" != "$pid" ] || ns_fail "restart kept pid $pid"
  kill -0 "$pid" 2>/dev/null && ns_fail "old process $pid still runs"

  expect_output Success "$bin" -s stop
  kill -0 "$new_pid" 2>/dev/null && ns_fail "process $new_pid still runs after stop"
  [ "$(grep -c stopped /var/log/quorvel.log)" = 2 ] || ns_fail "Stop did not run twice: $(cat /var/log/quorvel.log)"
  # The built-in script answers "Stopped" with exit status 1, which is an error for status.
  expect_failure "exit status 1" "$bin" -s status
}
