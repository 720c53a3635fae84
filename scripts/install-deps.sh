#!/usr/bin/env bash
# Installs every host package the build, the test bed and the tests need, and fetches the xz source
# tree that the aarch64-xzsrc tree builds liblzma from (scripts/fetch-xz-source.sh).
# Safe to run again: it only adds what is missing.
set -euo pipefail

HOST_PKGS=(
  cmake ninja-build pkg-config git ca-certificates
  g++ clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  liblzma-dev xz-utils dpkg-dev
  android-liblog-dev
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf
  qemu-system-arm qemu-user-static cpio
  openjdk-17-jdk-headless python3
  libdw-dev libelf-dev libdebuginfod-dev debuginfod elfutils llvm python3-jsonschema libcurl4-openssl-dev
  libpq-dev postgresql-15 libcpp-httplib-dev nlohmann-json3-dev libsimdjson-dev zlib1g-dev
  chromium
)
FOREIGN_PKGS=(
  liblzma-dev:arm64
  android-liblog-dev:arm64
  android-liblog-dev:armhf
  android-libunwind:arm64
)

missing=()
for p in "${HOST_PKGS[@]}" "${FOREIGN_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
archs=$(dpkg --print-foreign-architectures)
for a in arm64 armhf; do
  grep -qx "$a" <<<"$archs" || { dpkg --add-architecture "$a"; need_update=1; }
done

if [ "${#missing[@]}" -gt 0 ] || [ -n "${need_update:-}" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if [ "${#missing[@]}" -gt 0 ]; then
    # Foreign-architecture libraries must match the host's version, so installing them may upgrade
    # host packages; a locally changed configuration file then keeps its local version instead of
    # stopping at a prompt that nobody answers.
    apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-confdef \
      -o Dpkg::Options::=--force-confold "${missing[@]}" >/dev/null
  fi
fi
# The xz sources of the aarch64-xzsrc tree; dpkg-source (dpkg-dev) unpacks them.
bash "$(dirname "$0")/fetch-xz-source.sh" >/dev/null
