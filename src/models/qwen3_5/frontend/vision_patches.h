// Vision pixel preparation: bicubic resampling of 8-bit RGB pictures to the
// smart-resized size and the writer that cuts a temporal pair of pictures
// into normalised BF16 patches of 1,536 values. Called by media preparation
// on pool workers; pure functions over caller-owned buffers. The shared
// normalisation table is built once, thread-safely, on first use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/decode.h"
#include "models/qwen3_5/frontend/prompt_input.h"
#include "models/qwen3_5/frontend/vision_geometry.h"

namespace drelix::models::qwen3_5::frontend {

// The resampling taps of one axis: output i reads input samples starts[i],
// starts[i] + 1, ... with weights[offsets[i] .. offsets[i + 1]).
struct BicubicWeights {
  std::vector<std::int32_t> starts;
  std::vector<std::int32_t> offsets;  // out_size + 1 entries
  std::vector<float> weights;         // each output's weights sum to 1
};

// Cubic convolution (a = -0.5) stretched over the scale when downsampling.
// std::runtime_error "bicubic resize produced zero weights" when an output has
// no taps or a zero weight sum; std::invalid_argument for sizes below 1.
BicubicWeights make_bicubic_weights(std::int32_t in_size, std::int32_t out_size);

// Resamples the picture to {height, width}: a horizontal then a vertical
// pass, each rounding to bytes. Checks `control` ("preparation") every 16
// rows; on a throw the picture is left unchanged. A picture already of the
// target size is returned untouched without any check.
void resize_rgb_bicubic(media::decode::DecodedImage& picture, const ResizedSize& target,
                        const PreparationControl& control);

// BF16 of v / 127.5 - 1 for every byte value (rescale by 1/255, then
// normalise with mean 0.5 and standard deviation 0.5).
const std::uint16_t* vision_normalisation_table();

// Writes the patch at (patch_row, patch_col) of the pair into dest at
// `cursor` and advances it by 1,536. Element (channel c, frame f, y, x) lands
// at ((c x 2 + f) x 16 + y) x 16 + x. Requires both pictures of the same size
// covering the patch. std::logic_error "Vision patch writer exceeded its
// allocation" before writing anything when fewer than 1,536 elements remain.
void write_patch(const media::decode::DecodedImage& first, const media::decode::DecodedImage& second,
                 std::int32_t patch_row, std::int32_t patch_col, std::span<std::uint16_t> dest,
                 std::uint64_t& cursor);

// Writes the whole grid of one temporal pair merge window by merge window:
// for each merged row (checking `control` first) and merged column, the
// patches (2i, 2k), (2i, 2k + 1), (2i + 1, 2k), (2i + 1, 2k + 1).
void write_pair_grid(const media::decode::DecodedImage& first, const media::decode::DecodedImage& second,
                     std::span<std::uint16_t> dest, std::uint64_t& cursor, const PreparationControl& control);

}  // namespace drelix::models::qwen3_5::frontend
