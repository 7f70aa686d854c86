# Sourced by tests that run the real executable from a program directory of their own.
#
#   write_test_config DIR [KEY=JSON]...
#
# writes DIR/conf/config.json (folder 0751, file 0600) with every key in the executable's own
# order and test values, each named KEY replaced by its JSON value (strings quoted, as in
# host='"10.0.0.1"'). The server key is fresh unless wg_private_key is given. wg_address6 is
# written only when given: without it the server runs IPv4-only.

write_test_config() {
  local dir=$1 pair key last
  shift
  local order=(version host port auto_ssl password lang ui_traffic_stats ui_chart_type log_level
    wg_private_key wg_device wg_port wg_mtu wg_persistent_keepalive wg_address wg_address6 wg_dns
    wg_allowed_ips wg_proxy_address metrics_allow)
  local -A value=(
    [version]=4.4 [host]='"127.0.0.1"' [port]=50121 [auto_ssl]=false [password]='"test"'
    [lang]='"en"' [ui_traffic_stats]=true [ui_chart_type]=2 [log_level]='"info"'
    [wg_private_key]="\"$(wg genkey)\"" [wg_device]='"lo"' [wg_port]=50120 [wg_mtu]=1420
    [wg_persistent_keepalive]=25 [wg_address]='"198.18.0.1/15"' [wg_address6]= [wg_dns]='"8.8.8.8"'
    [wg_allowed_ips]='"0.0.0.0/0, ::/0"' [wg_proxy_address]='":50122"' [metrics_allow]='""')
  for pair in "$@"; do
    key=${pair%%=*}
    [ -n "${value[$key]+set}" ] || { echo "write_test_config: unknown key $key" >&2; return 1; }
    value[$key]=${pair#*=}
  done
  mkdir -p "$dir/conf"
  chmod 0751 "$dir/conf"
  last=${order[-1]}
  {
    echo "{"
    for key in "${order[@]}"; do
      [ -n "${value[$key]}" ] || continue
      printf ' "%s": %s%s\n' "$key" "${value[$key]}" "$([ "$key" = "$last" ] || echo ,)"
    done
    echo "}"
  } > "$dir/conf/config.json"
  chmod 0600 "$dir/conf/config.json"
}
