// Cuda launcher of one linear_topk chunk: the profile's producer, the clear
// of group_done and the merge levels. The optimized head's 16-row producer
// is the Q4 sliced-K linear with the top-k key output; the k-split and M64
// producers are the instances of their launch tables (linear_topk_plan.cc).
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/common/nibble_launch.cuh"
#include "ops/linear_topk/linear_topk_run.h"
#include "ops/linear_topk/q4_topk_output.cuh"
#include "ops/linear_topk/topk_producers.cuh"

namespace ops::detail {
namespace {

namespace kt = ::ops::kernel::topk;

// The K multiple a family's kernel walks in whole steps.
std::int32_t k_step(TopkProducerFamily family) {
  switch (family) {
    case TopkProducerFamily::Q8KSplit:
      return 8 * 32;
    case TopkProducerFamily::Fp8KSplit:
      return 8 * 32;
    case TopkProducerFamily::Q4M64:
      return 64;
    case TopkProducerFamily::Q8M64:
      return 32;
    case TopkProducerFamily::Fp8M64:
      return 16;
    case TopkProducerFamily::Q4SlicedK:
    case TopkProducerFamily::Bf16Reference:
      break;
  }
  return 1;
}

[[noreturn]] void no_producer() {
  throw std::logic_error("linear_topk: no producer kernel for this head geometry");
}

// One M64 instance: its layout must fit the planned shared memory and
// block, then the launch.
template <auto Kernel, typename Format, int TileColumns, int kBlockK, int kRowsPerProducer>
void launch_m64(const KernelLaunch& l, const kt::TopkOperands& o, cudaStream_t stream) {
  constexpr kt::M64Layout layout =
      kt::m64_layout(TileColumns, kBlockK, Format::kBitsPerCode, kRowsPerProducer);
  if (o.k % kBlockK != 0 || static_cast<std::uint64_t>(layout.bytes) > l.dynamic_shared_bytes ||
      l.block.x % 128 != 0 || TileColumns / 8 > 8 * static_cast<int>(l.block.x / 128))
    no_producer();
  cuda::prepare_launch<Kernel>(l);
  cuda::launch_kernel(Kernel, l, stream, o);
}

// One instance of an M64 launch table row (linear_topk_plan.cc).
struct M64Instance {
  std::int32_t tile_columns;
  std::int32_t block_k;
  std::int32_t rows_per_producer;
  void (*launch)(const KernelLaunch&, const kt::TopkOperands&, cudaStream_t);
};

template <int C, int B, int R>
constexpr M64Instance q8_m64() {
  return {C, B, R, &launch_m64<kt::q8_m64_linear_topk_kernel<C, B, R>, kt::Q8Format, C, B, R>};
}
template <int C, int B>
constexpr M64Instance fp8_m64() {
  return {C, B, kt::kM64Rows,
          &launch_m64<kt::fp8_m64_linear_topk_kernel<C, B>, kt::Fp8Format, C, B, kt::kM64Rows>};
}
template <int C, int B>
constexpr M64Instance q4_m64() {
  return {C, B, kt::kM64Rows,
          &launch_m64<kt::q4_m64_linear_topk_kernel<C, B>, kt::Q4Format, C, B, kt::kM64Rows>};
}

constexpr M64Instance kQ8M64[] = {q8_m64<32, 128, 128>(), q8_m64<40, 128, 64>(), q8_m64<48, 128, 64>(),
                                  q8_m64<64, 128, 64>(),  q8_m64<80, 128, 64>(), q8_m64<96, 128, 64>(),
                                  q8_m64<112, 64, 64>(),  q8_m64<120, 64, 64>(), q8_m64<128, 64, 64>()};
constexpr M64Instance kFp8M64[] = {
    fp8_m64<32, 128>(), fp8_m64<40, 128>(), fp8_m64<48, 128>(), fp8_m64<64, 128>(), fp8_m64<80, 128>(),
    fp8_m64<96, 128>(), fp8_m64<96, 64>(),  fp8_m64<112, 64>(), fp8_m64<120, 64>(), fp8_m64<128, 64>()};
constexpr M64Instance kQ4M64[] = {q4_m64<32, 128>(), q4_m64<48, 128>(), q4_m64<64, 128>(), q4_m64<80, 128>(),
                                  q4_m64<96, 128>(), q4_m64<112, 64>(), q4_m64<120, 64>(), q4_m64<128, 64>()};

template <std::size_t N>
void launch_m64_instance(const M64Instance (&instances)[N], const LinearTopkChunk& chunk,
                         const kt::TopkOperands& o, cudaStream_t stream) {
  for (const M64Instance& i : instances) {
    if (i.tile_columns == chunk.producer.tile_columns && i.block_k == chunk.workspace.block_k &&
        i.rows_per_producer == chunk.workspace.rows_per_group)
      return i.launch(chunk.producer.launch, o, stream);
  }
  no_producer();
}

// One k-split instance: C columns per block.
struct KsplitInstance {
  std::int32_t tile_columns;
  void (*launch)(const KernelLaunch&, const kt::TopkOperands&, cudaStream_t);
};

template <auto Kernel>
void launch_ksplit(const KernelLaunch& l, const kt::TopkOperands& o, cudaStream_t stream) {
  cuda::launch_kernel(Kernel, l, stream, o);
}

constexpr KsplitInstance kQ8KSplit[] = {{8, &launch_ksplit<kt::q8_grouped_ksplit_topk_kernel<8>>},
                                        {16, &launch_ksplit<kt::q8_grouped_ksplit_topk_kernel<16>>},
                                        {24, &launch_ksplit<kt::q8_grouped_ksplit_topk_kernel<24>>}};
constexpr KsplitInstance kFp8KSplit[] = {{8, &launch_ksplit<kt::fp8_grouped_ksplit_topk_kernel<8>>},
                                         {16, &launch_ksplit<kt::fp8_grouped_ksplit_topk_kernel<16>>},
                                         {24, &launch_ksplit<kt::fp8_grouped_ksplit_topk_kernel<24>>}};

template <std::size_t N>
void launch_ksplit_instance(const KsplitInstance (&instances)[N], const LinearTopkChunk& chunk,
                            const kt::TopkOperands& o, cudaStream_t stream) {
  for (const KsplitInstance& i : instances) {
    if (i.tile_columns == chunk.producer.tile_columns) return i.launch(chunk.producer.launch, o, stream);
  }
  no_producer();
}

void launch_producer(const LinearTopkChunk& chunk, const kt::TopkOperands& o, cudaStream_t stream) {
  switch (chunk.producer.family) {
    case TopkProducerFamily::Q8KSplit:
      launch_ksplit_instance(kQ8KSplit, chunk, o, stream);
      break;
    case TopkProducerFamily::Fp8KSplit:
      launch_ksplit_instance(kFp8KSplit, chunk, o, stream);
      break;
    case TopkProducerFamily::Q8M64:
      launch_m64_instance(kQ8M64, chunk, o, stream);
      break;
    case TopkProducerFamily::Fp8M64:
      launch_m64_instance(kFp8M64, chunk, o, stream);
      break;
    case TopkProducerFamily::Q4M64:
      launch_m64_instance(kQ4M64, chunk, o, stream);
      break;
    case TopkProducerFamily::Q4SlicedK:
    case TopkProducerFamily::Bf16Reference:
      no_producer();
  }
  CUDA_CHECK(cudaGetLastError());
}

// The 16-row producer of C columns per block: 16-row tiles, 8 warps
// splitting the static K of 5120.
template <int C>
using Q4TopkSchedule = Q4A16SlicedKMmaSchedule<16, C, 8, 1, 1, 0, 6, 5120, C, 0>;

template <int C>
void launch_q4_topk_producer(const LinearTopkChunk& chunk, cudaStream_t stream) {
  const LinearTopkWorkspace& ws = chunk.workspace;
  const Q5LinearOperands operands = nibble_band_operands(chunk.hidden, chunk.weight);
  const Q4TopKOutput output{reinterpret_cast<std::uint64_t*>(ws.partial.data),
                            reinterpret_cast<const std::int32_t*>(chunk.row_map.data), ws.groups};
  if (operands.rows % 16 != 0) {
    // The rows beyond the head are never stored: their slots of the last
    // group must read as empty.
    check_nibble_band(NibbleBand::sliced_k_of<Q4TopkSchedule<C>>(), operands);
    CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(ws.partial.data), 0, ws.partial.bytes(), stream));
  }
  nibble_sliced_k_launch<Q4TopkSchedule<C>>(operands, output, LinearIdentityEpilogue{}, stream);
}

void launch_q4_sliced_k_producer(const LinearTopkChunk& chunk, cudaStream_t stream) {
  if (chunk.workspace.rows_per_group != 16 || chunk.row_map.data == 0) no_producer();
  switch (chunk.producer.tile_columns) {
    case 8:
      return launch_q4_topk_producer<8>(chunk, stream);
    case 16:
      return launch_q4_topk_producer<16>(chunk, stream);
    default:
      no_producer();
  }
}

// The k-split and M64 producers: checks of the planned geometry, then one
// launch of the family's kernel.
void run_generic_producer(const LinearTopkChunk& chunk, cudaStream_t stream) {
  const LinearTopkWorkspace& ws = chunk.workspace;
  const drelix::Weight& w = chunk.weight;
  const TopkProducerFamily family = chunk.producer.family;
  const bool ksplit = family == TopkProducerFamily::Q8KSplit || family == TopkProducerFamily::Fp8KSplit;
  if (w.padded_shape[1] != w.k || chunk.head.k % k_step(family) != 0 || (ksplit && ws.rows_per_group != 128))
    no_producer();
  const kt::TopkOperands o{reinterpret_cast<const std::uint16_t*>(chunk.hidden.data),
                           reinterpret_cast<const std::uint8_t*>(w.qdata),
                           reinterpret_cast<const std::uint8_t*>(w.scales),
                           chunk.head.rows,
                           chunk.head.k,
                           ws.columns,
                           chunk.valid_rows,
                           reinterpret_cast<const std::int32_t*>(chunk.row_map.data),
                           reinterpret_cast<std::uint64_t*>(ws.partial.data),
                           ws.groups};
  launch_producer(chunk, o, stream);
}

}  // namespace

void run_linear_topk_chunk(const LinearTopkChunk& chunk, cudaStream_t stream) {
  const LinearTopkWorkspace& ws = chunk.workspace;
  if (chunk.producer.family == TopkProducerFamily::Q4SlicedK) {
    launch_q4_sliced_k_producer(chunk, stream);
  } else {
    run_generic_producer(chunk, stream);
  }
  CUDA_CHECK(cudaMemsetAsync(reinterpret_cast<void*>(ws.group_done.data), 0, ws.group_done.bytes(), stream));
  const drelix::Tensor* levels[] = {&ws.partial, &ws.level1, &ws.level2};
  for (std::int32_t i = 0; i < chunk.merge.launches; ++i) {
    const bool final_level = i + 1 == chunk.merge.launches;
    const auto* in = reinterpret_cast<const std::uint64_t*>(levels[i]->data);
    auto* out = reinterpret_cast<std::uint64_t*>(levels[i + 1]->data);
    cuda::launch_kernel(
        final_level ? kt::linear_topk_merge_kernel<true> : kt::linear_topk_merge_kernel<false>,
        chunk.merge.launch[i], stream, in, chunk.merge.in_groups[i], out, chunk.merge.out_groups[i],
        reinterpret_cast<std::int32_t*>(ws.group_done.data),
        reinterpret_cast<std::int32_t*>(chunk.candidate_ids.data),
        reinterpret_cast<float*>(chunk.candidate_scores.data));
    CUDA_CHECK(cudaGetLastError());
  }
}

}  // namespace ops::detail
