// The vision encoder's workspace plan, request reservation and output binding.
#include "models/qwen3_5/execution/vision_workspace_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include "support/error_message.h"

namespace drelix::models::qwen3_5::execution {
namespace {

// Sets only type and shape and leaves the storage unset, which is enough for planning. `rows` is
// the output width and `k` the input width: fc1 maps 64 to 128.
NativeProjectionWeight bf16(std::int32_t rows, std::int32_t k) {
  NativeProjectionWeight w;
  w.weight.qtype = QType::BF16;
  w.weight.rows = rows;
  w.weight.k = k;
  return w;
}

// A small encoder whose shapes agree with each other: qkv yields 3 * 64 = 192 values per patch,
// and the merger takes 2 * 2 patches of 64, so 256 values per token, down to 96.
struct Model {
  VisionConfig config;
  VisionWeights weights;
  Model() {
    config.hidden_size = 64;
    config.intermediate_size = 128;
    config.num_heads = 2;
    config.patch_size = 2;
    config.temporal_patch_size = 2;
    config.spatial_merge_size = 2;
    weights.patch_embedding = bf16(64, 24);
    for (int i = 0; i < 2; ++i) {
      VisionLayerWeights layer;
      layer.qkv = bf16(192, 64);
      layer.output = bf16(64, 64);
      layer.fc1 = bf16(128, 64);
      layer.fc2 = bf16(64, 128);
      weights.layers.push_back(layer);
    }
    weights.merger_fc1 = bf16(256, 256);
    weights.merger_fc2 = bf16(96, 256);
  }
};

using test_errors::message_of;

// Four patches make one token here. 2^31 tokens keep that ratio but are one more than int32 holds,
// and 2^63 - 1 tokens overflow when multiplied by 4, which has to be noticed before the ratio is
// compared.
TEST(VisionWorkspacePlan, PatchesMustBeTheMergedTokensTimesTheMergeArea) {
  const Model m;
  const char* ratio = "Vision workspace requires the configured positive patch/token ratio";
  EXPECT_EQ(message_of([&] { plan_vision_workspace(m.config, m.weights, 5, 1, 0); }), ratio);
  EXPECT_EQ(message_of([&] { plan_vision_workspace(m.config, m.weights, 0, 0, 0); }), ratio);
  EXPECT_EQ(message_of([&] { plan_vision_workspace(m.config, m.weights, 8, 1, 0); }), ratio);
  EXPECT_EQ(message_of([&] { plan_vision_workspace(m.config, m.weights, 4ull << 31, 1ull << 31, 0); }),
            "Vision request dimensions exceed int32");
  EXPECT_EQ(message_of([&] { plan_vision_workspace(m.config, m.weights, 4, ~0ull / 2, 0); }),
            "Vision patch/token relation overflows size_t");
  EXPECT_NO_THROW(plan_vision_workspace(m.config, m.weights, 4, 1, 0));
}

// Equal offsets mean that two regions use the same bytes at different times. The merger's hidden
// tensor fits over the residual because 256 * 10 and 64 * 40 are both 2560 elements.
TEST(VisionWorkspacePlan, PhasesShareBytesAndAliasesStartAtTheirHosts) {
  const Model m;
  const VisionWorkspacePlan plan = plan_vision_workspace(m.config, m.weights, 40, 10, 0);
  EXPECT_EQ(plan.attention_projection_output.offset, plan.qkv.offset);
  EXPECT_EQ(plan.merger_hidden.offset, plan.residual.offset);
  EXPECT_EQ(plan.merger_hidden.ne[0], 256);
  EXPECT_EQ(plan.merger_hidden.ne[1], 10);
  // Sibling scopes reuse the bytes after the position ids.
  EXPECT_EQ(plan.patches.offset, plan.position_indices.offset);
  EXPECT_EQ(plan.patches.offset, plan.qkv.offset);
  EXPECT_EQ(plan.qkv.offset, plan.mlp_up.offset);
  // The merger phase starts even lower than the encoder's inner scopes, over the position ids
  // themselves.
  EXPECT_EQ(plan.merger_norm.offset, plan.position_ids.offset);
  // BF16 layers need no linear workspace and still get one-byte scratch.
  for (const LayoutRegion& r :
       {plan.patch_scratch, plan.qkv_scratch, plan.attention_output_scratch, plan.mlp_up_scratch,
        plan.mlp_down_scratch, plan.merger_first_scratch, plan.merger_second_scratch}) {
    EXPECT_EQ(r.bytes, 1u);
    EXPECT_EQ(r.offset % 256, 0u);
  }
  EXPECT_EQ(plan.handoff.bytes, 96u * 10 * 2);
  // The encoder and merger phases overlay each other, so the total is the larger of the two and
  // not their sum.
  EXPECT_EQ(plan.total_bytes, std::max(plan.encoder_bytes, plan.merger_bytes));
  // A BF16 [3, 2] tensor needs 12 bytes and the region has 10. The name passed in becomes part of
  // the message.
  EXPECT_EQ(message_of([] {
              alias_vision_tensor(LayoutRegion{0, 10, 256}, DType::BF16, {3, 2}, "merger hidden");
            }),
            "Vision merger hidden does not fit its aliased storage");
}

// The handoff must clear both the prefix and the merger's hidden tensor, which takes 256 * 64 * 2
// = 32768 bytes. Prefixes 1 and 1000 lie below that size, while 70000 exceeds it and pushes the
// 256-aligned offset to at least 70144.
TEST(VisionWorkspacePlan, TheHandoffLiesBehindThePrefixAndTheMergerHidden) {
  const Model m;
  for (const std::uint64_t prefix : {1ull, 1000ull, 70000ull}) {
    const VisionRequestWorkspace w = plan_vision_request_workspace(m.config, m.weights, 64, prefix);
    EXPECT_EQ(w.handoff_offset % 256, 0u);
    EXPECT_GE(w.handoff_offset, prefix);
    EXPECT_GE(w.handoff_offset, 256u * 64 * 2);  // merger hidden [256, 64]
    // Rounded up to a multiple of 256; 96 * 64 * 2 = 12288 is one already.
    EXPECT_EQ(w.handoff_bytes, (96u * 64 * 2 + 255) / 256 * 256);
    EXPECT_EQ(w.plan_bytes, vision_workspace_bytes(m.config, m.weights, 256, 64, w));
    // The handoff can end before or after the plan does, so the total covers whichever reaches
    // further.
    EXPECT_EQ(w.total_bytes, std::max(w.plan_bytes, w.handoff_offset + w.handoff_bytes));
  }
  EXPECT_EQ(message_of([&] { plan_vision_request_workspace(m.config, m.weights, 0, 1); }),
            "Vision workspace extents must be positive");
  EXPECT_EQ(message_of([&] { plan_vision_request_workspace(m.config, m.weights, 1, 0); }),
            "Vision workspace extents must be positive");
  // 2^31 is the first token count that no longer fits int32.
  EXPECT_EQ(message_of([&] { plan_vision_request_workspace(m.config, m.weights, 1u << 31, 1); }),
            "Vision merger hidden extent must fit positive int32");
  EXPECT_EQ(message_of([] { vision_output_handoff_bytes(8, 0); }),
            "Vision output handoff extent must fit positive int32");
}

// Binding only computes addresses, so the span can use a made-up one that is never read. The
// request is planned for 16 tokens: fewer may be bound, but not 17 or none.
TEST(VisionWorkspacePlan, OutputBindingStaysInsideTheHandoff) {
  const Model m;
  const VisionRequestWorkspace w = plan_vision_request_workspace(m.config, m.weights, 16, 5000);
  const DeviceSpan span{0x100000, w.total_bytes};
  const Tensor out = bind_vision_output(span, w, 16);
  EXPECT_EQ(out.data, span.address + w.handoff_offset);
  EXPECT_EQ(out.ne[0], 96);
  EXPECT_EQ(out.ne[1], 16);
  EXPECT_EQ(bind_vision_output(span, w, 1).ne[1], 1);
  const char* plan = "Vision output binding exceeds its workspace plan";
  EXPECT_EQ(message_of([&] { bind_vision_output(span, w, 17); }), plan);
  EXPECT_EQ(message_of([&] { bind_vision_output(span, w, 0); }), plan);
  // The span must hold the whole planned workspace, even though 4 tokens need only 96 * 4 * 2 =
  // 768 bytes of it.
  EXPECT_EQ(message_of([&] { bind_vision_output(DeviceSpan{span.address, span.bytes - 1}, w, 4); }), plan);
  EXPECT_EQ(message_of([&] { bind_vision_output(DeviceSpan{0, span.bytes}, w, 4); }), plan);
  VisionRequestWorkspace small = w;
  // 16 tokens need 3072 bytes, so this region is too small although the token count is within the
  // plan; hence the different message.
  small.handoff_bytes = 256;
  EXPECT_EQ(message_of([&] { bind_vision_output(span, small, 16); }),
            "Vision output binding exceeds its handoff region");
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution
