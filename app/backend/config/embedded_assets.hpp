#pragma once
// The table generated from the page build (see app/scripts/embed-assets.mjs).
#include "config/assets.hpp"

#include <span>

namespace quorvel::app::config {

AssetTable embedded_assets();

// The default window icon as PNG (32 × 32 RGBA).
std::span<const unsigned char> embedded_window_icon_png();

}  // namespace quorvel::app::config
