#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: check.sh SOURCE_DIR VERSION
#
# Builds a fresh copy of the library's source tree as a subproject of the
# small project beside this script, once through FetchContent (from an
# archive of the copy) and once through add_subdirectory, and runs the
# program it links. Inside another project the library must build alone:
# GoogleTest and Google Benchmark are made unfindable, no test, tool or
# example is compiled, and warnings are not errors.
set -euo pipefail

source=${1:?usage: $0 SOURCE_DIR VERSION}
version=${2:?usage: $0 SOURCE_DIR VERSION}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrim-subproject-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/kestrim21"
tar -C "$source" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$work/kestrim21" -xf -
tar -C "$work" -czf "$work/kestrim21.tar.gz" kestrim21

for how in fetchcontent subdirectory; do
  build=$work/build-$how
  if ! cmake -S "$here" -B "$build" -DKESTRIM_HOW="$how" -DKESTRIM_ARCHIVE="$work/kestrim21.tar.gz" \
    -DKESTRIM_SOURCE="$work/kestrim21" -DKESTRIM_EXPECTED_VERSION="$version" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$build.log" 2>&1; then
    cat "$build.log"
    echo "check: $how: the project does not configure" >&2
    exit 1
  fi
  commands=$build/compile_commands.json
  if grep -q -- '-Werror' "$commands"; then
    echo "check: $how: the library is compiled with -Werror inside another project" >&2
    exit 1
  fi
  if grep -Eq '"file": "[^"]*/kestrim21(-src)?/(tests|tools|examples|bench|fuzz)/' "$commands"; then
    echo "check: $how: more than the library is compiled inside another project:" >&2
    grep -Eo '"file": "[^"]*/kestrim21(-src)?/(tests|tools|examples|bench|fuzz)/[^"]*' "$commands" >&2
    exit 1
  fi
  if ! cmake --build "$build" -j "$(nproc)" >>"$build.log" 2>&1; then
    cat "$build.log"
    echo "check: $how: the project does not build" >&2
    exit 1
  fi
  "$build/consumer"
done
