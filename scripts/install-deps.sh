#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: scripts/install-deps.sh [build|test|hosts|bench|fuzz|deb]...
#
# Makes sure the packages one or more make targets need are there: build
# (make build, demo, install; the default), test (the suite and its
# sanitizer runs), hosts (the test of hosts apart in network namespaces), bench, fuzz, deb (the Debian packages and their checks).
# With dpkg it asks dpkg for the Debian packages; as root it installs the
# missing ones, otherwise it prints the one command to run. Without dpkg it
# looks for each package's program, pkg-config module or file instead, and
# names the package behind whatever is missing.
set -eu

# package|how to find it without dpkg: cmd:NAME (a program, also searched in
# the sbin directories), pc:MODULE (pkg-config), file:PATH, or clangrt:LIB (a
# clang runtime library).
build=("cmake|cmd:cmake" "make|cmd:make" "g++|cmd:g++" "pkg-config|cmd:pkg-config"
  "libmosquitto-dev|pc:libmosquitto" "libssl-dev|pc:openssl" "libcpp-httplib-dev|pc:cpp-httplib"
  "liburing-dev|pc:liburing")
# openssl makes the TLS tests' certificates. The panel's browser test also
# needs node and npm, which come from wherever the machine takes them (the
# test is left out without them).
test=("libgtest-dev|pc:gtest" "libgmock-dev|pc:gmock" "mosquitto|cmd:mosquitto"
  "mosquitto-clients|cmd:mosquitto_sub" "openssl|cmd:openssl" "nlohmann-json3-dev|pc:nlohmann_json"
  "man-db|cmd:man" "bash-completion|file:/usr/share/bash-completion/bash_completion"
  "libjs-chart.js|file:/usr/share/javascript/chart.js/chart.min.js" "chromium|cmd:chromium")
# Namespaces, a partition and a slow link between them.
hosts=("iproute2|cmd:ip" "nftables|cmd:nft" "vde2|cmd:wirefilter")
bench=("libbenchmark-dev|pc:benchmark" "libglib2.0-dev|pc:glib-2.0" "jq|cmd:jq"
  "mosquitto|cmd:mosquitto")
fuzz=("clang|cmd:clang" "libclang-rt-14-dev|clangrt:fuzzer")
deb=("debhelper|cmd:dh" "dpkg-dev|cmd:dpkg-buildpackage" "lintian|cmd:lintian"
  "systemd|cmd:systemd-analyze")

wanted=("${build[@]}")
for target in "$@"; do
  case $target in
    build) ;;
    test) wanted+=("${test[@]}") ;;
    hosts) wanted+=("${test[@]}" "${hosts[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    deb) wanted+=("${deb[@]}") ;;
    *)
      echo "install-deps: unknown target '$target' (build, test, hosts, bench, fuzz or deb)" >&2
      exit 2
      ;;
  esac
done

present() {
  local kind=${1%%:*} name=${1#*:}
  case $kind in
    cmd) PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin command -v "$name" >/dev/null ;;
    pc) pkg-config --exists "$name" 2>/dev/null ;;
    file) [ -e "$name" ] ;;
    clangrt)
      local lib
      lib=$(clang -print-file-name="libclang_rt.$name-$(uname -m).a" 2>/dev/null) && [ -e "$lib" ]
      ;;
  esac
}

missing=()
if command -v dpkg-query >/dev/null; then
  for entry in "${wanted[@]}"; do
    p=${entry%%|*}
    case " ${missing[*]} " in *" $p "*) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
else
  for entry in "${wanted[@]}"; do
    p=${entry%%|*} check=${entry#*|}
    case " ${missing[*]} " in *" $p "*) continue ;; esac
    if ! present "$check"; then
      case $check in
        cmd:*) what="program ${check#cmd:}" ;;
        pc:*) what="pkg-config module ${check#pc:}" ;;
        file:*) what="file ${check#file:}" ;;
        *) what="clang runtime ${check#*:}" ;;
      esac
      echo "install-deps: missing $p (no $what found)" >&2
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "install-deps: install the packages named above with this system's package manager" >&2
  exit 1
fi
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
