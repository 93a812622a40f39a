// SPDX-License-Identifier: MIT
// The page and its scripts, built into the program (see embed_assets.cmake).
#pragma once

#include <cstddef>

struct PanelAsset {
  const char *path;  // "/index.html"
  const char *contentType;
  const unsigned char *data;
  size_t size;
};

// Ends with an entry whose path is null.
extern const PanelAsset PANEL_ASSETS[];
