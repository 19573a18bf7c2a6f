// Host backend of ops::embedding: the reference, enqueued on the stream. It
// decodes with the kernels' own decoder, so every route gives these bits, and
// aborts naming the operation on a token id outside the table.
#include <cstdint>

#include "core/cuda_check.h"
#include "ops/kernel/embed_gather_decode.h"
#include "ops/launcher/embed_gather/embed_gather_plan.h"
#include "ops/launcher/host/reference_launch.h"

namespace ops::detail {

void run_embedding(const EmbedGatherPlan& plan, const drelix::Tensor& ids, const drelix::Tensor& out,
                   cudaStream_t stream) {
  const auto* id_values = reinterpret_cast<const std::int32_t*>(ids.data);
  auto* os = reinterpret_cast<std::uint16_t*>(out.data);
  const kernel::EmbedTable table = plan.table;
  const std::int64_t tokens = plan.tokens;
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [table, id_values, os, tokens] {
    for (std::int64_t t = 0; t < tokens; ++t) {
      const std::int64_t row = id_values[t];
      host::check_device_index("embedding", "token id", row, table.rows);
      for (std::int64_t c = 0; c < table.k; ++c) os[t * table.k + c] = kernel::embed_decode(table, row, c);
    }
  }));
}

}  // namespace ops::detail
