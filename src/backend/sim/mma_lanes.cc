#include "backend/sim/mma_lanes.h"

#include <cstring>

#include "core/numeric_codecs.h"

namespace drelix::sim {
namespace {

std::uint32_t word(const unsigned char* slots, unsigned lane, unsigned offset) {
  std::uint32_t w;
  std::memcpy(&w, slots + lane * kMmaSlotBytes + offset, sizeof w);
  return w;
}

// d[j] += sum over k of rows[j / 2][k] * cols[j % 2][k], in ascending k for
// every j (the four sums interleaved, each in its own order).
template <typename Acc, unsigned K>
void accumulate(Acc (&d)[4], const Acc (&rows)[2][K], const Acc (&cols)[2][K]) {
  Acc sum[4] = {d[0], d[1], d[2], d[3]};
  for (unsigned k = 0; k < K; ++k) {
    for (unsigned j = 0; j < 4; ++j) sum[j] += rows[j / 2][k] * cols[j % 2][k];
  }
  for (unsigned j = 0; j < 4; ++j) d[j] = sum[j];
}

// The byte-element MMAs: row g + 8i of A has K value 16h + 4u + e in byte e
// of register i + 2h of lane 4g + u; column c of B in byte e of register h
// of lane 4c + u.
template <typename Acc, typename Decode>
void mma_k32(Acc (&d)[4], const unsigned char* slots, unsigned lane, Decode decode) {
  const unsigned g = lane / 4;
  const unsigned q = lane % 4;
  Acc rows[2][32];
  Acc cols[2][32];
  for (unsigned i = 0; i < 2; ++i) {
    for (unsigned h = 0; h < 2; ++h) {
      for (unsigned u = 0; u < 4; ++u) {
        const std::uint32_t ra = word(slots, 4 * g + u, 4 * (i + 2 * h));
        const std::uint32_t rb = word(slots, 4 * (2 * q + i) + u, 16 + 4 * h);
        for (unsigned e = 0; e < 4; ++e) {
          rows[i][16 * h + 4 * u + e] = decode(static_cast<std::uint8_t>(ra >> (8 * e)));
          cols[i][16 * h + 4 * u + e] = decode(static_cast<std::uint8_t>(rb >> (8 * e)));
        }
      }
    }
  }
  accumulate(d, rows, cols);
}

}  // namespace

void mma_m16n8k16_lane(float (&d)[4], const unsigned char* slots, unsigned lane, bool bf16) {
  // Row g + 8i of A has K value 8h + 2u + e in half e of register i + 2h of
  // lane 4g + u; column c of B in half e of register 4 + h of lane 4c + u.
  const unsigned g = lane / 4;
  const unsigned q = lane % 4;
  const auto value = [bf16](std::uint32_t bits, unsigned e) {
    const auto half = static_cast<std::uint16_t>(bits >> (16 * e));
    return bf16 ? bf16_to_float(half) : fp16_to_float(half);
  };
  float rows[2][16];
  float cols[2][16];
  for (unsigned i = 0; i < 2; ++i) {
    for (unsigned h = 0; h < 2; ++h) {
      for (unsigned u = 0; u < 4; ++u) {
        const std::uint32_t ra = word(slots, 4 * g + u, 4 * (i + 2 * h));
        const std::uint32_t rb = word(slots, 4 * (2 * q + i) + u, 4 * (4 + h));
        for (unsigned e = 0; e < 2; ++e) {
          rows[i][8 * h + 2 * u + e] = value(ra, e);
          cols[i][8 * h + 2 * u + e] = value(rb, e);
        }
      }
    }
  }
  accumulate(d, rows, cols);
}

void mma_m16n8k32_e4m3_lane(float (&d)[4], const unsigned char* slots, unsigned lane) {
  static const auto table = [] {
    struct {
      float v[256];
    } t;
    for (int i = 0; i < 256; ++i) t.v[i] = e4m3_to_float(static_cast<std::uint8_t>(i));
    return t;
  }();
  mma_k32(d, slots, lane, [](std::uint8_t code) { return table.v[code]; });
}

void mma_m16n8k32_s8_lane(std::int32_t (&d)[4], const unsigned char* slots, unsigned lane) {
  mma_k32(d, slots, lane,
          [](std::uint8_t code) { return static_cast<std::int32_t>(static_cast<std::int8_t>(code)); });
}

void mma_m16n8k64_nvfp4_lane(float (&d)[4], const unsigned char* slots, unsigned lane) {
  // Value tables of the two code formats (exact in FP32).
  static const auto tables = [] {
    struct {
      float e2m1[16];
      float e4m3[256];
    } v;
    for (int i = 0; i < 16; ++i) v.e2m1[i] = e2m1_to_float(static_cast<std::uint8_t>(i));
    for (int i = 0; i < 256; ++i) v.e4m3[i] = e4m3_to_float(static_cast<std::uint8_t>(i));
    return v;
  }();
  // Row r's K values 32h + 8u + i sit in register (r / 8) + 2h of lane
  // 4(r % 8) + u, nibble i; column c's in register 4 + h of lane 4c + u.
  // The scale words sit at bytes 24 (A) and 28 (B) of the slots.
  const unsigned g = lane / 4;
  const unsigned q = lane % 4;
  const auto decode = [&](float(&values)[64], unsigned holder_base, unsigned first_register, unsigned step,
                          std::uint32_t scales) {
    for (unsigned h = 0; h < 2; ++h) {
      for (unsigned u = 0; u < 4; ++u) {
        const std::uint32_t w = word(slots, holder_base + u, 4 * (first_register + step * h));
        for (unsigned i = 0; i < 8; ++i) {
          const unsigned k = 32 * h + 8 * u + i;
          values[k] = tables.e2m1[(w >> (4 * i)) & 0xfu] * tables.e4m3[(scales >> (8 * (k / 16))) & 0xffu];
        }
      }
    }
  };
  float rows[2][64];
  float cols[2][64];
  for (unsigned i = 0; i < 2; ++i) {
    decode(rows[i], 4 * g, i, 2, word(slots, 4 * g + i, 24));
    const unsigned col = 2 * q + i;
    decode(cols[i], 4 * col, 4, 1, word(slots, 4 * col, 28));
  }
  accumulate(d, rows, cols);
}

void mma_m16n8k8_tf32_lane(float (&d)[4], const unsigned char* slots, unsigned lane) {
  // Row g + 8i of A has K value 4h + u in register i + 2h of lane 4g + u;
  // column c of B in register 4 + h of lane 4c + u. Only the TF32 bits count.
  const unsigned g = lane / 4;
  const unsigned q = lane % 4;
  const auto value = [](std::uint32_t bits) {
    bits &= 0xffffe000u;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  };
  float rows[2][8];
  float cols[2][8];
  for (unsigned k = 0; k < 8; ++k) {
    for (unsigned i = 0; i < 2; ++i) {
      rows[i][k] = value(word(slots, 4 * g + k % 4, 4 * (i + 2 * (k / 4))));
      cols[i][k] = value(word(slots, 4 * (2 * q + i) + k % 4, 4 * (4 + k / 4)));
    }
  }
  accumulate(d, rows, cols);
}

}  // namespace drelix::sim
