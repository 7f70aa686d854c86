#!/bin/busybox sh
# PID 1 of the guest booted by test_kernel_wireguard.sh. Runs the real executable on a real kernel
# with WireGuard as a module, and prints one "PASS: ..." or "FAIL: ..." line per check on the
# console; the last line is "GUEST-RESULT failures=N". The host reads nothing else.

/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/bin
export WG_COLOR_MODE=never
mkdir -p /proc /sys /dev /run /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs run /run
mount -t tmpfs tmp /tmp
ln -s /run /var/run 2>/dev/null

failures=0
pass() { echo "PASS: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: one PASS or FAIL line for the command's status.
check() {
  description=$1
  shift
  if "$@"; then pass "$description"; else fail "$description"; fi
}
finish() {
  echo "--- quorvel.log"
  cat "$app/quorvel.log" 2>/dev/null
  echo "--- standard output of quorvel"
  cat /tmp/quorvel.out 2>/dev/null
  echo "GUEST-RESULT failures=$failures"
  sync
  poweroff -f
  sleep 10
}
# matches TEXT REGEX: TEXT has a line matching the extended regular expression.
matches() { printf '%s\n' "$1" | grep -Eq "$2"; }
# wait_for SECONDS COMMAND...: polls until the command succeeds; false after the time-out.
wait_for() {
  tries=$(($1 * 5))
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    usleep 200000
  done
}

echo "GUEST-START kernel $(uname -r), up $(cut -d" " -f1 /proc/uptime) s"
modules_dir=/lib/modules/$(uname -r)

# The executable must find and load wireguard itself: nothing has loaded it yet, and the kernel's
# own module autoloading is turned off so that no link request can load it behind the test's back.
echo /nonexistent/modprobe >/proc/sys/kernel/modprobe
check "wireguard is not loaded before start" sh -c '! grep -q "^wireguard " /proc/modules'
check "wireguard ships compressed" test -n "$(find "$modules_dir" -name 'wireguard.ko.xz')"
check "tun ships uncompressed" test -n "$(find "$modules_dir" -name 'tun.ko')"

# What iptables and the test network need, loaded in the order the host worked out. Dependencies
# of wireguard are not among them.
while read -r module; do
  insmod "$module" || fail "insmod $module"
done </etc/quorvel-test/preload

ip link set lo up
ip link add veth0 type veth peer name veth1
ip addr add 10.99.0.1/24 dev veth0
ip addr add fd99::1/64 dev veth0 nodad
ip link set veth0 up
ip netns add peer
ip link set veth1 netns peer
ip -n peer addr add 10.99.0.2/24 dev veth1
ip -n peer addr add fd99::2/64 dev veth1 nodad
ip -n peer link set veth1 up
ip -n peer link set lo up

iptables -S >/tmp/filter.before
iptables -t nat -S >/tmp/nat.before
ip6tables -S >/tmp/filter6.before
ip6tables -t nat -S >/tmp/nat6.before
cat /proc/sys/net/ipv4/ip_forward >/tmp/forward.before
accept_ra_before=$(cat /proc/sys/net/ipv6/conf/veth0/accept_ra)

app=/opt/quorvel
password='kernel test password'
port=50121
mkdir -p "$app/conf"
chmod 0751 "$app/conf"
server_key=$(wg genkey)
cat >"$app/conf/config.json" <<EOF
{
 "version": 4.4,
 "host": "10.99.0.1",
 "port": $port,
 "auto_ssl": false,
 "password": "$password",
 "lang": "en",
 "ui_traffic_stats": true,
 "ui_chart_type": 2,
 "log_level": "debug",
 "wg_private_key": "$server_key",
 "wg_device": "veth0",
 "wg_port": 50120,
 "wg_mtu": 1380,
 "wg_persistent_keepalive": 25,
 "wg_address": "198.18.0.1/15",
 "wg_address6": "fd42:42:42::1/64",
 "wg_dns": "8.8.8.8",
 "wg_allowed_ips": "0.0.0.0/0, ::/0",
 "wg_proxy_address": ":50122"
}
EOF
chmod 0600 "$app/conf/config.json"

base=http://127.0.0.1:$port
# start_server: runs the executable in the background until its web server answers.
start_server() {
  (cd "$app" && exec ./quorvel >>/tmp/quorvel.out 2>&1) &
  server_pid=$!
  if ! wait_for 90 curl -sf "$base/api/version"; then
    fail "the web server answers"
    finish
  fi
  pass "the web server answers"
}
# stop_server: SIGTERM, then the host must be as before the start.
stop_server() {
  echo "--- iptables while running"
  iptables -S
  iptables -t nat -S
  ip6tables -S
  ip6tables -t nat -S
  kill -TERM "$server_pid"
  wait "$server_pid"
  exit_status=$?
  check "the executable ends with status 0 on SIGTERM" test "$exit_status" = 0
  check "Close deleted the link" sh -c '! ip link show quorvel 2>/dev/null'
  iptables -S >/tmp/filter.after
  iptables -t nat -S >/tmp/nat.after
  check "Close removed the filter rules" cmp -s /tmp/filter.before /tmp/filter.after
  check "Close removed the nat rule" cmp -s /tmp/nat.before /tmp/nat.after
  check "forwarding is off after Close" grep -qx 0 /proc/sys/net/ipv4/ip_forward
  ip6tables -S >/tmp/filter6.after
  ip6tables -t nat -S >/tmp/nat6.after
  check "Close removed the IPv6 filter rules" cmp -s /tmp/filter6.before /tmp/filter6.after
  check "Close removed the IPv6 nat rule" cmp -s /tmp/nat6.before /tmp/nat6.after
  check "IPv6 forwarding is off after Close" grep -qx 0 /proc/sys/net/ipv6/conf/all/forwarding
  check "accept_ra is as it was after Close" grep -qx "$accept_ra_before" /proc/sys/net/ipv6/conf/veth0/accept_ra
}

start_server

# The loader: dependencies first, then wireguard itself, all from the module tree.
echo "--- /proc/modules after start"
cat /proc/modules
check "wireguard is loaded" grep -q "^wireguard " /proc/modules
check "the executable logged loading it" grep -q "trying to load wireguard module" "$app/quorvel.log"
dependencies=$(sed -n 's|^kernel/drivers/net/wireguard/wireguard\.ko[^:]*:||p' "$modules_dir/modules.dep")
[ -n "$dependencies" ] || fail "modules.dep names wireguard's dependencies"
# /proc/modules lists the newest module first: wireguard must stand above each dependency.
wireguard_line=$(grep -n "^wireguard " /proc/modules | cut -d: -f1)
for path in $dependencies; do
  name=$(basename "$path" | sed 's/\..*//; s/-/_/g')
  line=$(grep -n "^$name " /proc/modules | cut -d: -f1)
  if [ -z "$line" ]; then
    fail "dependency $name is loaded"
  elif [ "$line" -le "${wireguard_line:-0}" ]; then
    fail "dependency $name is loaded before wireguard"
  else
    pass "dependency $name is loaded before wireguard"
  fi
done

# The kernel back-end.
check "the kernel back-end was chosen" grep -q "using kernel WireGuard" "$app/quorvel.log"
link=$(ip -d link show quorvel)
echo "$link"
check "quorvel is a wireguard link" matches "$link" '^ +wireguard( |$)'
check "quorvel has the configured MTU" matches "$link" ' mtu 1380 '
check "quorvel is up" matches "$(echo "$link" | head -1)" '[<,]UP[,>]'
check "quorvel carries the server address" matches "$(ip -4 addr show quorvel)" 'inet 198\.18\.0\.1/15 '
check "quorvel carries the server's IPv6 address" matches "$(ip -6 addr show quorvel)" 'inet6 fd42:42:42::1/64 '
check "wg reads the interface over generic netlink" wg show quorvel
server_public=$(echo "$server_key" | wg pubkey)
check "the interface has the server key and port" \
  test "$(wg show quorvel dump | head -1 | cut -f2,3)" = "$server_public	50120"
check "forwarding is on" grep -qx 1 /proc/sys/net/ipv4/ip_forward
check "IPv6 forwarding is on" grep -qx 1 /proc/sys/net/ipv6/conf/all/forwarding
check "the outward device keeps router advertisements" grep -qx 2 /proc/sys/net/ipv6/conf/veth0/accept_ra
check "the IPv6 pool is masqueraded" matches "$(ip6tables -t nat -S POSTROUTING)" \
  '^-A POSTROUTING -s fd42:42:42::/64 -o veth0 .*-j MASQUERADE$'

# api METHOD PATH [curl options]: the body on standard output, the status in /tmp/status.
api() {
  method=$1
  path=$2
  shift 2
  curl -sS -b /tmp/jar -c /tmp/jar -o /tmp/body -w '%{http_code}' -X "$method" "$@" "$base$path" >/tmp/status
  cat /tmp/body
}
status() { cat /tmp/status; }
json='Content-Type: application/json'
# peer_line PUBLIC: the peer's line of `wg show quorvel dump`, empty when it is not there.
peer_line() { wg show quorvel dump | tail -n +2 | grep "^$1	"; }
id_of() { sed -E 's/.*"id":"([^"]+)".*/\1/'; }
public_of() { sed -n 's/^PrivateKey = //p' | wg pubkey; }

api POST /api/session -H "$json" -d "{\"password\":\"$password\"}" >/dev/null
check "login" test "$(status)" = 204

laptop=$(api POST /api/wireguard/client -H "$json" -d '{"name":"laptop"}')
check "client laptop created" test "$(status)" = 200
laptop_id=$(echo "$laptop" | id_of)
api GET "/api/wireguard/client/$laptop_id/configuration" >/tmp/laptop.conf
laptop_public=$(public_of </tmp/laptop.conf)
phone=$(api POST /api/wireguard/client -H "$json" -d '{"name":"phone"}')
check "client phone created" test "$(status)" = 200
phone_id=$(echo "$phone" | id_of)
phone_public=$(api GET "/api/wireguard/client/$phone_id/configuration" | public_of)
echo "--- wg show quorvel dump with two clients"
wg show quorvel dump
check "laptop reaches the kernel with its addresses" \
  test "$(peer_line "$laptop_public" | cut -f4)" = 198.18.0.2/32,fd42:42:42::2/128
check "phone reaches the kernel with its addresses" \
  test "$(peer_line "$phone_public" | cut -f4)" = 198.18.0.3/32,fd42:42:42::3/128

api PUT "/api/wireguard/client/$phone_id/address" -H "$json" -d '{"address":"198.18.0.9"}' >/dev/null
check "readdress answers 204" test "$(status)" = 204
check "a new address replaces the old one on the kernel interface" \
  test "$(peer_line "$phone_public" | cut -f4)" = 198.18.0.9/32,fd42:42:42::3/128
api PUT "/api/wireguard/client/$phone_id/address6" -H "$json" -d '{"address6":"fd42:42:42::9"}' >/dev/null
check "IPv6 readdress answers 204" test "$(status)" = 204
check "a new IPv6 address replaces the old one on the kernel interface" \
  test "$(peer_line "$phone_public" | cut -f4)" = 198.18.0.9/32,fd42:42:42::9/128
api POST "/api/wireguard/client/$phone_id/disable" >/dev/null
check "disable answers 204" test "$(status)" = 204
check "a disabled client leaves the kernel interface" test -z "$(peer_line "$phone_public")"
check "the other client stays" test -n "$(peer_line "$laptop_public")"
api POST "/api/wireguard/client/$phone_id/enable" >/dev/null
check "enable answers 204" test "$(status)" = 204
check "an enabled client returns to the kernel interface with its addresses" \
  test "$(peer_line "$phone_public" | cut -f4)" = 198.18.0.9/32,fd42:42:42::9/128
api DELETE "/api/wireguard/client/$phone_id" >/dev/null
check "delete answers 204" test "$(status)" = 204
check "a deleted client leaves the kernel interface" test -z "$(peer_line "$phone_public")"
list=$(api GET /api/wireguard/client)
check "no handshake is reported before the peer connects" \
  matches "$list" '"latestHandshakeAt":null,"transferRx":0,"transferTx":0'

# A real WireGuard peer: a fresh kernel interface in the peer namespace, set up with `wg` from
# the document the API handed out; it pings the server through the tunnel.
connect_peer() {
  ip -n peer link del wg1 2>/dev/null
  ip -n peer link add wg1 type wireguard
  ip netns exec peer wg setconf wg1 /tmp/laptop.wg || fail "wg setconf with the client's document"
  for address in $laptop_addresses; do ip -n peer addr add "$address" dev wg1 nodad; done
  ip -n peer link set wg1 up
  check "the peer pings the server through the tunnel" ip netns exec peer ping -c 3 -W 5 198.18.0.1
  check "the peer pings the server's IPv6 address through the tunnel" \
    ip netns exec peer ping -c 3 -W 5 fd42:42:42::1
  echo "--- wg show quorvel dump after the ping"
  wg show quorvel dump
  line=$(peer_line "$laptop_public")
  check "the kernel saw the peer's handshake" test "$(echo "$line" | cut -f5)" -gt 0
  check "the kernel counted the peer's traffic" test "$(echo "$line" | cut -f6)" -gt 0
}
echo "--- laptop.conf (private key hidden)"
sed 's/^PrivateKey = .*/PrivateKey = (hidden)/' /tmp/laptop.conf
grep -v -e '^Address' -e '^DNS' -e '^MTU' /tmp/laptop.conf >/tmp/laptop.wg
laptop_addresses=$(sed -n 's/^Address = //p' /tmp/laptop.conf | tr -d ,)
check "the document carries both addresses" test "$laptop_addresses" = "198.18.0.2/15 fd42:42:42::2/64"
connect_peer

# GetPeers reads the kernel: its figures lie between two readings of `wg` around the request.
json_number() { printf '%s\n' "$1" | sed -nE "s/.*\"$2\":([0-9]+).*/\1/p"; }
between() { [ -n "$2" ] && [ "$1" -le "$2" ] && [ "$2" -le "$3" ]; }
kernel_time() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%S; }
before=$(peer_line "$laptop_public")
list=$(api GET /api/wireguard/client)
after=$(peer_line "$laptop_public")
echo "--- client list"
echo "$list"
check "the client list's received bytes are the kernel's" \
  between "$(echo "$before" | cut -f6)" "$(json_number "$list" transferRx)" "$(echo "$after" | cut -f6)"
check "the client list's sent bytes are the kernel's" \
  between "$(echo "$before" | cut -f7)" "$(json_number "$list" transferTx)" "$(echo "$after" | cut -f7)"
check "the client list's handshake time is the kernel's" matches "$list" \
  "\"latestHandshakeAt\":\"($(kernel_time "$(echo "$before" | cut -f5)")|$(kernel_time "$(echo "$after" | cut -f5)"))"

stop_server

# A second start on the same kernel: the module is there already, and a leftover "quorvel" of
# another kind, with an address of its own, stands in the way of the new link.
ip link add quorvel type veth peer name quorvel-end
ip addr add 192.0.2.1/24 dev quorvel
start_server
check "the module is not loaded a second time" \
  test "$(grep -c 'trying to load wireguard module' "$app/quorvel.log")" = 1
link=$(ip -d link show quorvel)
echo "$link"
check "the leftover link was replaced by a wireguard link" matches "$link" '^ +wireguard( |$)'
check "the leftover link is gone with its other end" sh -c '! ip link show quorvel-end 2>/dev/null'
check "the new link carries the server address alone" \
  test "$(ip -4 -o addr show quorvel | awk '{ print $4 }')" = 198.18.0.1/15
check "the stored enabled client is on the new interface" \
  test "$(peer_line "$laptop_public" | cut -f4)" = 198.18.0.2/32,fd42:42:42::2/128
check "the deleted client stays away" test "$(wg show quorvel dump | tail -n +2 | wc -l)" = 1
connect_peer
stop_server

# Many clients: the start applies them, and GetPeers reads them back, over netlink requests and
# dumps that span several messages. Every enabled client must be on the interface with its
# address, no disabled one, and the client list must find each live peer.
cp "$app/conf/peers.json" /tmp/peers.json
cp /etc/quorvel-test/many-clients.json "$app/conf/peers.json"
start_server
check "each of the many clients got an IPv6 address at start" \
  test "$(grep -c '"address6": "fd42:42:42::' "$app/conf/peers.json")" = 1500
wg show quorvel dump | tail -n +2 | cut -f1,4 | sort >/tmp/live.peers
# Clients applied at start carry no keepalive; give each live peer one through wg, so that the
# client list shows which peers it found live.
wg show quorvel allowed-ips |
  awk '{ print "[Peer]\nPublicKey = " $1 "\nAllowedIPs = " $2 "\nPersistentKeepalive = 7" }' >/tmp/keepalive.conf
wg addconf quorvel /tmp/keepalive.conf || fail "wg addconf"
api POST /api/session -H "$json" -d "{\"password\":\"$password\"}" >/dev/null
list=$(api GET /api/wireguard/client)
check "the client list of many clients answers 200" test "$(status)" = 200
printf '%s\n' "$list" | sed 's/},{/}\n{/g' >/tmp/list.lines
sed -nE 's/.*"address":"([^"]+)","address6":"([^"]+)","publicKey":"([^"]+)".*"enabled":true.*/\3	\1\/32,\2\/128/p' /tmp/list.lines |
  sort >/tmp/expected.peers
echo "enabled clients: $(wc -l </tmp/expected.peers) of $(wc -l </tmp/list.lines); live peers: $(wc -l </tmp/live.peers)"
check "every enabled client and no other is on the interface" \
  sh -c 'test -s /tmp/expected.peers && cmp -s /tmp/expected.peers /tmp/live.peers'
diff /tmp/expected.peers /tmp/live.peers | grep '^[-+][^-+]' | head -6
check "the client list finds every live peer" \
  test "$(grep -c '"enabled":true.*"persistentKeepalive":7000000000,' /tmp/list.lines)" = "$(wc -l </tmp/live.peers)"
check "the client list finds no disabled client live" \
  test "$(grep '"enabled":false' /tmp/list.lines | grep -vc '"persistentKeepalive":0,')" = 0
stop_server
cp /tmp/peers.json "$app/conf/peers.json"

# A kernel whose wireguard cannot be loaded: with its dependencies unloaded and one of them
# missing from the module tree, the executable falls back to its own engine over TUN and loads
# the tun module itself. (The kernel peer needs wireguard, so it stays away this time.)
ip -n peer link del wg1
for module in wireguard $dependencies; do
  rmmod "$(basename "$module" | sed 's/\..*//; s/-/_/g')" || fail "rmmod $module"
done
mv "$modules_dir/kernel/net/ipv4/udp_tunnel.ko.xz" /tmp/
check "tun is not loaded before start" sh -c '! grep -q "^tun " /proc/modules'
start_server
check "the failed dependency is logged" \
  grep -q "couldn't load wireguard module, error: couldn't load dependecy module udp_tunnel for wireguard" \
  "$app/quorvel.log"
check "the user-space back-end was chosen" grep -q "using userspace WireGuard" "$app/quorvel.log"
check "wireguard stayed unloaded" sh -c '! grep -q "^wireguard " /proc/modules'
check "tun is loaded" grep -q "^tun " /proc/modules
link=$(ip -d link show quorvel)
echo "$link"
check "quorvel is a TUN device" matches "$link" '^ +tun( |$)'
check "the engine opened its control socket" test -S /var/run/wireguard/quorvel.sock
check "the stored enabled client is on the engine" \
  test "$(peer_line "$laptop_public" | cut -f4)" = 198.18.0.2/32,fd42:42:42::2/128
stop_server
check "Close removed the control socket" test ! -e /var/run/wireguard/quorvel.sock

check "the kernel logged no warning or oops" sh -c '! dmesg | grep -E "WARNING:|BUG:|Oops|Call Trace"'

finish
