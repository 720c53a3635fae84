#!/usr/bin/env bash
# Fetches the arm64 guest pieces of the test bed into the cache:
#   ${SOVREK_CACHE:-$HOME/.cache/sovrek}/testbed/
#     kernel/vmlinuz              the kernel that linux-image-arm64 depends on
#     kernel/modules/*.ko         virtio_pci, virtio_blk and what they depend on
#     kernel/modules/order        load order (dependencies first)
#     rootfs/                     busybox-static, gdb-minimal, elfutils, android-libunwind, strace and
#                                 their arm64 library dependencies, unpacked (never installed on the
#                                 host)
#     complete                    written last; its content says what was fetched
# Quick when the cache is complete; otherwise it rebuilds the cache from scratch, so nothing here
# ever depends on files left by hand.
set -euo pipefail

CACHE=${SOVREK_CACHE:-${HOME:-/root}/.cache/sovrek}/testbed
# Bump when the layout or the package set changes; an older cache is then rebuilt.
LAYOUT=5
# strace: the benchmark counts system calls with it (testbed/bench packs it).
GUEST_PKGS=(busybox-static gdb-minimal elfutils android-libunwind strace)
# The guest takes the C/C++ runtime from the cross toolchain (/usr/aarch64-linux-gnu/lib) so that our
# binaries run against the runtime they were linked with. Tools and maintainer-script helpers are not
# needed in a guest that never runs dpkg. p7zip only backs a lib7z.so symlink in android-libunwind's
# directory; libunwind itself needs just libc.
SKIP_PKGS=" libc6 libgcc-s1 libstdc++6 gcc-12-base dpkg install-info tar debconf p7zip p7zip-full "
MODULES=(virtio_pci virtio_blk)

stamp_want="layout=$LAYOUT pkgs=${GUEST_PKGS[*]} modules=${MODULES[*]}"
cache_ready() {
  [ -f "$CACHE/complete" ] && [ "$(head -n1 "$CACHE/complete")" = "$stamp_want" ] &&
    [ -f "$CACHE/kernel/vmlinuz" ] && [ -x "$CACHE/rootfs/bin/busybox" ]
}
cache_ready && exit 0
# Setups started at the same time (run-case.sh in several trees, say) share one work directory:
# they take turns, and the later ones find the cache ready.
mkdir -p "$(dirname "$CACHE")"
exec 9>"$CACHE.lock"
flock -w 1800 9 || { echo "testbed/setup: timed out waiting for another setup of $CACHE" >&2; exit 1; }
cache_ready && exit 0

say() { echo "testbed/setup: $*" >&2; }
rm -rf "$CACHE.tmp"
mkdir -p "$CACHE.tmp/debs" "$CACHE.tmp/rootfs" "$CACHE.tmp/kernel/modules"
trap 'rm -rf "$CACHE.tmp"' EXIT

if ! apt-cache show busybox-static:arm64 >/dev/null 2>&1; then
  say "no arm64 package lists; running apt-get update"
  grep -qx arm64 <(dpkg --print-foreign-architectures) || dpkg --add-architecture arm64
  apt-get update -qq
fi

# apt-get download as root would otherwise warn that the _apt sandbox user cannot write here.
fetch() { (cd "$CACHE.tmp/debs" && apt-get download -qq -o APT::Sandbox::User=root "$@"); }

kpkg=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^  Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1)
[ -n "$kpkg" ] || { say "cannot resolve the kernel of linux-image-arm64:arm64"; exit 1; }
kpkg=${kpkg%:arm64}

# Every package reachable through Depends/PreDepends, arm64 only, without virtual packages.
mapfile -t deps < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${GUEST_PKGS[@]/%/:arm64}" 2>/dev/null |
  sed -n 's/^\([a-z0-9][a-z0-9.+-]*\):arm64$/\1/p' | sort -u)
pkgs=()
for p in "${deps[@]}"; do
  case "$SKIP_PKGS" in *" $p "*) continue ;; esac
  pkgs+=("$p:arm64")
done
say "fetching $kpkg and ${#pkgs[@]} guest packages"
if ! fetch "$kpkg:arm64" "${pkgs[@]}"; then
  # Package lists older than the mirror name files that are gone: refresh once and retry.
  say "download failed; refreshing the package lists and retrying"
  apt-get update -qq
  rm -f "$CACHE.tmp"/debs/*.deb
  kpkg=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^  Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n1)
  kpkg=${kpkg%:arm64}
  fetch "$kpkg:arm64" "${pkgs[@]}"
fi

for deb in "$CACHE.tmp"/debs/*.deb; do
  case "$(basename "$deb")" in linux-image-*) continue ;; esac
  dpkg-deb -x "$deb" "$CACHE.tmp/rootfs"
done
rm -rf "$CACHE.tmp/rootfs/usr/share/doc" "$CACHE.tmp/rootfs/usr/share/man" \
       "$CACHE.tmp/rootfs/usr/share/info" "$CACHE.tmp/rootfs/usr/share/locale" \
       "$CACHE.tmp/rootfs/usr/share/lintian"

# Only the kernel image and the few modules the guest loads are kept (the package unpacks to ~400 MB).
kdir=$CACHE.tmp/kernel-unpacked
dpkg-deb -x "$CACHE.tmp"/debs/"$kpkg"_*.deb "$kdir"
cp "$kdir"/boot/vmlinuz-* "$CACHE.tmp/kernel/vmlinuz"
modroot=$(echo "$kdir"/lib/modules/*)
declare -A done_mod=()
order=()
# Depth-first over the "depends=" field of each module (no kmod in the guest), dependencies first.
add_module() {
  local name=$1 path dep
  [ -n "${done_mod[$name]:-}" ] && return 0
  done_mod[$name]=1
  path=$(find "$modroot" -name "$name.ko" -o -name "${name//_/-}.ko" | head -n1)
  [ -n "$path" ] || { say "module $name not found (built into the kernel?)"; return 0; }
  for dep in $(strings -a "$path" | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$dep"
  done
  cp "$path" "$CACHE.tmp/kernel/modules/$name.ko"
  order+=("$name")
}
for m in "${MODULES[@]}"; do add_module "$m"; done
printf '%s\n' "${order[@]}" >"$CACHE.tmp/kernel/modules/order"
rm -rf "$kdir" "$CACHE.tmp/debs"/linux-image-*.deb

{
  echo "$stamp_want"
  echo "kernel=$kpkg"
  for deb in "$CACHE.tmp"/debs/*.deb; do basename "$deb"; done
} >"$CACHE.tmp/complete.new"
mv "$CACHE.tmp/complete.new" "$CACHE.tmp/complete"
rm -rf "$CACHE"
mv "$CACHE.tmp" "$CACHE"
trap - EXIT
say "cache ready in $CACHE ($(du -sh "$CACHE" | cut -f1))"
