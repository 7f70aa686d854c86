#!/bin/bash
# The interface object end to end with the user-space back-end. Three hosts:
#   this namespace  the server: the real WgIface (through wg_driver), outward interface "wan0"
#   client          Debian's wireguard-go, set up from the document GetPeerConfig produced
#   inet            a host on the outward side that has no route back to the client network,
#                   so it only answers what MASQUERADE rewrote
source "$(dirname "$0")/../../lib/ns.sh"
source "$(dirname "$0")/../../lib/config.sh"
ns_isolate "$@"

driver="$QUORVEL_BUILD_DIR/tests/integration/wg/wg_driver"
[ -x "$driver" ] || ns_fail "missing $driver"
work=$(mktemp -d /tmp/quorvel-wg-e2e.XXXXXX)
trap 'status=$?; [ $status -ne 0 ] && { echo "--- log"; cat "$work/quorvel.log" 2>/dev/null | tail -40; }; kill $(jobs -p) 2>/dev/null; rm -rf "$work"; exit $status' EXIT

# --- hosts and links
ns_client_host
ip netns add inet
ip link add wan0 type veth peer name eth0 netns inet
ip addr add 192.0.2.1/24 dev wan0 && ip link set wan0 up
ip -n inet addr add 192.0.2.2/24 dev eth0 && ip -n inet link set eth0 up && ip -n inet link set lo up

# --- the server's program directory
server_key=$(wg genkey)
write_test_config "$work" host='"10.100.0.1"' log_level='"debug"' wg_private_key="\"$server_key\"" \
  wg_device='"wan0"'

filter_before=$(iptables -S)
nat_before=$(iptables -t nat -S)
[ "$(cat /proc/sys/net/ipv4/ip_forward)" = 0 ] || ns_fail "a fresh namespace should not forward"

# --- the driver as a co-process: send one command, read lines up to "ok" or "error: ..."
coproc DRIVER { "$driver" "$work" 2>>"$work/driver.err"; }
reply=()
send() {
  echo "$*" >&"${DRIVER[1]}"
  reply=()
  local line
  while IFS= read -r -t 60 line <&"${DRIVER[0]}"; do
    case "$line" in
      ok) return 0 ;;
      error:*) echo "$line" >&2; return 1 ;;
      *) reply+=("$line") ;;
    esac
  done
  ns_fail "driver did not answer: $*"
}
must() { send "$@" || ns_fail "command failed: $*"; }

client_reaches() { in_client ping -c 1 -W 1 "$1" >/dev/null 2>&1; }
wait_reach() { ns_wait_for 20 client_reaches "$1"; }
expect_no_reach() {
  ! in_client ping -c 3 -i 0.3 -W 1 "$1" >/dev/null 2>&1 || ns_fail "client still reaches $1"
}

# --- create: user-space back-end, address, control socket, forwarding, six rules
must create
grep -q "using userspace WireGuard" "$work/quorvel.log" || ns_fail "user-space back-end not chosen"
ip -4 addr show quorvel | grep -q 'inet 198.18.0.1/15' || ns_fail "server address missing"
ip link show quorvel | grep -q 'mtu 1420' || ns_fail "MTU not set"
ip link show quorvel | grep -q ',UP' || ns_fail "interface not up"
[ -S /var/run/wireguard/quorvel.sock ] || ns_fail "no control socket"
[ "$(wg show quorvel listen-port)" = 50120 ] || ns_fail "wg show does not read the listen port"
[ "$(wg show quorvel public-key)" = "$(echo "$server_key" | wg pubkey)" ] || ns_fail "server key not applied"
[ "$(cat /proc/sys/net/ipv4/ip_forward)" = 1 ] || ns_fail "forwarding not on"
iptables -S FORWARD | grep -q -- '-A FORWARD -o quorvel -m comment --comment quorvel -j ACCEPT' ||
  ns_fail "FORWARD rule missing"
iptables -S INPUT | head -2 | tail -1 | grep -q -- '--dport 50122' || ns_fail "relay rule not at the head of INPUT"
iptables -t nat -S POSTROUTING | grep -q -- '-A POSTROUTING -s 198.18.0.0/15 -o wan0 -m comment --comment quorvel -j MASQUERADE' ||
  ns_fail "MASQUERADE rule missing"

# --- a client from its document
must add alice
read -r alice alice_address <<<"${reply[0]}"
[ "$alice_address" = 198.18.0.2 ] || ns_fail "first client got $alice_address"
must config "$alice" "$work/alice.conf"
[ "${reply[0]}" = "name alice" ] || ns_fail "document named ${reply[0]}"
grep -qx 'Endpoint = 10.100.0.1:50120' "$work/alice.conf" || ns_fail "endpoint line: $(cat "$work/alice.conf")"
# What wg-quick strip does: keep only what wg setconf understands.
grep -vE '^(Address|DNS|MTU|Table|PreUp|PostUp|PreDown|PostDown|SaveConfig) = ' "$work/alice.conf" >"$work/alice.wg"

ns_wireguard_go client wg0 "$work/wireguard-go.log"
in_client wg setconf wg0 "$work/alice.wg"
in_client ip addr add 198.18.0.2/15 dev wg0
in_client ip link set wg0 mtu 1420 up
in_client ip route add 192.0.2.0/24 dev wg0

wait_reach 198.18.0.1
wait_reach 192.0.2.2
# TCP through MASQUERADE: the far host sees the server's outward address.
ip netns exec inet iperf3 -s -1 -B 192.0.2.2 >"$work/iperf-server.log" 2>&1 &
iperf_server=$!
ns_wait_for 10 sh -c "ip netns exec inet ss -ltn | grep -q 192.0.2.2:5201"
in_client iperf3 -c 192.0.2.2 -n 2M >"$work/iperf-client.log" 2>&1 || ns_fail "TCP transfer failed: $(cat "$work/iperf-client.log")"
wait $iperf_server
grep -q 'Accepted connection from 192.0.2.1' "$work/iperf-server.log" ||
  ns_fail "far host did not see the masqueraded address: $(head -3 "$work/iperf-server.log")"

must peers
line="${reply[0]}"
echo "$line" | grep -q "^$alice alice 198.18.0.2 enabled=true keepalive=25000000000 handshake=20" ||
  ns_fail "status without handshake: $line"
rx=$(echo "$line" | sed 's/.* rx=\([0-9]*\).*/\1/')
tx=$(echo "$line" | sed 's/.* tx=\([0-9]*\)$/\1/')
# iperf3 counts bytes written into its socket, some of which never leave before the test ends, so
# the reference is what the client's own WireGuard says it sent (read after ours; a keepalive may
# fall in between).
client_tx=$(in_client wg show wg0 transfer | awk '{print $3}')
[ "$rx" -gt 500000 ] && [ "$tx" -gt 0 ] && [ "$client_tx" -ge "$rx" ] && [ $((client_tx - rx)) -le 256 ] ||
  ns_fail "byte counts rx=$rx tx=$tx after an upload the client counts as $client_tx bytes"
echo "after the upload: rx=$rx tx=$tx (client sent $client_tx)"

# --- disable cuts the client off; enable lets it back in
must set "$alice" disable - -
[ -z "$(wg show quorvel peers)" ] || ns_fail "disabled client still on the interface"
expect_no_reach 198.18.0.1
must set "$alice" enable - -
wait_reach 198.18.0.1

# --- readdress: the old source address is no longer accepted, the new one is
must set "$alice" - - 198.18.0.50
wg show quorvel allowed-ips | grep -q '198.18.0.50/32' || ns_fail "new address not on the interface"
expect_no_reach 198.18.0.1
in_client ip addr del 198.18.0.2/15 dev wg0
in_client ip addr add 198.18.0.50/15 dev wg0
in_client ip route add 192.0.2.0/24 dev wg0 2>/dev/null || true
wait_reach 198.18.0.1

# --- a second client may not take the address, nor the server's
must add bob
read -r bob _ <<<"${reply[0]}"
send set "$bob" - - 198.18.0.50 2>/dev/null && ns_fail "address of another client accepted"
send set "$bob" - - 198.18.0.1 2>/dev/null && ns_fail "server address accepted"

# --- delete
must del "$alice"
wg show quorvel peers | grep -q . || ns_fail "bob should still be live"
[ "$(wg show quorvel peers | wc -l)" = 1 ] || ns_fail "alice still live after delete"
expect_no_reach 198.18.0.1

# For the second start below: one disabled and one enabled client in the file.
must set "$bob" disable - -
must add carol
read -r carol carol_address <<<"${reply[0]}"

# --- close: nothing left behind
must close
ip link show quorvel >/dev/null 2>&1 && ns_fail "interface left after close"
[ -e /var/run/wireguard/quorvel.sock ] && ns_fail "control socket left after close"
[ "$(iptables -S)" = "$filter_before" ] || ns_fail "filter rules differ after close: $(iptables -S)"
[ "$(iptables -t nat -S)" = "$nat_before" ] || ns_fail "nat rules differ after close"
[ "$(cat /proc/sys/net/ipv4/ip_forward)" = 0 ] || ns_fail "forwarding left on"
grep -q "uapi Accept failed with error:  " "$work/quorvel.log" || ns_fail "accept task did not end"

# --- a second start: enabled clients only, without keepalive; forwarding that was on stays on
echo 1 >/proc/sys/net/ipv4/ip_forward
must create
[ "$(wg show quorvel peers | wc -l)" = 1 ] || ns_fail "start did not configure exactly the enabled client"
wg show quorvel allowed-ips | grep -q "$carol_address/32" || ns_fail "enabled client missing at start"
[ "$(wg show quorvel persistent-keepalive | awk '{print $2}')" = off ] || ns_fail "keepalive set at start"
must close
[ "$(cat /proc/sys/net/ipv4/ip_forward)" = 1 ] || ns_fail "close turned off forwarding it did not turn on"
[ "$(iptables -S)" = "$filter_before" ] || ns_fail "filter rules differ after second close"
echo quit >&"${DRIVER[1]}"
echo "PASS"
