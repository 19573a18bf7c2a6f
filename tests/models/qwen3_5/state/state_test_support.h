// Geometries shared by the StateImage tests.
#pragma once

#include "models/qwen3_5/state/state_image_layout.h"

namespace drelix::models::qwen3_5::testing {

// Two GDN layers, three slots; no DFlash. Host image: conv [0, 72),
// recurrent [256, 512), hidden [512, 532), 768 bytes.
inline StateImageGeometry small_geometry() {
  StateImageGeometry g;
  g.layers = 2;
  g.conv_channels = 6;
  g.conv_width = 3;
  g.value_heads = 2;
  g.value_head_dim = 4;
  g.key_head_dim = 4;
  g.slot_count = 3;
  g.conv_dtype = DType::BF16;
  g.hidden_width = 10;
  return g;
}

// small_geometry with one DFlash ring layer of capacity 1 (padded to 128),
// 2 heads of 8: local K at 768, local V at 4864, 8960 bytes.
inline StateImageGeometry dflash_geometry() {
  StateImageGeometry g = small_geometry();
  g.has_dflash = true;
  g.dflash_layers = 1;
  g.dflash_capacity = 1;
  g.dflash_kv_heads = 2;
  g.dflash_head_dim = 8;
  return g;
}

}  // namespace drelix::models::qwen3_5::testing
