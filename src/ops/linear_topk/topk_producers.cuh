#pragma once
// Device code of the k-split and M64 linear_topk producers (the optimized
// head's 16-row producer is the Q4 sliced-K linear with the key output of
// q4_topk_output.cuh): every group of rows of the head reduced to its 16
// best candidate keys per column of the chunk. Logits come from BF16
// tensor-core MMAs over 16 x 8 tiles whose operands are staged in shared
// memory by double-buffered asynchronous copies (hidden B fragments by
// ldmatrix), with the rounding points of the producer family:
// - k-split (Q8, FP8; groups of 128 rows): each of the 8 warps stages and
//   walks its slice of K (whole Q8 scale groups); the Q8 codes enter exactly
//   and each group's sum is folded with its scale, FP8 codes enter exactly;
//   the warp sums are added 2j+1 into 2j, then 2, 4 and 6 into 0; the FP8
//   row scale multiplies the reduced sum; every 16-row tile is merged into
//   the column's running best 16;
// - M64 (every format; groups of 64 rows, 128 for the Q8 32-column tile): the
//   block stages hidden columns and raw codes, dequantises the weights in
//   shared memory to BF16 (code x scale for Q8 and Q4, the FP8 code exactly,
//   its row scale after the sum) and loads both fragments by ldmatrix; one
//   FMA chain over K per accumulator.
// Each kernel is a template instance of its launch table's row: the k-split
// kernels per column count (8, 16 or 24), the M64 kernels per tile width,
// kBlockK and (Q8) rows per producer, so the tile loops have compile-time
// trip counts; K and the chunk's column count are run-time arguments.
// Excluded rows (beyond valid_rows, beyond the head, mapped to 2147483647)
// carry key 0.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/numeric_codecs.h"
#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"
#include "ops/common/score_id_order.h"
#include "ops/common/warp.cuh"
#include "ops/linear_topk/topk_select.cuh"

namespace ops::kernel::topk {

struct TopkOperands {
  const std::uint16_t* hidden;  // BF16 [k, columns]
  const std::uint8_t* codes;
  const std::uint8_t* scales;
  std::int32_t rows;
  std::int32_t k;
  std::int32_t columns;
  std::int32_t valid_rows;      // full heads
  const std::int32_t* row_map;  // optimized head; null for the full heads
  std::uint64_t* partial;       // [16, groups, columns]
  std::int32_t groups;
};

__device__ __forceinline__ std::uint32_t bf16_pair(float lo, float hi) {
  return static_cast<std::uint32_t>(drelix::float_to_bf16(lo)) |
         (static_cast<std::uint32_t>(drelix::float_to_bf16(hi)) << 16);
}

struct Q8Format {
  static constexpr int kGroup = 32;
  static constexpr int kBitsPerCode = 8;
  __device__ static float scale(const TopkOperands& o, std::int64_t r, int e) {
    return drelix::fp16_to_float(
        reinterpret_cast<const std::uint16_t*>(o.scales)[r * (o.k / kGroup) + e / kGroup]);
  }
};

struct Q4Format {
  static constexpr int kGroup = 64;
  static constexpr int kBitsPerCode = 4;
  __device__ static float scale(const TopkOperands& o, std::int64_t r, int e) {
    return drelix::fp16_to_float(
        reinterpret_cast<const std::uint16_t*>(o.scales)[r * (o.k / kGroup) + e / kGroup]);
  }
};

struct Fp8Format {
  static constexpr int kGroup = 0;
  static constexpr int kBitsPerCode = 8;
  __device__ static float row_scale(const TopkOperands& o, std::int64_t r) {
    return drelix::bf16_to_float(reinterpret_cast<const std::uint16_t*>(o.scales)[r]);
  }
};

// The double-buffer step of a copy pipeline: issues the next stage's copies
// when there is one, then waits until this thread's copies of the current
// stage have landed (the caller then synchronises the threads that share it).
template <typename IssueNext>
__device__ __forceinline__ void issue_next_and_wait(bool has_next, IssueNext issue_next) {
  if (has_next) {
    issue_next();
    cp_wait<1>();
  } else {
    cp_wait<0>();
  }
}

// The key of row r's logit v in column c.
__device__ __forceinline__ std::uint64_t row_key(const TopkOperands& o, int r, float v) {
  if (r >= o.rows) return 0;
  std::int32_t id = r;
  if (o.row_map != nullptr) {
    id = o.row_map[r];
    if (id == kNoCandidateId) return 0;
  } else if (r >= o.valid_rows) {
    return 0;
  }
  return score_id_order_key(v, id);
}

// Element j of a 16 x 8 accumulator tile: its row and column offsets.
__device__ __forceinline__ int element_row(int lane, int j) { return lane / 4 + 8 * (j / 2); }
__device__ __forceinline__ int element_column(int lane, int j) { return 2 * (lane % 4) + j % 2; }

// The k-split producer's staging, per warp: two buffers of one 32-value K
// chunk (16 rows of raw codes, the tile's Columns hidden columns); after the
// warp's K walk of a tile the same bytes hold its FP32 sums [16][Columns].
constexpr int kKsplitChunk = 32;
constexpr int kKsplitPitch = kKsplitChunk + 8;  // BF16 elements per staged hidden column
constexpr int kKsplitRawBytes = 16 * kKsplitChunk;
__host__ __device__ constexpr int ksplit_buffer_bytes(int columns) {
  return kKsplitRawBytes + columns * kKsplitPitch * 2;
}

// Issues the warp's copies of chunk `chunk` (K from chunk * 32) of rows
// row0.. into `buffer` and commits them.
template <int Columns>
__device__ __forceinline__ void ksplit_issue(const TopkOperands& o, unsigned char* buffer, int row0,
                                             int chunk) {
  const int lane = static_cast<int>(threadIdx.x) % 32, k0 = chunk * kKsplitChunk;
  for (int i = lane; i < 16 * 2; i += 32) {
    const int r = i / 2, row = row0 + r;
    const bool valid = row < o.rows;
    const std::uint8_t* source =
        valid ? o.codes + static_cast<std::int64_t>(row) * o.k + k0 + (i % 2) * 16 : o.codes;
    cp_async_zfill<16, Cache::L2Only>(buffer + r * kKsplitChunk + (i % 2) * 16, source, valid ? 16u : 0u);
  }
  auto* hidden = reinterpret_cast<std::uint16_t*>(buffer + kKsplitRawBytes);
  for (int i = lane; i < Columns * 4; i += 32) {
    const int c = i / 4, part = i % 4;
    const bool valid = c < o.columns;
    const std::uint16_t* source =
        valid ? o.hidden + static_cast<std::int64_t>(c) * o.k + k0 + part * 8 : o.hidden;
    cp_async_zfill<16>(hidden + c * kKsplitPitch + part * 8, source, valid ? 16u : 0u);
  }
  cp_commit();
}

// The A fragment of K step kk (0 or 16) of a staged chunk: the codes
// exactly as BF16.
template <typename Format>
__device__ __forceinline__ void ksplit_fragment(const unsigned char* raw, int kk, std::uint32_t (&a)[4]) {
  const int lane = static_cast<int>(threadIdx.x) % 32, g = lane / 4, q = lane % 4;
#pragma unroll
  for (int j = 0; j < 4; ++j) {
    const unsigned char* pair = raw + (g + 8 * (j % 2)) * kKsplitChunk + kk + 2 * q + 8 * (j / 2);
    float v0, v1;
    if constexpr (Format::kGroup != 0) {
      v0 = static_cast<float>(static_cast<std::int8_t>(pair[0]));
      v1 = static_cast<float>(static_cast<std::int8_t>(pair[1]));
    } else {
      v0 = drelix::e4m3_to_float(pair[0]);
      v1 = drelix::e4m3_to_float(pair[1]);
    }
    a[j] = bf16_pair(v0, v1);
  }
}

// K-split producer: block G owns rows 128G.. as 8 tiles of 16; Columns
// columns (8, 16 or 24). Warp w walks its eighth of K in
// 32-value chunks staged by its own double-buffered asynchronous copies (B
// fragments by ldmatrix), all column tiles at once. Shared: each warp's
// staging (then its sums of the tile), the tile's 16 keys and the running
// best 16 of every column.
template <typename Format, int Columns>
__device__ void ksplit_producer(const TopkOperands& o) {
  static_assert(Columns == 8 || Columns == 16 || Columns == 24, "k-split column count");
  constexpr int kRows = 128, kTiles = Columns / 8, kBufferBytes = ksplit_buffer_bytes(Columns);
  static_assert(2 * kBufferBytes >= 16 * Columns * 4, "the sums fit the staging");
  __shared__ __align__(16) unsigned char staging[8][2][kBufferBytes];
  __shared__ std::uint64_t fresh[Columns][16];
  __shared__ std::uint64_t running[Columns][kSlots];
  const int warp = static_cast<int>(threadIdx.x) / 32, lane = static_cast<int>(threadIdx.x) % 32;
  const int first_row = static_cast<int>(blockIdx.x) * kRows;
  for (int i = static_cast<int>(threadIdx.x); i < Columns * kSlots; i += static_cast<int>(blockDim.x))
    running[i / kSlots][i % kSlots] = 0;
  // The warp's slice of K in whole chunks (a Q8 chunk is one scale group).
  const int chunks = o.k / kKsplitChunk;
  const int c_begin = warp * chunks / 8, c_end = (warp + 1) * chunks / 8;
  auto* sums = reinterpret_cast<float*>(staging[warp]);  // [16][Columns] after the walk
  for (int tile = 0; tile < kRows / 16; ++tile) {
    const int row0 = first_row + tile * 16;
    float total[kTiles][4], d[kTiles][4];
#pragma unroll
    for (int i = 0; i < kTiles; ++i)
      for (int j = 0; j < 4; ++j) total[i][j] = d[i][j] = 0.0f;
    if (c_begin < c_end) ksplit_issue<Columns>(o, staging[warp][0], row0, c_begin);
    for (int chunk = c_begin; chunk < c_end; ++chunk) {
      const int buffer = (chunk - c_begin) % 2;
      issue_next_and_wait(chunk + 1 < c_end,
                          [&] { ksplit_issue<Columns>(o, staging[warp][buffer ^ 1], row0, chunk + 1); });
      __syncwarp();  // every lane's copies of the chunk have landed
      const unsigned char* raw = staging[warp][buffer];
      const auto* hidden = reinterpret_cast<const std::uint16_t*>(raw + kKsplitRawBytes);
#pragma unroll
      for (int kk = 0; kk < kKsplitChunk; kk += 16) {
        std::uint32_t a[4];
        ksplit_fragment<Format>(raw, kk, a);
#pragma unroll
        for (int i = 0; i < kTiles; ++i) {
          std::uint32_t b[2];
          ldmatrix_x2(b, smem_addr(hidden + (i * 8 + lane % 8) * kKsplitPitch + kk + (lane / 8) % 2 * 8));
          mma_bf16(d[i], a, b);
        }
      }
      if constexpr (Format::kGroup != 0) {
        // The group's sum folded with its scale: total = fma(sum, scale, total).
#pragma unroll
        for (int j = 0; j < 4; ++j) {
          const int r = row0 + element_row(lane, j);
          const float scale = r < o.rows ? Format::scale(o, r, chunk * kKsplitChunk) : 0.0f;
#pragma unroll
          for (int i = 0; i < kTiles; ++i) {
            total[i][j] = __fmaf_rn(d[i][j], scale, total[i][j]);
            d[i][j] = 0.0f;
          }
        }
      }
      __syncwarp();  // the buffer is free for the copies two chunks on
    }
#pragma unroll
    for (int i = 0; i < kTiles; ++i) {
      for (int j = 0; j < 4; ++j)
        sums[element_row(lane, j) * Columns + i * 8 + element_column(lane, j)] =
            Format::kGroup != 0 ? total[i][j] : d[i][j];
    }
    __syncthreads();
    for (int i = static_cast<int>(threadIdx.x); i < 16 * Columns; i += static_cast<int>(blockDim.x)) {
      const int r = i / Columns, c = i % Columns;
      float v[8];
      for (int w = 0; w < 8; ++w) v[w] = reinterpret_cast<const float*>(staging[w])[r * Columns + c];
      for (int w = 0; w < 8; w += 2) v[w] = __fadd_rn(v[w], v[w + 1]);
      v[0] = __fadd_rn(v[0], v[2]);
      v[0] = __fadd_rn(v[0], v[4]);
      v[0] = __fadd_rn(v[0], v[6]);
      const int row = row0 + r;
      if constexpr (Format::kGroup == 0) {
        if (row < o.rows) v[0] = __fmul_rn(v[0], Format::row_scale(o, row));
      }
      fresh[c][r] = row_key(o, row, v[0]);
    }
    __syncthreads();
    // One warp per column: the tile's 16 keys (lanes 0-15) and the running
    // 16 (lanes 16-31) sorted together; the first 16 stay.
    for (int c = warp; c < Columns; c += 8) {
      std::uint64_t key[1] = {lane < 16 ? fresh[c][lane] : running[c][lane - 16]};
      warp_sort_descending(key);
      __syncwarp();
      if (lane < kSlots) running[c][lane] = key[0];
    }
  }
  __syncthreads();
  for (int i = static_cast<int>(threadIdx.x); i < o.columns * kSlots && i < Columns * kSlots;
       i += static_cast<int>(blockDim.x))
    o.partial[(static_cast<std::int64_t>(i / kSlots) * o.groups + blockIdx.x) * kSlots + i % kSlots] =
        running[i / kSlots][i % kSlots];
}

// The dynamic shared memory of the M64 producer, in bytes from its base.
// K is staged in two buffers of half a kBlockK block each (hidden columns
// and raw weight codes by asynchronous copies); the weights of the stage in
// use are dequantised once into BF16 rows. After the K walk the FP32 logit
// tile [column][64 rows] reuses the staging space. The 128-row tile keeps
// each column's running best 16 after both.
struct M64Layout {
  int stage_k = 0;       // K values per stage
  int pitch = 0;         // BF16 elements per staged row (stage_k + 8: no bank conflicts)
  int raw_row = 0;       // raw code bytes per weight row and stage
  int hidden_bytes = 0;  // one buffer of hidden columns; buffer b at b x hidden_bytes
  int weights = 0;
  int raw = 0;  // raw code buffer b at raw + b x raw_bytes
  int raw_bytes = 0;
  int logits = 0;
  int running = 0;
  int bytes = 0;
};

constexpr int kM64Rows = 64;

__host__ __device__ constexpr M64Layout m64_layout(int tile_columns, int block_k, int bits_per_code,
                                                   int rows_per_group) {
  M64Layout l;
  l.stage_k = block_k / 2;
  l.pitch = l.stage_k + 8;
  l.raw_row = l.stage_k * bits_per_code / 8;
  l.hidden_bytes = tile_columns * l.pitch * 2;
  l.raw_bytes = kM64Rows * l.raw_row;
  l.weights = 2 * l.hidden_bytes;
  l.raw = l.weights + kM64Rows * l.pitch * 2;
  const int staging = l.raw + 2 * l.raw_bytes, logit_bytes = tile_columns * kM64Rows * 4;
  l.logits = 0;
  l.running = ((staging > logit_bytes ? staging : logit_bytes) + 15) / 16 * 16;
  l.bytes = l.running + (rows_per_group > kM64Rows ? tile_columns * kSlots * 8 : 0);
  return l;
}

// Issues the copies of stage `stage` (K from stage * stage_k) into buffer
// `buffer` and commits them: the tile's hidden columns (zero beyond the
// chunk) and the raw codes of the 64 rows from first_row (zero beyond the
// head).
template <typename Format, int TileColumns, int kBlockK, int kRowsPerProducer>
__device__ __forceinline__ void m64_issue(const TopkOperands& o, unsigned char* shared, int first_row,
                                          int first_column, int stage, int buffer) {
  constexpr M64Layout l = m64_layout(TileColumns, kBlockK, Format::kBitsPerCode, kRowsPerProducer);
  const int tid = static_cast<int>(threadIdx.x), threads = static_cast<int>(blockDim.x);
  constexpr int hidden_chunks = l.stage_k / 8;
  const int k0 = stage * l.stage_k;
  auto* hidden = reinterpret_cast<std::uint16_t*>(shared + buffer * l.hidden_bytes);
  for (int i = tid; i < TileColumns * hidden_chunks; i += threads) {
    const int c = i / hidden_chunks, part = i % hidden_chunks, column = first_column + c;
    const bool valid = column < o.columns;
    const std::uint16_t* source =
        valid ? o.hidden + static_cast<std::int64_t>(column) * o.k + k0 + part * 8 : o.hidden;
    cp_async_zfill<16>(hidden + c * l.pitch + part * 8, source, valid ? 16u : 0u);
  }
  constexpr int raw_chunks = l.raw_row / 16;
  const std::int64_t code_row = static_cast<std::int64_t>(o.k) * Format::kBitsPerCode / 8;
  unsigned char* raw = shared + l.raw + buffer * l.raw_bytes;
  for (int i = tid; i < kM64Rows * raw_chunks; i += threads) {
    const int r = i / raw_chunks, part = i % raw_chunks, row = first_row + r;
    const bool valid = row < o.rows;
    const std::uint8_t* source =
        valid
            ? o.codes + row * code_row + static_cast<std::int64_t>(k0) * Format::kBitsPerCode / 8 + part * 16
            : o.codes;
    cp_async_zfill<16, Cache::L2Only>(raw + r * l.raw_row + part * 16, source, valid ? 16u : 0u);
  }
  cp_commit();
}

// Dequantises the raw codes of buffer `buffer` (stage K from k0) into the
// BF16 weight rows: BF16(code x scale) for Q8 and Q4, the FP8 code exactly.
template <typename Format, int TileColumns, int kBlockK, int kRowsPerProducer>
__device__ __forceinline__ void m64_dequantise(const TopkOperands& o, unsigned char* shared, int first_row,
                                               int k0, int buffer) {
  constexpr M64Layout l = m64_layout(TileColumns, kBlockK, Format::kBitsPerCode, kRowsPerProducer);
  const int tid = static_cast<int>(threadIdx.x), threads = static_cast<int>(blockDim.x);
  const unsigned char* raw = shared + l.raw + buffer * l.raw_bytes;
  auto* weights = reinterpret_cast<std::uint32_t*>(shared + l.weights);
  constexpr int pairs = l.stage_k / 2;
  for (int i = tid; i < kM64Rows * pairs; i += threads) {
    const int r = i / pairs, e = (i % pairs) * 2, row = first_row + r;
    float v0, v1;
    if constexpr (Format::kBitsPerCode == 4) {
      const unsigned byte = raw[r * l.raw_row + e / 2];
      v0 = static_cast<float>(static_cast<int>((byte & 0xfu) ^ 8u) - 8);
      v1 = static_cast<float>(static_cast<int>((byte >> 4) ^ 8u) - 8);
    } else if constexpr (Format::kGroup != 0) {
      v0 = static_cast<float>(static_cast<std::int8_t>(raw[r * l.raw_row + e]));
      v1 = static_cast<float>(static_cast<std::int8_t>(raw[r * l.raw_row + e + 1]));
    } else {
      v0 = drelix::e4m3_to_float(raw[r * l.raw_row + e]);
      v1 = drelix::e4m3_to_float(raw[r * l.raw_row + e + 1]);
    }
    if constexpr (Format::kGroup != 0) {
      // Both values of a pair share one scale group.
      const float scale = row < o.rows ? Format::scale(o, row, k0 + e) : 0.0f;
      v0 = __fmul_rn(v0, scale);
      v1 = __fmul_rn(v1, scale);
    }
    weights[(r * l.pitch + e) / 2] = bf16_pair(v0, v1);
  }
}

// M64 producer: block (G, C) owns the kRowsPerProducer rows of group G (64,
// or 128 as two passes of 64) and the TileColumns columns from C *
// TileColumns, walking K in blocks of kBlockK. Warp w computes row tile w % 4 against column tiles w / 4,
// w / 4 + warps / 4, ... (at most 8), with ldmatrix fragments of the staged
// BF16 weights (A) and hidden columns (B); each accumulator is one chain over
// K in ascending order. One warp per column then merge-sorts the 64 keys of
// the pass (two rows per lane); the first 16 go to partial, or for the
// 128-row tile are merged with the column's running best 16.
template <typename Format, int TileColumns, int kBlockK, int kRowsPerProducer>
__device__ void m64_producer(const TopkOperands& o) {
  static_assert(TileColumns % 8 == 0 && TileColumns <= 128, "M64 tile width");
  static_assert(kBlockK == 64 || kBlockK == 128, "M64 block K");
  static_assert(kRowsPerProducer == kM64Rows || kRowsPerProducer == 2 * kM64Rows, "M64 rows per producer");
  constexpr int kColumnTiles = TileColumns / 8, kMaxTiles = kColumnTiles < 8 ? kColumnTiles : 8;
  constexpr int kPasses = kRowsPerProducer / kM64Rows;
  constexpr M64Layout l = m64_layout(TileColumns, kBlockK, Format::kBitsPerCode, kRowsPerProducer);
  auto* shared = dynamic_shared<unsigned char>();
  const int tid = static_cast<int>(threadIdx.x), threads = static_cast<int>(blockDim.x);
  const int warp = tid / 32, lane = tid % 32, warps = threads / 32;
  const int first_column = static_cast<int>(blockIdx.y) * TileColumns;
  const int row_tile = warp % 4, first_tile = warp / 4, tile_step = warps / 4;
  const int stages = o.k / l.stage_k;
  auto* running = reinterpret_cast<std::uint64_t*>(shared + l.running);
  auto* logits = reinterpret_cast<float*>(shared + l.logits);
  constexpr bool two_passes = kPasses > 1;
  if constexpr (two_passes) {
    for (int i = tid; i < TileColumns * kSlots; i += threads) running[i] = 0;
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    const int first_row = static_cast<int>(blockIdx.x) * kRowsPerProducer + pass * kM64Rows;
    float d[kMaxTiles][4];
#pragma unroll
    for (int i = 0; i < kMaxTiles; ++i) d[i][0] = d[i][1] = d[i][2] = d[i][3] = 0.0f;
    if (pass > 0) __syncthreads();  // the previous pass's selection has read its logits
    m64_issue<Format, TileColumns, kBlockK, kRowsPerProducer>(o, shared, first_row, first_column, 0, 0);
    for (int stage = 0; stage < stages; ++stage) {
      const int buffer = stage % 2;
      issue_next_and_wait(stage + 1 < stages, [&] {
        m64_issue<Format, TileColumns, kBlockK, kRowsPerProducer>(o, shared, first_row, first_column,
                                                                  stage + 1, buffer ^ 1);
      });
      __syncthreads();  // every thread's copies of this stage have landed
      m64_dequantise<Format, TileColumns, kBlockK, kRowsPerProducer>(o, shared, first_row, stage * l.stage_k,
                                                                     buffer);
      __syncthreads();
      const auto* weights = reinterpret_cast<const std::uint16_t*>(shared + l.weights);
      const auto* hidden = reinterpret_cast<const std::uint16_t*>(shared + buffer * l.hidden_bytes);
      for (int k = 0; k < l.stage_k; k += 16) {
        std::uint32_t a[4];
        ldmatrix_x4(a, smem_addr(weights + (row_tile * 16 + lane % 16) * l.pitch + k + (lane / 16) * 8));
#pragma unroll
        for (int i = 0; i < kMaxTiles; ++i) {
          const int tile = first_tile + i * tile_step;
          if (tile < kColumnTiles) {
            std::uint32_t b[2];
            ldmatrix_x2(b, smem_addr(hidden + (tile * 8 + lane % 8) * l.pitch + k + (lane / 8) % 2 * 8));
            mma_bf16(d[i], a, b);
          }
        }
      }
      __syncthreads();  // the stage's buffers are free for the copies two stages on
    }
#pragma unroll
    for (int i = 0; i < kMaxTiles; ++i) {
      const int tile = first_tile + i * tile_step;
      if (tile < kColumnTiles) {
        for (int j = 0; j < 4; ++j) {
          const int r = row_tile * 16 + element_row(lane, j), c = tile * 8 + element_column(lane, j);
          float v = d[i][j];
          if constexpr (Format::kGroup == 0) {
            if (first_row + r < o.rows) v = __fmul_rn(v, Format::row_scale(o, first_row + r));
          }
          logits[c * kM64Rows + r] = v;
        }
      }
    }
    __syncthreads();
    for (int c = warp; c < TileColumns && first_column + c < o.columns; c += warps) {
      std::uint64_t key[2];
      for (int s = 0; s < 2; ++s)
        key[s] = row_key(o, first_row + 2 * lane + s, logits[c * kM64Rows + 2 * lane + s]);
      warp_sort_descending(key);
      std::uint64_t* out =
          o.partial + (static_cast<std::int64_t>(first_column + c) * o.groups + blockIdx.x) * kSlots;
      if constexpr (!two_passes) {
        if (lane < kSlots / 2) {
          out[2 * lane] = key[0];
          out[2 * lane + 1] = key[1];
        }
        continue;
      }
      // The pass's best 16 (positions 0-15: lanes 0-7) in lanes 0-15, the
      // running 16 in lanes 16-31.
      const std::uint64_t even = __shfl_sync(0xffffffffu, key[0], (lane % 16) / 2);
      const std::uint64_t odd = __shfl_sync(0xffffffffu, key[1], (lane % 16) / 2);
      std::uint64_t merged[1] = {lane < 16 ? (lane % 2 == 0 ? even : odd) : running[c * kSlots + lane - 16]};
      warp_sort_descending(merged);
      __syncwarp();
      if (lane < kSlots) {
        if (pass + 1 < kPasses) {
          running[c * kSlots + lane] = merged[0];
        } else {
          out[lane] = merged[0];
        }
      }
    }
  }
}

template <int Columns>
__global__ void q8_grouped_ksplit_topk_kernel(TopkOperands o) {
  ksplit_producer<Q8Format, Columns>(o);
}
template <int Columns>
__global__ void fp8_grouped_ksplit_topk_kernel(TopkOperands o) {
  ksplit_producer<Fp8Format, Columns>(o);
}
// The M64 launch table's largest block has 768 threads.
constexpr int kM64MaxThreads = 768;
template <int TileColumns, int kBlockK, int kRowsPerProducer>
__global__ void __launch_bounds__(kM64MaxThreads) q8_m64_linear_topk_kernel(TopkOperands o) {
  m64_producer<Q8Format, TileColumns, kBlockK, kRowsPerProducer>(o);
}
template <int TileColumns, int kBlockK>
__global__ void __launch_bounds__(kM64MaxThreads) fp8_m64_linear_topk_kernel(TopkOperands o) {
  m64_producer<Fp8Format, TileColumns, kBlockK, kM64Rows>(o);
}
template <int TileColumns, int kBlockK>
__global__ void __launch_bounds__(kM64MaxThreads) q4_m64_linear_topk_kernel(TopkOperands o) {
  m64_producer<Q4Format, TileColumns, kBlockK, kM64Rows>(o);
}

}  // namespace ops::kernel::topk
