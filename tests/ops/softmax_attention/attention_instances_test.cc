// The instance tables of the prompt and draft attention kernels: every plan
// the entries can make resolves to a compiled instance, and every compiled
// instance is reached by some plan.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "ops/softmax_attention/common/context_query_instances.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/prompt_instances.h"
#include "ops/softmax_attention/dense/context/context_attention.h"
#include "ops/softmax_attention/sliding_window/sliding_window_attention.h"

namespace ops {
namespace {

// The two directions are proved separately: the index assertion shows that each plan resolves, and
// the set size shows that no table entry is left out. Kinds 0 and 1 both look up family 0, so
// plans that agree in heads and form fall on one index, which the set counts once.
TEST(AttentionInstancesTest, EveryPromptPlanHasOneLauncherAndEveryLauncherIsReached) {
  std::set<int> reached;
  for (const std::uint8_t kind : {0, 1, 2, 3, 4}) {
    for (const int hq : {16, 24}) {
      for (const int form : {0, 1, 2}) {
        // Form 0 is neither flag, 1 is batch alone, 2 is both. Valid columns without batch are not
        // generated, because the planner drops them for an unbatched call.
        const bool batch = form != 0, valid = form == 2;
        std::uint8_t family = 0;
        std::int32_t plan_hq = 0;
        bool plan_batch = false, plan_valid = false;
        if (kind <= 1) {
          const detail::CausalPromptPlan p =
              detail::plan_causal_attention_prompt(hq, kind, 100, batch, valid);
          plan_hq = p.hq;
          plan_batch = p.batch_form;
          plan_valid = p.has_valid_columns;
        } else {
          const detail::CompressedPromptPlan p =
              detail::plan_causal_attention_prompt_compressed(hq, kind, 100, batch, valid);
          family = p.kind;
          plan_hq = p.hq;
          plan_batch = p.batch_form;
          plan_valid = p.has_valid_columns;
        }
        // The form is rebuilt from the plan's own flags, not from the loop variable, so the lookup
        // uses what the planner decided. With batch and valid columns both kept it gives 2.
        const auto plan_form = static_cast<std::uint8_t>(!plan_batch ? 0 : (plan_valid ? 2 : 1));
        const int index = detail::prompt_instance_index(family, plan_hq, plan_form);
        ASSERT_GE(index, 0) << int(kind) << " " << hq << " " << form;
        reached.insert(index);
      }
    }
  }
  EXPECT_EQ(reached.size(), std::size(detail::kPromptInstances));
}

TEST(AttentionInstancesTest, EveryDraftPlanHasItsKernelsAndEveryKernelIsReached) {
  std::set<int> reached;
  // The assertion returns from this lambda only, so after a failed lookup the loops go on and the
  // bad index is not inserted.
  auto reach = [&](std::uint8_t kernel, std::uint32_t t, std::uint32_t tile, std::int32_t variant) {
    const int index = detail::context_query_instance_index(kernel, static_cast<std::int32_t>(t),
                                                           static_cast<std::int32_t>(tile), variant);
    ASSERT_GE(index, 0) << int(kernel) << " T " << t << " tile " << tile << " variant " << variant;
    reached.insert(index);
  };
  for (std::uint32_t t = 1; t <= 16; ++t) {
    for (const std::uint32_t hi : {0u, 96u, 97u, 129u, 5000u, 65536u, 65537u, 200000u}) {
      for (std::uint32_t b = 1; b <= 8; ++b) {
        for (const int w : {2048, 4096}) {
          const SlidingWindowAttentionPlan p =
              plan_sliding_window_attention(w, static_cast<int>(t), b, {0, hi});
          // An unsplit plan is one launch of kernel 0, variant 1. A split plan uses variant 0 and
          // also needs the reduce kernel 1, chosen by its head count.
          reach(0, p.rows, p.kv_tile, p.split ? 0 : 1);
          if (p.split) reach(1, p.rows, p.kv_tile, static_cast<std::int32_t>(p.reduce_heads));
        }
      }
      // This plan takes neither a window nor a batch, so it sits outside those loops.
      const ContextAttentionPlan p = plan_context_attention(static_cast<int>(t), {0, hi});
      reach(2, p.rows, p.kv_tile, p.split ? 0 : 1);
      if (p.split) reach(3, p.rows, p.kv_tile, 0);
    }
  }
  EXPECT_EQ(reached.size(), std::size(detail::kContextQueryInstances));
}

}  // namespace
}  // namespace ops
