#include "backend/sim/mma_lanes.h"

#include <cstring>

#include "backend/sim/thread_context.h"
#include "core/numeric_codecs.h"

#if defined(DRELIX_SIM_SHARED_READ_CHECKS)
#include <sanitizer/asan_interface.h>
// What an instrumented 16-byte load calls when it meets poisoned memory.
extern "C" void __asan_report_load16(std::uintptr_t address);
#endif

namespace drelix::sim {
namespace {

constexpr std::size_t kSlot = BlockRun::kWarpSlotBytes;
constexpr std::size_t kAccumulators = BlockRun::kWarpResultOffset;

std::uint32_t word(const unsigned char* slots, unsigned lane, unsigned offset) {
  std::uint32_t w;
  std::memcpy(&w, slots + lane * kSlot + offset, sizeof w);
  return w;
}

// The operands of every MMA shape here, with E elements to a 32-bit register
// (K = 8E; element e in bits [e * 32/E, (e + 1) * 32/E)): row r of A has K
// value 4E h + E u + e in element e of register r/8 + 2h of lane 4(r%8) + u;
// column c of B in element e of register 4 + h of lane 4c + u.
// `decode(register, e)` gives element e's value.
template <unsigned E, typename Acc, typename Decode>
void gather(Acc (&rows)[16][8 * E], Acc (&cols)[8][8 * E], const unsigned char* slots, Decode decode) {
  for (unsigned h = 0; h < 2; ++h) {
    for (unsigned u = 0; u < 4; ++u) {
      for (unsigned r = 0; r < 16; ++r) {
        const std::uint32_t w = word(slots, 4 * (r % 8) + u, 4 * (r / 8 + 2 * h));
        for (unsigned e = 0; e < E; ++e) rows[r][4 * E * h + E * u + e] = decode(w, e);
      }
      for (unsigned c = 0; c < 8; ++c) {
        const std::uint32_t w = word(slots, 4 * c + u, 4 * (4 + h));
        for (unsigned e = 0; e < E; ++e) cols[c][4 * E * h + E * u + e] = decode(w, e);
      }
    }
  }
}

// D = C + A B for the whole warp: lane 4g + q holds in its accumulator j the
// element at row g + 8(j/2), column 2q + j%2. Each element adds its products
// onto C in ascending k.
template <typename Acc, unsigned K>
void accumulate(unsigned char* slots, const Acc (&rows)[16][K], const Acc (&cols)[8][K]) {
  Acc sums[16][8];
  for (unsigned lane = 0; lane < 32; ++lane) {
    Acc d[4];
    std::memcpy(d, slots + lane * kSlot + kAccumulators, sizeof d);
    for (unsigned j = 0; j < 4; ++j) sums[lane / 4 + 8 * (j / 2)][2 * (lane % 4) + j % 2] = d[j];
  }
  Acc by_k[K][8];
  for (unsigned c = 0; c < 8; ++c) {
    for (unsigned k = 0; k < K; ++k) by_k[k][c] = cols[c][k];
  }
  // A row's 8 sums in two vectors the compiler keeps in registers (an array
  // of 8 it keeps in memory, each step waiting on the last one's store); the
  // same multiply and add per element, in the same order.
  typedef Acc Quad __attribute__((vector_size(4 * sizeof(Acc))));
  for (unsigned r = 0; r < 16; ++r) {
    Quad low;
    Quad high;
    std::memcpy(&low, &sums[r][0], sizeof low);
    std::memcpy(&high, &sums[r][4], sizeof high);
    for (unsigned k = 0; k < K; ++k) {
      const Acc a = rows[r][k];
      Quad b_low;
      Quad b_high;
      std::memcpy(&b_low, &by_k[k][0], sizeof b_low);
      std::memcpy(&b_high, &by_k[k][4], sizeof b_high);
      low += a * b_low;
      high += a * b_high;
    }
    std::memcpy(&sums[r][0], &low, sizeof low);
    std::memcpy(&sums[r][4], &high, sizeof high);
  }
  for (unsigned lane = 0; lane < 32; ++lane) {
    Acc d[4];
    for (unsigned j = 0; j < 4; ++j) d[j] = sums[lane / 4 + 8 * (j / 2)][2 * (lane % 4) + j % 2];
    std::memcpy(slots + lane * kSlot + kAccumulators, d, sizeof d);
  }
}

template <unsigned E, typename Acc, typename Decode>
void mma(unsigned char* slots, Decode decode) {
  Acc rows[16][8 * E];
  Acc cols[8][8 * E];
  gather<E>(rows, cols, slots, decode);
  accumulate(slots, rows, cols);
}

struct E4m3Table {
  float v[256];
};
const E4m3Table& e4m3_table() {
  static const E4m3Table table = [] {
    E4m3Table t;
    for (int i = 0; i < 256; ++i) t.v[i] = e4m3_to_float(static_cast<std::uint8_t>(i));
    return t;
  }();
  return table;
}

}  // namespace

void mma_m16n8k16_bf16_warp(unsigned char* slots, unsigned, unsigned) {
  mma<2, float>(slots, [](std::uint32_t w, unsigned e) {
    return bf16_to_float(static_cast<std::uint16_t>(w >> (16 * e)));
  });
}

void mma_m16n8k16_f16_warp(unsigned char* slots, unsigned, unsigned) {
  mma<2, float>(slots, [](std::uint32_t w, unsigned e) {
    return fp16_to_float(static_cast<std::uint16_t>(w >> (16 * e)));
  });
}

void mma_m16n8k32_e4m3_warp(unsigned char* slots, unsigned, unsigned) {
  const E4m3Table& table = e4m3_table();
  mma<4, float>(slots, [&table](std::uint32_t w, unsigned e) { return table.v[(w >> (8 * e)) & 0xffu]; });
}

void mma_m16n8k32_s8_warp(unsigned char* slots, unsigned, unsigned) {
  mma<4, std::int32_t>(slots, [](std::uint32_t w, unsigned e) {
    return static_cast<std::int32_t>(static_cast<std::int8_t>(w >> (8 * e)));
  });
}

void mma_m16n8k64_nvfp4_warp(unsigned char* slots, unsigned, unsigned) {
  static const auto e2m1 = [] {
    struct {
      float v[16];
    } t;
    for (int i = 0; i < 16; ++i) t.v[i] = e2m1_to_float(static_cast<std::uint8_t>(i));
    return t;
  }();
  const E4m3Table& e4m3 = e4m3_table();
  float rows[16][64];
  float cols[8][64];
  gather<8>(rows, cols, slots, [](std::uint32_t w, unsigned e) { return e2m1.v[(w >> (4 * e)) & 0xfu]; });
  // Byte i of a scale word scales K values 16i .. 16i + 15: A row g + 8i's
  // word sits at byte 24 of lane 4g + i, B column c's at byte 28 of lane 4c.
  const auto scale = [&e4m3](float(&values)[64], std::uint32_t scales) {
    for (unsigned k = 0; k < 64; ++k) values[k] *= e4m3.v[(scales >> (8 * (k / 16))) & 0xffu];
  };
  for (unsigned r = 0; r < 16; ++r) scale(rows[r], word(slots, 4 * (r % 8) + r / 8, 24));
  for (unsigned c = 0; c < 8; ++c) scale(cols[c], word(slots, 4 * c, 28));
  accumulate(slots, rows, cols);
}

void mma_m16n8k8_tf32_warp(unsigned char* slots, unsigned, unsigned) {
  // Only the TF32 bits count.
  mma<1, float>(slots, [](std::uint32_t bits, unsigned) {
    bits &= 0xffffe000u;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  });
}

namespace {

template <typename Acc>
void mma_lane(Acc (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2], BlockRun::WarpCombine combine,
              const std::uint32_t* scales) {
  std::uint32_t operands[8];
  std::memcpy(operands, a, sizeof a);
  std::memcpy(operands + 4, b, sizeof b);
  std::size_t bytes = sizeof a + sizeof b;
  if (scales != nullptr) {
    std::memcpy(operands + 6, scales, 2 * sizeof *scales);
    bytes += 2 * sizeof *scales;
  }
  current().block->warp_collective(0xffffffffu, combine, operands, bytes, d, d, sizeof d, "mma");
}

}  // namespace

void warp_mma_lane(float (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2],
                   BlockRun::WarpCombine combine, const std::uint32_t* scales) {
  mma_lane(d, a, b, combine, scales);
}

void warp_mma_lane(std::int32_t (&d)[4], const std::uint32_t (&a)[4], const std::uint32_t (&b)[2],
                   BlockRun::WarpCombine combine, const std::uint32_t* scales) {
  mma_lane(d, a, b, combine, scales);
}

#if defined(DRELIX_SIM_SHARED_READ_CHECKS)
namespace {

// Whether the 16 bytes of a matrix row (16-byte aligned: ldmatrix checks
// every lane's address) may be read: on x86-64 Linux, where the sanitizer's
// shadow byte of address a is at (a >> 3) + 0x7fff8000, when both of the
// row's shadow bytes are zero; otherwise (and elsewhere) the runtime decides.
bool row_addressable(const unsigned char* row) {
#if defined(__x86_64__) && defined(__linux__)
  std::uint16_t shadow;
  std::memcpy(&shadow, reinterpret_cast<const void*>((reinterpret_cast<std::uintptr_t>(row) >> 3) + 0x7fff8000u),
              sizeof shadow);
  if (shadow == 0) return true;
#endif
  return __asan_region_is_poisoned(const_cast<unsigned char*>(row), 16) == nullptr;
}

}  // namespace
#endif

template <int Count, bool Transposed>
void ldmatrix_lanes(unsigned char* slots, unsigned, unsigned) {
  std::uint16_t rows[Count][8][8];
  for (int m = 0; m < Count; ++m) {
    for (int r = 0; r < 8; ++r) {
      const unsigned char* base;
      std::memcpy(&base, slots + static_cast<std::size_t>(8 * m + r) * kSlot, sizeof base);
#if defined(DRELIX_SIM_SHARED_READ_CHECKS)
      if (!row_addressable(base)) __asan_report_load16(reinterpret_cast<std::uintptr_t>(base));
#endif
      std::memcpy(rows[m][r], base, sizeof rows[m][r]);
    }
  }
  for (unsigned lane = 0; lane < 32; ++lane) {
    const unsigned group = lane / 4;
    const unsigned pair = lane % 4;
    std::uint32_t registers[Count];
    for (int m = 0; m < Count; ++m) {
      const std::uint16_t lo = Transposed ? rows[m][2 * pair][group] : rows[m][group][2 * pair];
      const std::uint16_t hi = Transposed ? rows[m][2 * pair + 1][group] : rows[m][group][2 * pair + 1];
      registers[m] = static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16);
    }
    std::memcpy(slots + lane * kSlot + BlockRun::kWarpResultOffset, registers, sizeof registers);
  }
}

template void ldmatrix_lanes<1, false>(unsigned char*, unsigned, unsigned);
template void ldmatrix_lanes<1, true>(unsigned char*, unsigned, unsigned);
template void ldmatrix_lanes<2, false>(unsigned char*, unsigned, unsigned);
template void ldmatrix_lanes<2, true>(unsigned char*, unsigned, unsigned);
template void ldmatrix_lanes<4, false>(unsigned char*, unsigned, unsigned);
template void ldmatrix_lanes<4, true>(unsigned char*, unsigned, unsigned);

}  // namespace drelix::sim
