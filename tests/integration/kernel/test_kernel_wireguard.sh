#!/usr/bin/env bash
# Kernel WireGuard on a real kernel: boots Debian's kernel under QEMU with an initramfs made here
# (the executable, busybox, iptables, iproute2, wg, curl and a trimmed module tree in which
# wireguard and its dependencies are compressed) and runs guest_init.sh as PID 1. The guest checks
# the module loader, the kernel back-end, clients over generic netlink, a handshake with a second
# kernel interface over IPv4 and IPv6, the clean-up on SIGTERM (ip6tables, IPv6 forwarding and
# accept_ra included), a restart over a leftover link, 1500 clients, and the
# fall-back to the user-space engine when wireguard cannot be loaded. It prints PASS/FAIL lines;
# this script reads them.
#
# The kernel package is fetched once with apt-get download and kept, trimmed to the modules the
# test needs, under $QUORVEL_BUILD_DIR/kernel-test/cache; nothing is installed on the host. The
# console log of the last run stays in $QUORVEL_BUILD_DIR/kernel-test/console.log.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
: "${QUORVEL_BIN:?QUORVEL_BIN is not set}" "${QUORVEL_BUILD_DIR:?QUORVEL_BUILD_DIR is not set}"
out=$QUORVEL_BUILD_DIR/kernel-test
cache=$out/cache
console=$out/console.log
mkdir -p "$out" "$cache"

# What iptables (nft back-end) and the test network need; the guest loads them before the
# executable starts, in dependency order, since module autoloading is off in the guest.
preload_modules=(nf_tables nft_compat nft_chain_nat xt_tcpudp xt_MASQUERADE xt_comment veth)
# The modules the executable loads itself. Debian ships them uncompressed, and tun stays so;
# wireguard and its dependencies are compressed here, as many distributions ship them, so that the
# loader has to handle both formats it may meet: wireguard and udp_tunnel as xz, the others as
# zstd.
loader_modules=(wireguard tun)

if ! echo quit | qemu-system-x86_64 -machine none -nodefaults -display none -monitor stdio >/dev/null 2>&1; then
  echo "SKIP: qemu-system-x86_64 cannot start here"
  exit 77
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# prepare_kernel: sets kernel_dir to a folder holding vmlinuz, release and lib/modules/RELEASE with
# the modules named above and their dependencies, fetching the package when the cache lacks it.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -1
}
prepare_kernel() {
  local package
  package=$(kernel_package)
  if [ -z "$package" ]; then
    apt-get update -qq
    package=$(kernel_package)
  fi
  [ -n "$package" ] || fail "apt-cache does not know linux-image-amd64"
  kernel_dir=$cache/$package
  local wanted="${loader_modules[*]} ${preload_modules[*]}"
  if [ -f "$kernel_dir/ready" ] && [ "$(cat "$kernel_dir/ready")" = "$wanted" ]; then
    return
  fi
  echo "fetching $package"
  rm -rf "$kernel_dir"
  local unpacked=$kernel_dir/unpacked
  mkdir -p "$unpacked"
  if ! (cd "$kernel_dir" && apt-get download -q "$package" >download.log 2>&1); then
    cat "$kernel_dir/download.log"
    fail "apt-get download $package"
  fi
  dpkg -x "$kernel_dir"/*.deb "$unpacked/root"
  local release
  release=$(ls "$unpacked/root/lib/modules")
  # The package leaves the module index to its install script; build it for the lookup below.
  depmod -b "$unpacked/root" "$release"
  local modules=$kernel_dir/root/lib/modules/$release
  mkdir -p "$modules"
  local module path relative
  for module in $wanted; do
    modprobe -d "$unpacked/root" -S "$release" --show-depends "$module" ||
      fail "the kernel package has no module $module"
  done | awk '$1 == "insmod" { print $2 }' | sort -u | while read -r path; do
    relative=${path#"$unpacked/root/lib/modules/$release/"}
    mkdir -p "$modules/$(dirname "$relative")"
    cp "$path" "$modules/$relative"
  done
  cp "$unpacked/root/lib/modules/$release"/modules.{builtin,builtin.modinfo,order} "$modules/"
  cp "$unpacked/root/boot/vmlinuz-$release" "$kernel_dir/vmlinuz"
  echo "$release" >"$kernel_dir/release"
  rm -rf "$unpacked" "$kernel_dir"/*.deb "$kernel_dir/download.log"
  depmod -b "$kernel_dir/root" "$release"
  echo "$wanted" >"$kernel_dir/ready"
}

# copy_program SOURCE TARGET: SOURCE into the image at TARGET, with the shared libraries it needs.
copy_program() {
  mkdir -p "$stage/$(dirname "$2")"
  cp -L "$1" "$stage/$2"
  copy_libraries "$1"
}
copy_libraries() {
  local library
  for library in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*' || true); do
    [ -e "$stage$library" ] && continue
    mkdir -p "$stage$(dirname "$library")"
    cp -L "$library" "$stage$library"
  done
}

# write_many_clients FILE: a client file with so many clients, every fourth one disabled, that
# neither the set nor the get requests of the kernel's WireGuard family fit in one message.
write_many_clients() {
  python3 - "$1" <<'PY'
import base64, json, os, sys, uuid
clients = []
for i in range(1500):
    host = 2 + i
    clients.append({
        "id": str(uuid.uuid4()),
        "name": f"client{i}",
        "address": f"198.18.{host // 256}.{host % 256}",
        "privateKey": base64.b64encode(os.urandom(32)).decode(),
        "preSharedKey": "",
        "allowedIPs": "0.0.0.0/0, ::/0",
        "createdAt": "2026-01-02T03:04:05Z",
        "updatedAt": "2026-01-02T03:04:05Z",
        "enabled": i % 4 != 3,
    })
with open(sys.argv[1], "w") as out:
    json.dump(clients, out, indent=1)
PY
}

# build_initramfs: the image as $out/initramfs.gz.
build_initramfs() {
  stage=$out/stage
  rm -rf "$stage"
  mkdir -p "$stage"/{dev,etc/quorvel-test,opt/quorvel,var}
  mknod -m 600 "$stage/dev/console" c 5 1

  copy_program "$(command -v busybox)" /bin/busybox
  copy_program "$here/guest_init.sh" /init
  chmod 0755 "$stage/init"
  copy_program "$QUORVEL_BIN" /opt/quorvel/quorvel
  strip "$stage/opt/quorvel/quorvel" 2>/dev/null || true
  copy_program "$(command -v wg)" /usr/bin/wg
  copy_program "$(command -v curl)" /usr/bin/curl
  copy_program "$(command -v ip)" /usr/sbin/ip
  copy_program "$(command -v xtables-nft-multi)" /usr/sbin/xtables-nft-multi
  ln -s xtables-nft-multi "$stage/usr/sbin/iptables"
  ln -s xtables-nft-multi "$stage/usr/sbin/ip6tables"
  local xtables=/usr/lib/x86_64-linux-gnu/xtables extension
  mkdir -p "$stage$xtables"
  for extension in libxt_standard libxt_tcp libxt_udp libxt_MASQUERADE libipt_MASQUERADE libip6t_MASQUERADE libxt_mark libxt_comment; do
    [ -e "$xtables/$extension.so" ] || continue
    cp "$xtables/$extension.so" "$stage$xtables/"
    copy_libraries "$xtables/$extension.so"
  done

  local release modules path
  release=$(cat "$kernel_dir/release")
  modules=$stage/lib/modules/$release
  mkdir -p "$stage/lib/modules"
  cp -r "$kernel_dir/root/lib/modules/$release" "$modules"
  local dependencies module
  dependencies=$(modprobe -d "$stage" -S "$release" --show-depends wireguard |
    awk '$1 == "insmod" { print $2 }')
  for path in $dependencies; do
    case "$(basename "$path")" in
      wireguard.ko | udp_tunnel.ko) xz --check=crc32 "$path" ;;
      *) zstd -q --rm "$path" ;;
    esac
  done
  depmod -b "$stage" "$release"
  for module in "${preload_modules[@]}"; do
    modprobe -d "$stage" -S "$release" --show-depends "$module" | awk '$1 == "insmod" { print $2 }'
  done | awk '!seen[$0]++' | sed "s|^$stage||" >"$stage/etc/quorvel-test/preload"
  if grep -E '\.(xz|zst)$' "$stage/etc/quorvel-test/preload"; then
    fail "a module that iptables needs is one that the executable must load"
  fi

  write_many_clients "$stage/etc/quorvel-test/many-clients.json"

  (cd "$stage" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null) | gzip -1 >"$out/initramfs.gz"
  rm -rf "$stage"
}

# boot ACCEL: runs the guest to its end; the console goes to $console. Under software emulation
# on a busy machine every iptables and ip6tables run takes seconds, so the limit is generous.
boot() {
  local status=0
  timeout --foreground -k 10 720 qemu-system-x86_64 -accel "$1" -cpu max -m 512M -smp 1 \
    -nographic -no-reboot -nic none -monitor none -serial stdio \
    -kernel "$kernel_dir/vmlinuz" -initrd "$out/initramfs.gz" \
    -append "console=ttyS0 panic=-1 rdinit=/init" </dev/null >"$console" 2>&1 || status=$?
  sed -i 's/\r$//' "$console"
  return $status
}

started=$SECONDS
prepare_kernel
echo "kernel: $(cat "$kernel_dir/release") ($(basename "$kernel_dir"))"
build_initramfs
echo "initramfs: $(du -h "$out/initramfs.gz" | cut -f1), prepared in $((SECONDS - started)) s"

booted=$SECONDS
accel=tcg
[ -w /dev/kvm ] && accel=kvm
boot_status=0
boot "$accel" || boot_status=$?
if [ "$accel" = kvm ] && ! grep -q '^GUEST-RESULT' "$console"; then
  mv "$console" "$out/console-kvm.log"
  echo "KVM did not carry the guest to its end ($out/console-kvm.log); again with software emulation"
  accel=tcg
  boot_status=0
  boot tcg || boot_status=$?
fi
echo "console log: $console"
echo "guest ran $((SECONDS - booted)) s under $accel (qemu status $boot_status); whole test $((SECONDS - started)) s"
grep -E '^GUEST-START' "$console" || true

grep -E '^(PASS|FAIL):' "$console" || true
passed=$(grep -c '^PASS:' "$console" || true)
failed=$(grep -c '^FAIL:' "$console" || true)
grep -q '^GUEST-RESULT failures=' "$console" || fail "the guest did not finish (see $console)"
[ "$failed" = 0 ] && grep -q '^GUEST-RESULT failures=0$' "$console" || fail "$failed of $((passed + failed)) guest checks failed (see $console)"
echo "PASS: $passed guest checks"
