#!/usr/bin/env bash
# The systemd units pass systemd's own checks: the unit the executable installs (also from a
# folder with a space in its name) and every golden unit pass `systemd-analyze verify`, and the
# executable condition holds for the real file. systemctl itself is a stand-in that records
# the calls (no systemd runs here) but answers --version with the real one.
source "$(dirname "$0")/../../lib/ns.sh"
ns_isolate "$@"
source "$(dirname "$0")/service_lib.sh"
service_private_dirs /etc /opt /usr/bin
export QUORVEL_TEST_SYSTEM=linux-systemd

real_systemctl=$(command -v systemctl)
stand_ins=$(mktemp -d "$SCRATCH/stand-ins.XXXXXX")
cat > "$stand_ins/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >> "$stand_ins/calls"
[ "\$1" = --version ] && exec "$real_systemctl" --version
exit 0
STUB
chmod +x "$stand_ins/systemctl"
export PATH="$stand_ins:$PATH"

quorvel=$(service_driver)
for bin in "$quorvel" "$(service_driver "quorvel dir")"; do
  : > "$stand_ins/calls"
  expect_output Success "$bin" -s install
  unit=/etc/systemd/system/quorvel.service
  systemd-analyze verify "$unit" || ns_fail "systemd-analyze verify rejects the unit of $bin: $(cat "$unit")"
  systemd-analyze condition "$(grep '^ConditionFileIsExecutable=' "$unit")" ||
    ns_fail "the executable condition fails for $bin"
  expected=$'systemctl --version\nsystemctl enable quorvel.service\nsystemctl daemon-reload'
  [ "$(cat "$stand_ins/calls")" = "$expected" ] || ns_fail "unexpected calls: $(cat "$stand_ins/calls")"
  expect_output Success "$bin" -s uninstall
  [ -e "$unit" ] && ns_fail "unit still there"
done

# The golden units name /opt/quorvel/quorvel and /usr/bin/bare.
mkdir -p /opt/quorvel
cp "$quorvel" /opt/quorvel/quorvel
cp "$quorvel" /usr/bin/bare
for golden in "$QUORVEL_SOURCE_DIR"/tests/data/service/render/systemd/*.service; do
  name=$(basename "$golden")
  cp "$golden" "/etc/systemd/system/$name"
  systemd-analyze verify "/etc/systemd/system/$name" || ns_fail "systemd-analyze verify rejects $name"
done
echo "PASS"
