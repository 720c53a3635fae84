#!/usr/bin/env bash
# Fetches Debian's xz-utils source package and unpacks it, Debian's patches applied, into
#   ${SOVREK_CACHE:-$HOME/.cache/sovrek}/xz-src/
#     xz-utils-<version>/   the source tree, for -DSOVREK_XZ_SOURCE_DIR
#     complete              written last: the source tree's directory name
# and prints the source tree's path. The machine's package sources stay as they are: apt reads a
# private list of deb-src lines made from the configured Debian deb lines, with index files of its
# own, and checks the downloads against that signed index as it does for binary packages.
# Quick when the cache is complete.
set -euo pipefail

CACHE=${SOVREK_CACHE:-${HOME:-/root}/.cache/sovrek}/xz-src
PACKAGE=xz-utils
say() { echo "fetch-xz-source: $*" >&2; }

tree=
cache_ready() {
  [ -f "$CACHE/complete" ] && tree=$CACHE/$(head -n1 "$CACHE/complete") &&
    [ -f "$tree/src/liblzma/api/lzma.h" ]
}
if cache_ready; then echo "$tree"; exit 0; fi
# Installs and builds started at the same time take turns; the later ones find the cache ready.
mkdir -p "$(dirname "$CACHE")"
exec 9>"$CACHE.lock"
flock -w 600 9 || { say "timed out waiting for another fetch into $CACHE"; exit 1; }
if cache_ready; then echo "$tree"; exit 0; fi

work=$CACHE.tmp
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/download"
trap 'rm -rf "$work"' EXIT

debian_sources() {
  apt-get indextargets --format 'deb-src $(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Identifier: Packages' 'Origin: Debian' | sort -u
}
debian_sources >"$work/sources.list"
if [ ! -s "$work/sources.list" ]; then
  # The origin of a source is known only from its downloaded Release file.
  say "no Debian package lists yet; running apt-get update"
  apt-get update -qq
  debian_sources >"$work/sources.list"
fi
[ -s "$work/sources.list" ] || { say "no Debian package source is configured"; exit 1; }

# apt as root would otherwise hand the downloads to the _apt user, which cannot write here.
apt_private=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
say "fetching the $PACKAGE source package"
apt-get "${apt_private[@]}" update -qq
(cd "$work/download" && apt-get "${apt_private[@]}" source --download-only -qq "$PACKAGE")
dsc=$(find "$work/download" -maxdepth 1 -name "${PACKAGE}_*.dsc" | head -n1)
[ -n "$dsc" ] || { say "apt-get source gave no .dsc for $PACKAGE"; exit 1; }
version=$(basename "$dsc" .dsc)
version=${version#"${PACKAGE}_"}
upstream=${version#*:}
upstream=${upstream%-*}
name=$PACKAGE-$upstream
# The .dsc carries its uploader's signature, whose key the machine need not have; what vouches for
# the files is apt, which checked them against the signed index.
dpkg-source --no-check -x "$dsc" "$work/$name" >/dev/null
[ -f "$work/$name/src/liblzma/api/lzma.h" ] || { say "$name has no src/liblzma/api/lzma.h"; exit 1; }

rm -rf "$CACHE"
mkdir -p "$CACHE"
mv "$work/$name" "$CACHE/$name"
printf '%s\n%s %s\n' "$name" "$PACKAGE" "$version" >"$CACHE/complete"
say "$PACKAGE $version in $CACHE/$name"
echo "$CACHE/$name"
