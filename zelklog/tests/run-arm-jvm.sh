#!/usr/bin/env bash
# run-arm-jvm.sh ARCH JAVA-ARGUMENTS...
# Runs Debian's JVM of ARCH (armhf or arm64) under qemu-user with the given java arguments,
# setting up its root first if needed (see setup-arm-jvm.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
arch=${1:-}
case $arch in
  armhf) qemu=qemu-arm-static ;;
  arm64) qemu=qemu-aarch64-static ;;
  *) echo "usage: $0 armhf|arm64 JAVA-ARGUMENTS..." >&2; exit 2 ;;
esac
shift
root=$(bash "$here/setup-arm-jvm.sh" "$arch")
# No class data sharing archive is unpacked; serial GC and a small heap keep the emulated JVM
# light.
exec $qemu -L "$root" "$root/usr/lib/jvm/java-17-openjdk-$arch/bin/java" \
  -Xshare:off -XX:+UseSerialGC -Xmx256m "$@"
