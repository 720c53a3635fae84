#!/usr/bin/env bash
# Runs Debian's 32-bit ARM JVM under qemu-arm-static with the given java arguments, setting up
# its root first if needed (see setup-armhf-jvm.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(bash "$here/setup-armhf-jvm.sh")
# No class data sharing archive is unpacked; serial GC and a small heap keep the emulated JVM
# light.
exec qemu-arm-static -L "$root" "$root/usr/lib/jvm/java-17-openjdk-armhf/bin/java" \
  -Xshare:off -XX:+UseSerialGC -Xmx256m "$@"
