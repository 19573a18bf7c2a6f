// The Program's workspace against the steps that carve it: a prompt chunk
// and decode steps of every batch size, run through the model execution over
// the Program's own caches, state slots and text workspace, never carve more
// than the plan reserved.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/paged_kv_cache.h"
#include "core/paged_kv_geometry.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

TEST(ProgramWorkspaceTest, StepsCarveNoMoreThanThePlanReserved) {
  CudaDevice device(0);
  const EngineOptions options = testing::small_options();
  const auto loaded = testing::load_test_model("tiny", device, options, QType::Q8_G32_FP16);
  const auto program =
      Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device, {});
  ProgramImpl& impl = *program->impl();
  const WorkspaceDimensions& dims = impl.workspace_dimensions();
  const ModelWeights weights = bind_model_weights(*loaded.model);

  // Map every lane's execution row to its own pages.
  execution::PagedKVLayerCache& cache = impl.kv_caches().main();
  PagedKVCache& pool = cache.pool();
  PagedKVReservation reservation(&pool);
  pool.resize_reservation(reservation, pool.physical_pages());
  const std::int32_t lanes = static_cast<std::int32_t>(options.max_concurrency);
  const std::uint32_t pages_per_row = pool.physical_pages() / static_cast<std::uint32_t>(lanes);
  std::vector<std::vector<PagedKVPageHandle>> pages(lanes);
  std::vector<PagedKVExecutionRow> rows;
  for (std::int32_t r = 0; r < lanes; ++r) {
    pages[r].reserve(pages_per_row);
    pool.materialize(reservation, pages_per_row, pages[r]);
    pool.zero_pages(pages[r], device.stream());
    rows.push_back(cache.tables().bind_execution_row(r));
    cache.tables().publish_mapping(rows.back(), 0, pages[r], device.stream());
  }
  impl.state_slots().zero_all(device.stream());
  device.synchronize();

  DeviceArena& workspace = impl.text_workspace();
  const auto measure = [&](auto&& step) {
    device.synchronize();
    workspace.reset();
    workspace.reset_peak();
    step();
    device.synchronize();
    EXPECT_GT(workspace.peak(), 0u);  // the step ran in the workspace
    return workspace.peak();
  };
  const std::int32_t chunk = static_cast<std::int32_t>(options.prefill_chunk);
  std::vector<std::int32_t> prompt(static_cast<std::size_t>(chunk));
  std::iota(prompt.begin(), prompt.end(), 3);
  EXPECT_LE(measure([&] {
              execution::TextContext context(device, weights, workspace, execution::PagedKVExecutionView{},
                                             cache, nullptr, impl.state_slots().linear_state(),
                                             impl.round_state(), impl.step_prefill_hidden(), chunk, 0);
              context.set_linear_attention_slots(0, 0);
              context.prefill_text_window(prompt, 0, static_cast<std::uint32_t>(chunk), true);
            }),
            dims.prefill);

  // Decode inputs live outside the workspace.
  DeviceArena inputs(1 << 20);
  const auto i32 = [&](std::vector<std::int32_t> values) {
    const Tensor t = inputs.allocate_tensor(DType::I32, {static_cast<std::int32_t>(values.size())});
    std::copy(values.begin(), values.end(), reinterpret_cast<std::int32_t*>(t.data));
    return t;
  };
  // Each decode step reads the block-table entries up to its position, so the
  // position stays inside the pages the row holds: the entries past them were
  // never published.
  const std::int32_t position = static_cast<std::int32_t>(pages_per_row * kPagedKVPageTokens) - 1;
  ASSERT_GE(position, chunk - 1);
  const std::int32_t hidden = static_cast<std::int32_t>(loaded.model->config.text.hidden_size);
  const std::int32_t vocab = static_cast<std::int32_t>(loaded.model->config.text.vocab_size);
  for (std::int32_t b = 1; b <= lanes; ++b) {
    std::vector<std::int32_t> ids(b, 5), positions(b, position), kv_rows(b), slots(b);
    std::iota(kv_rows.begin(), kv_rows.end(), 0);
    std::iota(slots.begin(), slots.end(), 0);
    const Tensor out_hidden = inputs.allocate_tensor(DType::BF16, {hidden, b});
    const Tensor logits = inputs.allocate_tensor(DType::BF16, {vocab, b});
    EXPECT_LE(measure([&] {
                execution::TextContext context(device, weights, workspace, execution::PagedKVExecutionView{},
                                               cache, nullptr, impl.state_slots().linear_state(),
                                               impl.round_state(), impl.step_prefill_hidden(), chunk, 0);
                context.decode_ordinary(i32(ids), i32(positions), i32(positions), i32(kv_rows), i32(slots),
                                        i32(slots), {1, options.max_context}, out_hidden, logits);
              }),
              dims.ordinary_decode)
        << b;
  }
  device.synchronize();
  rows.clear();
  pages.clear();
  reservation.release();
}

}  // namespace
}  // namespace drelix::models::qwen3_5
