/*
 * Tests the checks that run before a program is planned, and the small arithmetic helpers behind
 * them. validate() calls validate_program_config and turns the result into an Outcome, so that
 * accepted and refused configurations can be compared in one table. Each case starts from a valid
 * model and options and changes just what it is about. Other tests probe the limits of page
 * counts, tensor dimensions and KV storage geometries, where a calculation in too few bits would
 * give a wrong answer.
 */
#include "models/qwen3_5/program/program_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "planner_configs.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::loaded_for;
using testing::valid_options;

// Keeps the exception type apart from the message, so a refusal with the right text but the wrong
// type still fails.
enum class Thrown { kNone, kInvalid, kOverflow };

struct Outcome {
  Thrown kind = Thrown::kNone;
  std::string message;
};

// Without an explicit loaded argument the load options are derived from the same options, so the
// component check passes and the condition under test is reached. The default cc of 120 is the
// accepted device. Exceptions of other types are not caught and fail the test.
Outcome validate(const ModelConfig& model, const EngineOptions& options, std::int32_t cc = 120,
                 std::optional<LoadOptions> loaded = std::nullopt) {
  try {
    validate_program_config(model, loaded.value_or(loaded_for(options)), cc, options);
  } catch (const std::invalid_argument& e) {
    return {Thrown::kInvalid, e.what()};
  } catch (const std::overflow_error& e) {
    return {Thrown::kOverflow, e.what()};
  }
  // Nothing was thrown: kind kNone and an empty message, which is what the accepted cases expect.
  return {};
}

struct ValidationCase {
  const char* name;
  std::function<void(ModelConfig&, EngineOptions&)> change;
  Thrown kind;
  const char* message;
};

TEST(ProgramConfigTest, RefusesEachConditionWithItsMessage) {
  const char* const capacity_range =
      "kv_capacity is outside the usable range for max_context and max_concurrency";
  const char* const masked = "selected masked draft backend is not supported by this target";
  // Many cases come in pairs on either side of a limit, such as chunks of 128 and 192 or MTP
  // windows of 5 and 6. The messages also fix which check reports first when a change breaks more
  // than one.
  const ValidationCase cases[] = {
      {"valid", [](ModelConfig&, EngineOptions&) {}, Thrown::kNone, ""},
      {"no attention block", [](ModelConfig& m, EngineOptions&) { m.text.attention.reset(); },
       Thrown::kInvalid, "Qwen3.5 Program requires at least one full-attention layer"},
      {"no full layer",
       [](ModelConfig& m, EngineOptions&) {
         // Only the list is replaced, so full_attention_layers still says 1. The refusal has to
         // come from the layer kinds themselves, not from that count.
         m.text.layer_types = {1, 1};
       },
       Thrown::kInvalid, "Qwen3.5 Program requires at least one full-attention layer"},
      {"draft positions",
       [](ModelConfig& m, EngineOptions& o) {
         // 8193 is one above the draft's 8192 positions yet within the text model's 32768. The
         // capacity is raised too, so that it doesn't fall below max_context. The limit applies
         // although this case selects no speculative backend.
         m.draft = testing::masked_draft(false);
         o.max_context = 8193;
         o.kv_capacity.tokens = 8193;
       },
       Thrown::kInvalid, "max_context exceeds the selected draft position capacity"},
      {"context zero", [](ModelConfig&, EngineOptions& o) { o.max_context = 0; }, Thrown::kInvalid,
       "max_context exceeds the configured position capacity"},
      {"context above positions", [](ModelConfig&, EngineOptions& o) { o.max_context = 32769; },
       Thrown::kInvalid, "max_context exceeds the configured position capacity"},
      {"chunk 128", [](ModelConfig&, EngineOptions& o) { o.prefill_chunk = 128; }, Thrown::kNone, ""},
      {"chunk 192", [](ModelConfig&, EngineOptions& o) { o.prefill_chunk = 192; }, Thrown::kInvalid,
       "prefill_chunk must be a nonzero multiple of 128"},
      {"chunk 0", [](ModelConfig&, EngineOptions& o) { o.prefill_chunk = 0; }, Thrown::kInvalid,
       "prefill_chunk must be a nonzero multiple of 128"},
      {"lanes 0", [](ModelConfig&, EngineOptions& o) { o.max_concurrency = 0; }, Thrown::kInvalid,
       "max_concurrency must be in [1,8]"},
      {"lanes 9", [](ModelConfig&, EngineOptions& o) { o.max_concurrency = 9; }, Thrown::kInvalid,
       "max_concurrency must be in [1,8]"},
      {"64 tokens, 8 lanes, 1 page",
       [](ModelConfig&, EngineOptions& o) {
         // One lane needs only 1 page for 64 tokens, but 8 lanes need at least one page each, so a
         // capacity of 1 page is refused.
         o.max_context = 64;
         o.max_concurrency = 8;
         o.kv_capacity.tokens = 64;
       },
       Thrown::kInvalid, capacity_range},
      {"64 tokens, 8 lanes, 8 pages",
       [](ModelConfig&, EngineOptions& o) {
         o.max_context = 64;
         o.max_concurrency = 8;
         // 512 / 64 = 8 pages, one for each lane: both the least and the most this configuration
         // accepts.
         o.kv_capacity.tokens = 512;
       },
       Thrown::kNone, ""},
      {"65 tokens, 2 pages",
       [](ModelConfig&, EngineOptions& o) {
         // 65 tokens round up to 2 pages for context and capacity alike, so a capacity that isn't
         // a multiple of 64 is accepted.
         o.max_context = 65;
         o.kv_capacity.tokens = 65;
       },
       Thrown::kNone, ""},
      {"65 tokens, capacity 64",
       [](ModelConfig&, EngineOptions& o) {
         // Falls short by a single token, and gets the message about max_context rather than the
         // one about the range.
         o.max_context = 65;
         o.kv_capacity.tokens = 64;
       },
       Thrown::kInvalid, "kv_capacity must be at least max_context"},
      {"capacity above lanes x P", [](ModelConfig&, EngineOptions& o) { o.kv_capacity.tokens = 4097; },
       Thrown::kInvalid, capacity_range},
      {"automatic skips the range",
       [](ModelConfig&, EngineOptions& o) {
         // A capacity of 1 token would be refused in Explicit mode, being below max_context.
         // Automatic mode doesn't hold it to that limit.
         o.kv_capacity = {KvCapacityMode::Automatic, 1, 0};
       },
       Thrown::kNone, ""},
      {"unknown policy",
       [](ModelConfig&, EngineOptions& o) { o.kv_capacity.mode = static_cast<KvCapacityMode>(2); },
       Thrown::kInvalid, "unknown kv_capacity policy"},
      {"disabled with draft tokens", [](ModelConfig&, EngineOptions& o) { o.draft_tokens = 1; },
       Thrown::kInvalid, "disabled speculative decoding requires draft_tokens=0 and the full proposal head"},
      {"disabled with optimised head", [](ModelConfig&, EngineOptions& o) { o.lm_head_draft = true; },
       Thrown::kInvalid, "disabled speculative decoding requires draft_tokens=0 and the full proposal head"},
      {"mtp 5", [](ModelConfig&, EngineOptions& o) { o.speculative_backend = 1, o.draft_tokens = 5; },
       Thrown::kNone, ""},
      {"mtp 6", [](ModelConfig&, EngineOptions& o) { o.speculative_backend = 1, o.draft_tokens = 6; },
       Thrown::kInvalid, "MTP draft window must be in [1,5]"},
      {"mtp 0", [](ModelConfig&, EngineOptions& o) { o.speculative_backend = 1, o.draft_tokens = 0; },
       Thrown::kInvalid, "MTP draft window must be in [1,5]"},
      {"dflash 15",
       [](ModelConfig& m, EngineOptions& o) {
         m.draft = testing::masked_draft(false);
         // 15 is the largest masked window; the next case goes one above it.
         o.speculative_backend = 2, o.draft_tokens = 15;
       },
       Thrown::kNone, ""},
      {"dflash 16",
       [](ModelConfig& m, EngineOptions& o) {
         m.draft = testing::masked_draft(false);
         o.speculative_backend = 2, o.draft_tokens = 16;
       },
       Thrown::kInvalid, "masked draft window must be in [1,15]"},
      {"dflash without draft",
       [](ModelConfig&, EngineOptions& o) { o.speculative_backend = 2, o.draft_tokens = 3; },
       Thrown::kInvalid, masked},
      {"dflash2 against dflash draft",
       [](ModelConfig& m, EngineOptions& o) {
         // This draft has no dflash2 block, so backend 3 can't use it. The window of 3 is valid,
         // which leaves the mismatch as the only reason to refuse.
         m.draft = testing::masked_draft(false);
         o.speculative_backend = 3, o.draft_tokens = 3;
       },
       Thrown::kInvalid, masked},
      {"dflash against dflash2 draft",
       [](ModelConfig& m, EngineOptions& o) {
         m.draft = testing::masked_draft(true);
         o.speculative_backend = 2, o.draft_tokens = 3;
       },
       Thrown::kInvalid, masked},
      {"dflash2 with its draft",
       [](ModelConfig& m, EngineOptions& o) {
         m.draft = testing::masked_draft(true);
         o.speculative_backend = 3, o.draft_tokens = 1;
       },
       Thrown::kNone, ""},
  };
  for (const ValidationCase& c : cases) {
    // Model and options are built afresh for every case, so no change carries over to the next
    // one.
    ModelConfig model = testing::tiny_model();
    EngineOptions options = valid_options();
    c.change(model, options);
    const Outcome outcome = validate(model, options);
    EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.message;
    EXPECT_EQ(outcome.message, c.message) << c.name;
  }
}

TEST(ProgramConfigTest, MismatchedComponentsAndDevicesAreRefused) {
  const ModelConfig model = testing::tiny_model();
  const EngineOptions options = valid_options();
  const char* const mismatch = "loaded components do not match the requested execution options";
  // Each entry sets one field only, so every component is shown to be compared on its own.
  for (const LoadOptions loaded :
       {LoadOptions{1, 0, 0, 0}, LoadOptions{0, 1, 0, 0}, LoadOptions{0, 0, 1, 0}, LoadOptions{0, 0, 0, 1}}) {
    EXPECT_EQ(validate(model, options, 120, loaded).message, mismatch);
  }
  // 121 is refused as well as 89, so the capability must be exactly 120 and is not a minimum.
  for (const std::int32_t cc : {89, 121, 0}) {
    EXPECT_EQ(validate(model, options, cc).message,
              "Qwen3.5 family runtime requires compute capability 12.0");
  }
  // The real geometry with eight lanes over its whole position range fits.
  EngineOptions real = options;
  // 262144 tokens are 4096 pages, the whole context of one lane. Eight lanes may share that: the
  // capacity need not cover the full context of every lane at once.
  real.max_context = 262144;
  real.max_concurrency = 8;
  real.kv_capacity = {KvCapacityMode::Explicit, 262144, 0};
  EXPECT_EQ(validate(testing::real_geometry_model(), real).kind, Thrown::kNone);
}

TEST(ProgramConfigTest, MaximumPageCountOverflowIsCheckedIn64Bits) {
  ModelConfig model = testing::tiny_model();
  // Raised together with max_context, so that the position check passes and the page arithmetic is
  // reached.
  model.text.max_position_embeddings = 0xFFFFFFFFu;
  EngineOptions options = valid_options();
  options.max_context = 0xFFFFFFFFu;  // 2^26 pages per lane
  options.kv_capacity = {KvCapacityMode::Automatic, 0, 0};
  // 64 lanes x 2^26 pages is 2^32, which would wrap to 0 in 32 bits. The lane limit must be what
  // is reported.
  options.max_concurrency = 64;
  EXPECT_EQ(validate(model, options).message, "max_concurrency must be in [1,8]");
  options.max_concurrency = 8;  // 2^29 pages: fits
  EXPECT_EQ(validate(model, options).kind, Thrown::kNone);
  // Rounding up by adding 63 first would wrap in 32 bits and give 0 pages here.
  EXPECT_EQ(kv_pages_for_tokens(0xFFFFFFFFu), 1u << 26);
}

TEST(ProgramConfigTest, PageCountsAndTensorDimensions) {
  // A page holds 64 tokens and a started page counts in full, hence 64 gives 1 and 65 gives 2.
  const std::pair<std::uint32_t, std::uint32_t> pages[] = {{1, 1}, {64, 1}, {65, 2}, {128, 2}, {4096, 64}};
  for (const auto& [tokens, expected] : pages) EXPECT_EQ(kv_pages_for_tokens(tokens), expected) << tokens;
  EXPECT_THROW(
      {
        try {
          kv_pages_for_tokens(0);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Paged KV capacity must be positive");
          // EXPECT_THROW checks the type and the inner handler the text, so the exception must be
          // passed on or the outer check would see none.
          throw;
        }
      },
      std::invalid_argument);

  EXPECT_EQ(checked_tensor_dim(0x7FFFFFFFu), 0x7FFFFFFF);
  // The first value past the int32 maximum, and the largest 64-bit one, which would turn into -1
  // if it were narrowed before the check.
  for (const std::uint64_t bad : {std::uint64_t{1} << 31, ~std::uint64_t{0}}) {
    try {
      checked_tensor_dim(bad);
      // Reached only if the call returns, which would mean the value was accepted.
      ADD_FAILURE() << bad;
    } catch (const std::overflow_error& e) {
      EXPECT_STREQ(e.what(), "model dimension exceeds the Tensor integer domain");
    }
  }
  // 65536 x 32767 is 2147418112, just within int32. One more unit in the second factor makes
  // exactly 2^31, which must throw.
  EXPECT_EQ(checked_tensor_product(65536, 32767), 65536 * 32767);
  EXPECT_THROW(checked_tensor_product(65536, 32768), std::overflow_error);
  // The product 2^80 wraps to 0 in 64 bits, so a range check on the finished product alone would
  // let it through.
  EXPECT_THROW(checked_tensor_product(std::uint64_t{1} << 40, std::uint64_t{1} << 40), std::overflow_error);

  const std::int32_t kinds[] = {0, 1, 1, 0, 1};
  EXPECT_EQ(count_layers_of_kind_one(kinds), 3u);
}

TEST(ProgramConfigTest, PagedKvStorageGeometries) {
  struct Row {
    std::uint8_t kv_dtype;
    PagedKvPlaneStorage key, value;
  };
  // Key and value use the same storage except in the last row, which pairs the keys of kv_dtype 2
  // with the values of kv_dtype 3.
  const Row rows[] = {
      {0, {DType::BF16, 256, DType::U8, 0}, {DType::FP16, 256, DType::U8, 0}},
      {1, {DType::I8, 256, DType::FP16, 4}, {DType::I8, 256, DType::FP16, 4}},
      {2, {DType::FP8, 256, DType::FP16, 1}, {DType::FP8, 256, DType::FP16, 1}},
      {3, {DType::U8, 128, DType::U8, 16}, {DType::U8, 128, DType::U8, 16}},
      {4, {DType::FP8, 256, DType::FP16, 1}, {DType::U8, 128, DType::U8, 16}},
  };
  for (const Row& row : rows) {
    const PagedKvStorageGeometry g = resolve_paged_kv_geometry(row.kv_dtype, 256);
    EXPECT_EQ(g, (PagedKvStorageGeometry{row.kv_dtype, 256, row.key, row.value})) << int{row.kv_dtype};
  }
  // For kv_dtype 0 the values per row follow the head dimension, so a 128-wide head is accepted
  // here, while kv_dtype 2 refuses that width below.
  const PagedKvStorageGeometry bf16 = resolve_paged_kv_geometry(0, 128);
  EXPECT_EQ(bf16.key.values_per_row, 128u);
  EXPECT_EQ(bf16.value.values_per_row, 128u);

  struct Bad {
    std::uint8_t kv_dtype;
    std::int32_t head_dim;
    const char* message;
  };
  // The last row is wrong in both fields and expects the head dimension message, so that check
  // must come before the one on the storage kind.
  const Bad bad[] = {{2, 128, "unsupported paged KV-cache storage geometry"},
                     {5, 256, "unsupported paged KV-cache storage geometry"},
                     {0, 0, "KV-cache head dimension must be positive"},
                     {3, 0, "KV-cache head dimension must be positive"},
                     {9, -1, "KV-cache head dimension must be positive"}};
  for (const Bad& b : bad) {
    try {
      resolve_paged_kv_geometry(b.kv_dtype, b.head_dim);
      ADD_FAILURE() << int{b.kv_dtype} << " " << b.head_dim;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
