#!/usr/bin/env bash
# Unpacks Debian's Java runtime of a foreign ARM architecture (armhf or arm64) into a private root,
# so that libzelklog's build for it can be loaded by a real JVM of that architecture under
# qemu-user, without installing anything system-wide.
# Safe to run again: it does nothing once the root is complete. Runs at the same time (tests that
# start without their fixture, several build trees on one cache) take turns on a lock, and the
# later ones find the root complete.
#
# Usage: setup-arm-jvm.sh ARCH      ARCH armhf or arm64; prints the root directory on success
# Environment: SOVREK_CACHE (default ~/.cache/sovrek)
set -euo pipefail

arch=${1:-}
case $arch in
  armhf) qemu=qemu-arm-static ;;
  arm64) qemu=qemu-aarch64-static ;;
  *) echo "usage: $0 armhf|arm64" >&2; exit 2 ;;
esac
cache="${SOVREK_CACHE:-${HOME:-/root}/.cache/sovrek}/$arch-jvm"
root="$cache/root"
java="$root/usr/lib/jvm/java-17-openjdk-$arch/bin/java"
stamp="$root/.complete"

# Only what HotSpot itself needs for a console program; the font, sound and printing libraries
# that the package also depends on are loaded only by AWT.
pkgs=(openjdk-17-jre-headless libc6 libgcc-s1 libstdc++6 zlib1g)
pkgs=("${pkgs[@]/%/:$arch}")

complete() { [ -f "$stamp" ] && [ -x "$java" ]; }
if complete; then
  echo "$root"
  exit 0
fi

command -v $qemu >/dev/null || { echo "$qemu is missing (package qemu-user-static)" >&2; exit 1; }
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "the $arch architecture is not enabled (run scripts/install-deps.sh)" >&2
  exit 1
fi

mkdir -p "$cache/debs"
exec 9>"$cache/.lock"
flock -w 900 9 || { echo "timed out waiting for another setup of $cache" >&2; exit 1; }
if complete; then
  echo "$root"
  exit 0
fi
# apt-get download writes into the current directory and needs no root rights there.
(
  cd "$cache/debs"
  if ! apt-get download -qq "${pkgs[@]}" 2>/dev/null; then
    apt-get update -qq
    apt-get download -qq "${pkgs[@]}"
  fi
)

# Unpack into a fresh directory and move it in place at the end, so an interrupted run never
# leaves a half root that looks complete. What an interrupted run left is removed here, under
# the lock.
tmp="$cache/root.tmp.$$"
rm -rf "$cache"/root.tmp.*
mkdir -p "$tmp"
for p in "${pkgs[@]}"; do
  name="${p%%:*}"
  deb=$(ls -t "$cache/debs/${name}"_*_"$arch".deb | head -n1)
  dpkg-deb -x "$deb" "$tmp"
done
# The package leaves the class data sharing archive and a few links to its postinst; none is
# needed with -Xshare:off.
touch "$tmp/.complete"
rm -rf "$root"
mv "$tmp" "$root"
[ -x "$java" ] || { echo "no java binary at $java after unpacking" >&2; exit 1; }
echo "$root"
