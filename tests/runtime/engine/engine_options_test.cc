/*
 * Checks that engine options are completed and rejected as callers rely on. One path normalizes a
 * copy of the options and compares the derived fields; the other expects a failure and compares
 * its exact text. The failure tests are tables: each row edits fresh options, so a row depends on
 * its own edit and on the defaults. Changing a default or the wording of a message can therefore
 * break rows here.
 */
#include "runtime/engine/engine_options.h"

#include <gtest/gtest.h>

#include <limits>

namespace drelix {
namespace {

// Only E and types derived from it are caught. Any other exception leaves the helper and fails the
// test through gtest, so the exception type is checked as well as the text.
template <typename E, typename F>
void expect_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(EngineOptions, ScoringEnginesAreReducedToOnePlainLane) {
  // Eight requests, vision, drafting and shared prefixes are all asked for, so the reduced values
  // below cannot come from the input.
  EngineOptions options;
  options.purpose = EnginePurpose::CausalScoring;
  options.max_concurrency = 8;
  options.max_context = 4096;
  options.vision = true;
  options.speculative_backend = 1;
  options.draft_tokens = 3;
  options.context_cache.max_shared_prefixes = 9;
  const EngineOptions out = normalize_engine_options(options);
  EXPECT_EQ(out.max_concurrency, 1u);
  EXPECT_EQ(out.max_pending_requests, 1u);
  EXPECT_FALSE(out.vision);
  EXPECT_FALSE(out.cuda_graph);
  EXPECT_EQ(out.speculative_backend, 0);
  EXPECT_EQ(out.draft_tokens, 0u);
  EXPECT_EQ(out.kv_capacity.mode, KvCapacityMode::Explicit);
  // Taken from max_context: the single lane gets KV room for one full context of 4096 tokens.
  EXPECT_EQ(out.kv_capacity.tokens, 4096u);
  EXPECT_FALSE(out.context_cache.enabled);
  // Stays at 1 with the cache off, since private continuations must cover every active request and
  // one can run.
  EXPECT_EQ(out.context_cache.max_private_continuations, 1u);
  EXPECT_EQ(out.context_cache.max_shared_prefixes, 0u);
  EXPECT_EQ(out.context_cache.host_kv_capacity_bytes, 0u);
}

TEST(EngineOptions, ContextCacheCapacitiesAreFilledOrChecked) {
  EngineOptions enabled;
  enabled.max_concurrency = 3;
  const EngineOptions filled = normalize_engine_options(enabled);
  // The capacities were left unset, so they are filled in: 3 concurrent requests give 3 Device
  // slots and 6 private continuations.
  EXPECT_EQ(filled.context_cache.device_state_slots, 3u);
  EXPECT_EQ(filled.context_cache.max_private_continuations, 6u);
  EXPECT_EQ(filled.context_cache.max_shared_prefixes, 4u);
  EXPECT_EQ(filled.context_cache.max_long_anchors_per_continuation, 2u);

  EngineOptions disabled;
  disabled.max_concurrency = 2;
  disabled.context_cache.enabled = false;
  // Equal to max_concurrency and with no shared prefix, the root-only shape a disabled cache
  // accepts.
  disabled.context_cache.max_private_continuations = 2;
  disabled.context_cache.max_shared_prefixes = 0;
  const EngineOptions root = normalize_engine_options(disabled);
  EXPECT_EQ(root.context_cache.device_state_slots, 0u);
  EXPECT_EQ(root.context_cache.host_state_slots, 0u);
  // The only change from the options accepted above, so the rejection must come from it.
  disabled.context_cache.max_shared_prefixes = 1;
  expect_error<std::invalid_argument>([&] { normalize_engine_options(disabled); },
                                      "disabled context cache accepts only root-only capacities");

  struct Case {
    std::function<void(EngineOptions&)> edit;
    const char* message;
    // True expects std::overflow_error, false std::invalid_argument. Neither derives from the
    // other, so a wrong flag fails the row.
    bool overflow;
  };
  // The largest count, where adding even 1 would wrap to 0 in 32 bits.
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {[](EngineOptions& o) { o.purpose = static_cast<EnginePurpose>(2); }, "Engine purpose is invalid",
       false},
      {[](EngineOptions& o) { o.max_concurrency = 9; }, "Engine max_concurrency must be in [1,8]", false},
      {[](EngineOptions& o) { o.max_concurrency = 0; }, "Engine max_concurrency must be in [1,8]", false},
      {[](EngineOptions& o) { o.context_cache.max_private_continuations = 0; },
       "context cache max_private_continuations must cover every active request", false},
      {[&](EngineOptions& o) { o.context_cache.device_state_slots = max; },
       "context cache Device state capacity exceeds uint32", true},
      {[&](EngineOptions& o) { o.context_cache.max_shared_prefixes = max; },
       "context cache address-space capacity exceeds uint32", true},
  };
  for (const Case& c : cases) {
    EngineOptions options;
    c.edit(options);
    // The exception type is a template argument, fixed at compile time, hence a branch and not a
    // value from the table.
    if (c.overflow) {
      expect_error<std::overflow_error>([&] { normalize_engine_options(options); }, c.message);
    } else {
      expect_error<std::invalid_argument>([&] { normalize_engine_options(options); }, c.message);
    }
  }
}

TEST(EngineOptions, ValidationReportsTheFirstFailure) {
  struct Case {
    std::function<void(EngineOptions&)> edit;
    // Empty when the options must be accepted.
    const char* message;
  };
  const Case cases[] = {
      {[](EngineOptions&) {}, ""},
      {[](EngineOptions& o) { o.artifact_path = "dir.v2/.drelix"; }, ""},
      {[](EngineOptions& o) {
         // Two faults at once: the path is reported, so it is checked before max_context.
         o.artifact_path.clear();
         o.max_context = 0;
       },
       "Engine artifact_path must not be empty"},
      {[](EngineOptions& o) { o.artifact_path = "model.DRELIX"; }, "Drelix accepts only .drelix artifacts"},
      {[](EngineOptions& o) { o.artifact_path = "model.drelix.part1"; },
       "Drelix accepts only .drelix artifacts"},
      {[](EngineOptions& o) { o.artifact_path = "models/.."; }, "Drelix accepts only .drelix artifacts"},
      {[](EngineOptions& o) { o.max_context = 0; }, "Engine max_context must be nonzero"},
      {[](EngineOptions& o) { o.kv_capacity.tokens = 0; }, "Engine explicit kv_capacity must be nonzero"},
      {[](EngineOptions& o) { o.kv_capacity.headroom_bytes = 1; },
       "Engine explicit kv_capacity must not carry automatic headroom"},
      {[](EngineOptions& o) { o.kv_capacity.mode = KvCapacityMode::Automatic; },
       "Engine automatic kv_capacity must not carry explicit tokens"},
      {[](EngineOptions& o) { o.kv_capacity.mode = static_cast<KvCapacityMode>(2); },
       "Engine kv_capacity mode is invalid"},
      {[](EngineOptions& o) { o.max_concurrency = 9; }, "Engine max_concurrency must be in [1,8]"},
      {[](EngineOptions& o) { o.pending_timeout_ms = 0; },
       "Engine pending request capacity and timeout must be nonzero"},
      {[](EngineOptions& o) {
         o.vision = true;
         o.media_live_bytes = 0;
       },
       "Engine media_live_bytes must be nonzero when Vision is enabled"},
      {[](EngineOptions& o) { o.media_preprocess_threads = 65; },
       "Engine media_preprocess_threads must be in [0,64]"},
  };
  for (const Case& c : cases) {
    EngineOptions options;
    // Makes the unedited options valid, as the first row confirms.
    options.artifact_path = "model.drelix";
    c.edit(options);
    // Stays empty if nothing is thrown, so one comparison serves accepted and rejected rows.
    std::string got;
    try {
      validate_engine_options(options);
    } catch (const std::invalid_argument& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.message);
  }
}

}  // namespace
}  // namespace drelix
