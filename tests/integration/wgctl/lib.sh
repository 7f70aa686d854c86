# Sourced by the tests of the configuration client, after ns_isolate: the command-line driver
# of the client as $tool, and checks on what a command prints.

tool="$QUORVEL_BUILD_DIR/tests/integration/wgctl/wgctl_tool"
[ -x "$tool" ] || ns_fail "missing $tool"

# has PATTERN COMMAND...: the command succeeds and prints a line matching PATTERN. (grep -q at the
# end of a pipe may stop the command early, and pipefail would count that as a failure.)
has() {
  local pattern=$1
  shift
  local out
  out=$("$@") || return 1
  grep -q -- "$pattern" <<<"$out"
}

# expect_error TEXT COMMAND...: the command fails, and what it prints is TEXT.
expect_error() {
  local text=$1
  shift
  local out
  if out=$("$@" 2>&1); then ns_fail "expected failure of: $*"; fi
  [ "$out" = "$text" ] || ns_fail "expected \"$text\" from $*, got \"$out\""
}
