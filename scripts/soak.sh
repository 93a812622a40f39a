#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Usage: scripts/soak.sh BUILD_DIR
#
# The soak: 256 simulated gyroscope boards streaming 250 packets a second each
# into one library process for ten minutes, plus one remote client per 16
# boards on boards that kestrim-server publishes through a private broker.
# Every packet carries its number, so none goes missing unseen; memory and
# descriptors are measured after a warm-up and at the end. The last line is
#   soak: <packets> packets, lost=<n>, rss_start=<KiB> rss_end=<KiB>, fds_start=<n> fds_end=<n>
# and the exit status is 0 only when nothing was lost, no handle reported an
# error or a detach, and memory and descriptors stayed flat.
#
# Environment:
#   SOAK_SECONDS     length of the measured run (600)
#   SOAK_BOARDS      local boards (256)
#   SOAK_RATE        packets a second per board (250)
#   SOAK_PER_REMOTE  local boards per remote client; 0 for none (16)
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
exec "$build/bin/kestrim-soak" --seconds "${SOAK_SECONDS:-600}" --boards "${SOAK_BOARDS:-256}" \
  --rate "${SOAK_RATE:-250}" --per-remote "${SOAK_PER_REMOTE:-16}"
