#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: scripts/build-deb.sh BUILD_DIR
#
# Builds the Debian packages libkestrim21-0, libkestrim21-dev and
# kestrim-tools with debhelper and dpkg-buildpackage, puts the .deb files in
# BUILD_DIR, and has lintian check them (any error fails the build).
#
# The packaging lives in packaging/debian/. dpkg-buildpackage wants it as
# debian/ at the top of the tree it builds, and writes its build directories
# and staging trees there, so the build runs in a copy of the source tree
# under BUILD_DIR/deb/, where debian/ is put together: the files of
# packaging/debian/, a changelog for the version in CMakeLists.txt, and the
# licence as the copyright file.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)

version=$(sed -n 's/^project(kestrim21 VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "build-deb: no version in CMakeLists.txt" >&2; exit 1; }

work=$build/deb
tree=$work/libkestrim21-$version
rm -rf "$work"
mkdir -p "$tree"
tar -C "$root" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$tree" -xf -
cp -r "$root/packaging/debian" "$tree/debian"
mkdir -p "$tree/debian/source"
echo "3.0 (native)" >"$tree/debian/source/format"
cp "$root/LICENSE" "$tree/debian/copyright"
# The changelog's date is the last commit's, so that a rebuild of the same
# tree gives the same packages.
date=$(git -C "$root" log -1 --format=%cD 2>/dev/null || date -R)
maintainer=$(sed -n 's/^Maintainer: //p' "$tree/debian/control")
cat >"$tree/debian/changelog" <<CHANGELOG
libkestrim21 ($version) unstable; urgency=medium

  * Release $version; CHANGELOG.md in the source tree lists the changes.

 -- $maintainer  $date
CHANGELOG

echo "build-deb: building the packages of $version (log: $work/build.log)"
if ! (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$(nproc) noddebs" \
  dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1); then
  tail -n 40 "$work/build.log" >&2
  echo "build-deb: dpkg-buildpackage failed; the whole log is $work/build.log" >&2
  exit 1
fi

rm -f "$build"/*.deb
debs=()
for package in libkestrim21-0 libkestrim21-dev kestrim-tools; do
  deb=$(ls "$work/${package}_${version}_"*.deb)
  cp "$deb" "$build/"
  debs+=("$build/$(basename "$deb")")
done
printf 'build-deb: %s\n' "${debs[@]}"

# lintian exits non-zero on an error; warnings are shown but pass.
lintian --fail-on error "${debs[@]}"
echo "build-deb: lintian found no errors"
