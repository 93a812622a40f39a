#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: scripts/test-deb.sh BUILD_DIR
#
# Tests the Debian packages in BUILD_DIR (make deb) as installed: unpacks
# libkestrim21-0, libkestrim21-dev and kestrim-tools into a scratch root
# (dpkg -x, no chroot), then against the files there
#  - builds a C program with pkg-config and a C++ program with the CMake
#    package, and runs both on boards the installed kestrim-sim serves;
#  - lists those boards with the installed kestrim-list;
#  - has systemd-analyze verify the kestrim-server unit, and creates the
#    service's user and board directory in the scratch root from its sysusers
#    and tmpfiles snippets.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
source=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(kestrim21 VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrim-deb-XXXXXX")
sims=()
cleanup() {
  for pid in "${sims[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test-deb: $*" >&2
  exit 1
}

root=$work/root
for package in libkestrim21-0 libkestrim21-dev kestrim-tools; do
  deb=$(ls "$build/${package}_${version}_"*.deb 2>/dev/null) || fail "no $package package in $build (make deb)"
  dpkg -x "$deb" "$root"
done
libdir=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
export LD_LIBRARY_PATH=$libdir

# The pkg-config file names the real prefix; the scratch root goes in front
# of its paths as a sysroot, the way a cross build would see it.
grep -qx 'prefix=/usr' "$libdir/pkgconfig/kestrim21.pc" || fail "kestrim21.pc does not say prefix=/usr"
flags=$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
  PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config --cflags --libs kestrim21)
# shellcheck disable=SC2086 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -o "$work/installed-c" "$source/packaging/tests/installed.c" $flags \
  || fail "the C program does not build against the installed files"
if ! cmake -S "$source/packaging/tests" -B "$work/cpp" -Dkestrim21_DIR="$libdir/cmake/kestrim21" \
  >"$work/cpp.log" 2>&1 || ! cmake --build "$work/cpp" >>"$work/cpp.log" 2>&1; then
  cat "$work/cpp.log" >&2
  fail "the C++ program does not build against the installed CMake package"
fi

# Boards from the installed simulator, in a board directory of their own.
boards=$work/boards
start_sim() {
  "$root/usr/bin/kestrim-sim" "$@" --board-dir "$boards" >"$work/sim-$1.out" 2>&1 &
  sims+=($!)
  for _ in $(seq 100); do
    grep -qx ready "$work/sim-$1.out" && return 0
    sleep 0.1
  done
  cat "$work/sim-$1.out" >&2
  fail "the installed kestrim-sim $1 did not start"
}
start_sim portbank --serial 4242
start_sim gyroscope --serial 4343
KESTRIM_BOARD_DIR=$boards "$work/installed-c" "$version" 4242 || fail "the C program failed"
KESTRIM_BOARD_DIR=$boards "$work/cpp/installed-cpp" 4343 || fail "the C++ program failed"
listed=$("$root/usr/bin/kestrim-list" --board-dir "$boards")
grep -q '^portbank-4242: ' <<<"$listed" || fail "kestrim-list does not show the PortBank: $listed"
grep -q '^gyroscope-4343: ' <<<"$listed" || fail "kestrim-list does not show the gyroscope: $listed"
echo "test-deb: the installed kestrim-list sees both boards"
got=$("$root/usr/bin/kestrim-get" --board-dir "$boards" portbank 4242 info) \
  || fail "the installed kestrim-get cannot read the PortBank"
grep -qx 'serial 4242' <<<"$got" || fail "kestrim-get shows another board: $got"

# A manual page and the bash completion for every installed tool, and the
# library's page; each one man reads without a complaint.
for tool in kestrim-mon kestrim-get kestrim-set kestrim-list kestrim-sim kestrim-server; do
  [ -x "$root/usr/bin/$tool" ] || fail "kestrim-tools has no $tool"
  [ -f "$root/usr/share/bash-completion/completions/$tool" ] || fail "no bash completion for $tool"
  pages+=("$root/usr/share/man/man1/$tool.1.gz")
done
pages+=("$root/usr/share/man/man1/kestrim-iodemo.1.gz" "$root/usr/share/man/man3/libkestrim21.3.gz")
for page in "${pages[@]}"; do
  [ -f "$page" ] || fail "no manual page ${page#"$root"}"
  complaints=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man cannot read $page"
  [ -z "$complaints" ] || fail "man complains about ${page#"$root"}: $complaints"
done
echo "test-deb: the installed tools have their manual pages and completion"

# The unit, checked by systemd in the scratch root. It needs systemd's own
# units there too, and it passes only without a single complaint.
unit=$root/lib/systemd/system/kestrim-server.service
[ -f "$unit" ] || fail "kestrim-tools has no kestrim-server.service"
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
verified=$(systemd-analyze --root="$root" verify kestrim-server.service 2>&1) \
  || fail "systemd-analyze verify refuses the unit: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify complains about the unit: $verified"
mkdir -p "$root/etc"
systemd-sysusers --root="$root" >/dev/null 2>&1 || fail "systemd-sysusers fails on the snippet"
grep -q '^kestrim:' "$root/etc/passwd" || fail "the sysusers snippet makes no kestrim user"
systemd-tmpfiles --root="$root" --create kestrim-server.conf || fail "systemd-tmpfiles fails"
gid=$(sed -n 's/^kestrim:x:\([0-9]*\):.*/\1/p' "$root/etc/group")
mode=$(stat -c '%a %u %g' "$root/run/kestrim21/boards")
[ "$mode" = "2770 0 $gid" ] || fail "the board directory is '$mode', not '2770 0 $gid'"
echo "test-deb: systemd accepts the unit; the service's user and board directory are made"
echo "test-deb: the installed packages of $version work"
