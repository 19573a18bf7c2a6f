/*
 * Builds small weights in host memory so that decoder results can be compared with known codes and
 * scales. random_weight draws codes and scale bits and hands them to encode_weight, which packs
 * them into the planes of the chosen format, keeps the logical values beside the bytes, and wraps
 * the memory in a weight operand. The bit packing is written out by hand here, while the plane
 * offsets and strides come from the WeightEncoding. The object holds an address inside the storage
 * buffer and the view points at the object, so a HostWeight has to stay alive, with its storage
 * not resized, while its operand is in use.
 */
#pragma once
// Test weights written into host memory straight from the format definitions
// (independently of the decoders under test): logical codes and scales in,
// encoded planes and a `Weight` operand out.

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

#include "core/numeric_codecs.h"
#include "core/weight_encoding.h"
#include "core/weight_view.h"

namespace linear_test {

// A format's name, for the tests' parameter printers.
inline const char* format_name(drelix::QType q) {
  // There is no default label, so compilers that check enum switches can warn when a new format
  // has no name here.
  switch (q) {
    case drelix::QType::Q4_G64_FP16:
      return "Q4";
    case drelix::QType::Q5_G64_FP16:
      return "Q5";
    case drelix::QType::Q6_G64_FP16:
      return "Q6";
    case drelix::QType::Q8_G32_FP16:
      return "Q8";
    case drelix::QType::BF16:
      return "BF16";
    case drelix::QType::FP32:
      return "FP32";
    case drelix::QType::INT32:
      return "INT32";
    case drelix::QType::NVFP4:
      return "NVFP4";
    case drelix::QType::FP8:
      return "FP8";
  }
  return "unknown";
}

struct HostWeight {
  // Holds the encoded bytes plus 256 spare ones, which leave room for base() to skip ahead to an
  // aligned start.
  std::vector<std::uint8_t> storage;
  // Lives on the heap because the view's region stores its raw pointer.
  std::unique_ptr<drelix::ResidentWeightObject> object;
  drelix::Weight weight;
  // Logical operands, row-major.
  std::vector<int> codes;     // integer codes or raw code bytes / nibbles / BF16 bits
  // Holds entries for the groups that cover K and none for the padding, so row r starts at r times
  // the rounded-up group count. Stays empty for BF16.
  std::vector<float> scales;  // per group of a row, as FP32
  std::int64_t group = 0;     // values per scale (0: none)
  // Rounds the buffer start up to a multiple of 256. An address with remainder 16 moves by 240
  // bytes, and the outer modulo turns the 256 of an already aligned address into 0, so the shift
  // is at most 255.
  std::uint8_t* base() {
    return storage.data() + (256 - reinterpret_cast<std::uintptr_t>(storage.data()) % 256) % 256;
  }
};

// Code width of the row-split integer formats. Other formats also fall into the default of 8, so
// the result means nothing for them.
inline int bits_of(drelix::QType q) {
  switch (q) {
    case drelix::QType::Q4_G64_FP16:
      return 4;
    case drelix::QType::Q5_G64_FP16:
      return 5;
    case drelix::QType::Q6_G64_FP16:
      return 6;
    default:
      return 8;
  }
}

// Encodes the weight; `codes` holds N*K values: signed integer codes for the
// row-split formats, E4M3 bytes for FP8, E2M1 nibbles for NVFP4, BF16 bits for
// BF16. `scale_bits` holds FP16 bits per group (row-split), BF16 bits per row
// (FP8) or E4M3 bytes per 16 values (NVFP4), row-major.
inline std::unique_ptr<HostWeight> encode_weight(drelix::QType q, std::int64_t n, std::int64_t k,
                                                 std::vector<int> codes,
                                                 const std::vector<std::uint16_t>& scale_bits,
                                                 float divisor = 1.0f, float activation_divisor = 1.0f) {
  using drelix::QType;
  using drelix::WeightLayout;
  // Formats not named here fall through to RowSplit, whose branch below expects integer codes.
  const WeightLayout layout = q == QType::BF16    ? WeightLayout::Direct
                              : q == QType::FP8   ? WeightLayout::RowScale
                              : q == QType::NVFP4 ? WeightLayout::BlockScale
                                                  : WeightLayout::RowSplit;
  const std::vector<std::uint64_t> shape{static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(k)};
  drelix::WeightEncoding enc(q, layout, shape);
  auto hw = std::make_unique<HostWeight>();
  // The zero fill matters: nibbles and high bits are ORed into place below, and padding elements
  // and their scales are left unwritten.
  hw->storage.assign(enc.encoded_bytes + 256, 0);
  std::uint8_t* p = hw->base();
  hw->scales.reserve(scale_bits.size());
  const std::int64_t pk = static_cast<std::int64_t>(enc.padded_k);
  if (layout == WeightLayout::RowSplit) {
    const int bits = bits_of(q);
    hw->group = static_cast<std::int64_t>(enc.group);
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::int64_t e = 0; e < k; ++e) {
        // Masking keeps the low bits of the two's complement value. For Q5, -1 becomes 0x1f
        // (nibble 15, high bit 1), 15 becomes 0x0f (nibble 15, high bit 0) and -16 becomes 0x10
        // (nibble 0, high bit 1).
        const unsigned c =
            static_cast<unsigned>(codes[static_cast<std::size_t>(r * k + e)]) & ((1u << bits) - 1u);
        if (bits == 8) {
          p[r * pk + e] = static_cast<std::uint8_t>(c);
          continue;
        }
        // Rows are padded K / 2 bytes apart; an even element takes the low nibble and an odd one
        // the high nibble.
        p[r * (pk / 2) + e / 2] |= static_cast<std::uint8_t>((c & 0xfu) << (4 * (e % 2)));
        std::uint8_t* high = p + enc.high_offset + r * static_cast<std::int64_t>(enc.high_row_bytes);
        // One high bit per element, lowest bit first: element 10 goes to byte 1, bit 2.
        if (bits == 5) high[e / 8] |= static_cast<std::uint8_t>(((c >> 4) & 1u) << (e % 8));
        // Two high bits per element, four elements to a byte: element 6 goes to byte 1, bits 4 and
        // 5.
        if (bits == 6) high[e / 4] |= static_cast<std::uint8_t>(((c >> 4) & 3u) << (2 * (e % 4)));
      }
      const std::int64_t groups = pk / hw->group;
      // The group count is rounded up so that a partial last group keeps its scale: K 100 with
      // groups of 64 gives 2.
      for (std::int64_t g = 0; g < (k + hw->group - 1) / hw->group; ++g) {
        const std::uint16_t s =
            scale_bits[static_cast<std::size_t>(r * ((k + hw->group - 1) / hw->group) + g)];
        // The source is packed by groups covering K, but the destination row stride is
        // scale_row_bytes, which may include padding.
        std::memcpy(p + enc.scale_offset + r * enc.scale_row_bytes + 2 * g, &s, 2);
        hw->scales.push_back(drelix::fp16_to_float(s));
      }
      (void)groups;
    }
  } else if (q == QType::FP8) {
    // One scale serves a whole row, so the group is K itself. Codes are stored one byte each with
    // no row padding.
    hw->group = k;
    for (std::int64_t i = 0; i < n * k; ++i)
      p[i] = static_cast<std::uint8_t>(codes[static_cast<std::size_t>(i)]);
    for (std::int64_t r = 0; r < n; ++r) {
      std::memcpy(p + enc.scale_offset + 2 * r, &scale_bits[static_cast<std::size_t>(r)], 2);
      hw->scales.push_back(drelix::bf16_to_float(scale_bits[static_cast<std::size_t>(r)]));
    }
  } else if (q == QType::NVFP4) {
    hw->group = 16;
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::int64_t e = 0; e < k; ++e) {
        p[r * (k / 2) + e / 2] |=
            static_cast<std::uint8_t>((codes[static_cast<std::size_t>(r * k + e)] & 0xf) << (4 * (e % 2)));
      }
      for (std::int64_t g = 0; g < k / 16; ++g) {
        const auto s = static_cast<std::uint8_t>(scale_bits[static_cast<std::size_t>(r * (k / 16) + g)]);
        // Tiles of 128 rows x 64 columns, 512 bytes, row-block-major.
        const std::int64_t tile = (r / 128) * (k / 64) + (16 * g) / 64;
        // Within a tile, rows 32 apart sit side by side in one 16-byte line, four group bytes
        // each. For K 128, row 33 and group 5 give tile 1 and in-tile offset 16 + 4 + 1 = 21, so
        // byte 533. The tile number relies on K being a multiple of 64.
        const std::int64_t in_tile = (r % 32) * 16 + ((r % 128) / 32) * 4 + g % 4;
        p[enc.scale_offset + tile * 512 + in_tile] = s;
        hw->scales.push_back(drelix::e4m3_to_float(s));
      }
    }
    std::memcpy(p + enc.divisor_offset, &divisor, 4);
  } else {
    for (std::int64_t i = 0; i < n * k; ++i) {
      const auto b = static_cast<std::uint16_t>(codes[static_cast<std::size_t>(i)]);
      std::memcpy(p + 2 * i, &b, 2);
    }
  }
  // This has to follow the packing loops, which still read `codes`.
  hw->codes = std::move(codes);  // a caller's temporary moves in, not copied
  hw->object = std::make_unique<drelix::ResidentWeightObject>();
  hw->object->encoding = enc;
  // A host address stands in the device field, so CPU decoders can read the bytes directly.
  hw->object->device_address = reinterpret_cast<std::uint64_t>(p);
  // The divisor argument matters for NVFP4 alone; other formats record 0 whatever the caller
  // passes.
  hw->object->weight_divisor = q == QType::NVFP4 ? divisor : 0.0f;
  drelix::WeightView view;
  view.shape = shape;
  view.regions.push_back({hw->object.get(), 0, enc.elements});
  hw->weight = drelix::make_native_weight(view, activation_divisor);
  return hw;
}

// Exact value of logical code i of the weight (without its scale).
inline double code_value(const HostWeight& hw, std::size_t i) {
  switch (hw.weight.qtype) {
    case drelix::QType::FP8:
      return drelix::e4m3_to_float(static_cast<std::uint8_t>(hw.codes[i]));
    case drelix::QType::NVFP4:
      return drelix::e2m1_to_float(static_cast<std::uint8_t>(hw.codes[i]));
    case drelix::QType::BF16:
      return drelix::bf16_to_float(static_cast<std::uint16_t>(hw.codes[i]));
    default:
      return hw.codes[i];
  }
}

// A random weight of the format with finite, moderate scales.
inline std::unique_ptr<HostWeight> random_weight(drelix::QType q, std::int64_t n, std::int64_t k,
                                                 std::mt19937& rng, float divisor = 3.0f) {
  using drelix::QType;
  std::vector<int> codes(static_cast<std::size_t>(n * k));
  std::vector<std::uint16_t> scales;
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  if (q == QType::FP8) {
    // Scaled values stay within +-300, below the largest finite E4M3 value of 448.
    for (int& c : codes) c = drelix::float_to_e4m3(unit(rng) * 300.0f);
    for (std::int64_t r = 0; r < n; ++r)
      scales.push_back(drelix::float_to_bf16(0.001f + 0.01f * std::abs(unit(rng))));
  } else if (q == QType::NVFP4) {
    for (int& c : codes) c = static_cast<int>(rng() % 16);
    for (std::int64_t i = 0; i < n * k / 16; ++i)
      scales.push_back(drelix::float_to_e4m3(0.5f + 4.0f * std::abs(unit(rng))));
  } else if (q == QType::BF16) {
    for (int& c : codes) c = drelix::float_to_bf16(unit(rng));
  } else {
    const int bits = bits_of(q);
    // Shifts the draw into the signed range: 5 bits give 0..31 minus 16, so -16..15.
    for (int& c : codes) c = static_cast<int>(rng() % (1u << bits)) - (1 << (bits - 1));
    const std::int64_t group = q == QType::Q8_G32_FP16 ? 32 : 64;
    // Must produce the same rounded-up group count per row that encode_weight uses to index
    // scale_bits.
    for (std::int64_t i = 0; i < n * ((k + group - 1) / group); ++i) {
      scales.push_back(drelix::float_to_fp16(0.001f + 0.02f * std::abs(unit(rng))));
    }
  }
  return encode_weight(q, n, k, std::move(codes), scales, divisor, 0.75f);
}

}  // namespace linear_test
