/*
 * Checks how parse_model_config turns the JSON configs of an artifact directory into a
 * ModelConfig, and the exact text of its refusals. A Fixture starts with a valid config for each
 * component, a test edits one of them, and directory() assembles the result in memory without any
 * artifact file. The LoadOptions decide which components besides the text are parsed. failure()
 * reduces the outcome to a string and puts back the process-wide shape admission it changed. Tests
 * with huge rotary widths run in a child process with limited address space.
 */
#include "models/qwen3_5/loading/model_config.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "artifact/artifact_error.h"
#include "artifact/directory.h"
#include "core/shape_admission.h"

namespace drelix::models::qwen3_5 {
namespace {

using nlohmann::json;

// The numbers depend on each other. head_dim 256 times the factor 0.25 gives a rotary width of 64,
// thus 32 pairs, and the sections 11 + 11 + 10 must add up to 32. layer_types needs one entry per
// hidden layer, so changing one value usually means changing another.
json text_config() {
  return json::parse(R"({
    "architectures": ["Qwen3_5ForCausalLM"], "model_type": "qwen3_5_text",
    "hidden_size": 256, "vocab_size": 512, "num_hidden_layers": 4, "max_position_embeddings": 4096,
    "tie_word_embeddings": false, "rms_norm_eps": 1e-6,
    "layer_types": ["linear_attention", "linear_attention", "linear_attention", "full_attention"],
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 256,
    "rope_parameters": {"rope_theta": 10000000, "partial_rotary_factor": 0.25, "mrope_section": [11, 11, 10]},
    "linear_num_key_heads": 2, "linear_key_head_dim": 64, "linear_num_value_heads": 4,
    "linear_value_head_dim": 64, "linear_conv_kernel_dim": 4, "intermediate_size": 512})");
}

// 2304 position embeddings form a 48 by 48 grid; a count that is not a square is refused. Each of
// the 4 heads is 288 / 4 = 72 wide.
json vision_config() {
  return json::parse(
      R"({"model_type": "qwen3_5_vision", "depth": 2, "hidden_size": 288, "intermediate_size": 64,
    "num_heads": 4, "patch_size": 16, "temporal_patch_size": 2, "spatial_merge_size": 2,
    "num_position_embeddings": 2304})");
}

// Valid only next to text_config: target layers 1 and 3 lie below its 4 layers, and mask token 511
// is the last of its 512 embedding rows. No hidden_size is given, since the parser refuses that
// member in a draft config.
json draft_config(bool dflash2) {
  // The JSON library reads a braced list of pairs that start with a string as an object and other
  // lists as arrays, so {1, 3} becomes an array here.
  json flash = {{"target_layer_ids", {1, 3}}, {"mask_token_id", 511}};
  if (dflash2) {
    // The group size must divide the hidden width: 256 / 16 = 16 groups.
    flash.update(
        {{"conv_kernel_size", 2}, {"conv_group_size", 16}, {"selector_rank", 256}, {"selector_top_k", 16}});
  }
  return {{"architectures", {dflash2 ? "DFlash2DraftModel" : "DFlashDraftModel"}},
          {"model_type", "qwen3"},
          {"intermediate_size", 128},
          {"num_attention_heads", 4},
          {"num_key_value_heads", 2},
          {"head_dim", 64},
          {"num_hidden_layers", 2},
          {"max_position_embeddings", 2048},
          {"rms_norm_eps", 1e-6},
          {"rope_parameters", {{"rope_theta", 1000000}}},
          {"layer_types", {"sliding_attention", "full_attention"}},
          {"sliding_window", 64},
          {"dflash_config", flash}};
}

// Each instance owns its configs, so an edit made in one case does not reach another.
struct Fixture {
  json text = text_config();
  json vision = vision_config();
  json mtp = {{"architectures", {"Qwen3_5MTP"}}};
  json dflash = draft_config(false);
  json dflash2 = draft_config(true);

  // Copies the configs as they are at the time of the call; later edits to the fixture do not show
  // in a directory already built.
  artifact::Directory directory() const {
    artifact::Directory d;
    d.components["text"].config = text;
    // The first element spells out std::pair because the element type cannot be deduced from the
    // bare braced pairs after it.
    for (const auto& [id, config] :
         {std::pair{"vision", vision}, {"mtp", mtp}, {"dflash", dflash}, {"dflash2", dflash2}}) {
      d.components[id].config = config;
      d.components[id].target = "text";
    }
    return d;
  }
};

// Answers as the backend would with the given admission, restoring the
// default afterwards.
std::string failure(const Fixture& f, LoadOptions options,
                    ShapeAdmission admission = ShapeAdmission::Structural) {
  // The admission is global state. The guard below resets it on every way out, including
  // exceptions this function does not catch, and sets Structural rather than whatever was in force
  // before.
  set_kernel_shape_admission(admission);
  struct Restore {
    ~Restore() { set_kernel_shape_admission(ShapeAdmission::Structural); }
  } restore;
  try {
    // Only acceptance or refusal matters here, so the parsed config is dropped.
    parse_model_config(f.directory(), options);
  } catch (const artifact::ArtifactError& error) {
    return error.what();
  }
  return "<accepted>";
}

TEST(ModelConfig, ReadsTheTinyTextBackbone) {
  const ModelConfig c = parse_model_config(Fixture().directory(), LoadOptions{});
  EXPECT_EQ(c.text.variant, ModelVariant::kDense);
  // Linear attention is coded 1 and full attention 0.
  EXPECT_EQ(c.text.layer_types, (std::vector<std::int32_t>{1, 1, 1, 0}));
  // Counts within each kind, not over all layers: the third linear layer gets 2, and the full
  // attention layer that follows starts again at 0.
  EXPECT_EQ(c.text.layer_kind_index, (std::vector<std::int32_t>{0, 1, 2, 0}));
  EXPECT_EQ(c.text.full_attention_layers, 1);
  EXPECT_EQ(c.text.linear_attention_layers, 3);
  ASSERT_TRUE(c.text.rope.has_value());
  EXPECT_EQ(c.text.rope->rotary_dim, 64u);
  ASSERT_EQ(c.text.rope->axis_table.size(), 32u);
  // Pair j belongs to axis j mod 3. Over 32 pairs that gives the axes 11, 11 and 10 entries, which
  // are the configured sections.
  for (std::size_t j = 0; j < 32; ++j) EXPECT_EQ(c.text.rope->axis_table[j], j % 3) << j;
  EXPECT_EQ(c.text.rms_norm_eps, 1e-6f);
  // Query and key each take 2 heads of 64 and value takes 4 heads of 64: 256 + 256 = 512 channels.
  EXPECT_EQ(c.text.gdn->conv_channels(), 2u * 2 * 64 + 4 * 64);
  EXPECT_EQ(std::get<DenseFfn>(c.text.ffn).intermediate_size, 512u);
  // The directory holds all the heads, yet none is parsed unless the options ask for it.
  EXPECT_FALSE(c.vision || c.mtp || c.draft);
  EXPECT_EQ(architecture_name(c.text.variant), "Qwen3_5ForCausalLM");
}

TEST(ModelConfig, ReadsTheSelectedHeads) {
  const Fixture f;
  // The fields are purpose, vision, speculative backend and proposal head, in that order. Backend
  // 1 selects MTP, 2 DFlash and 3 DFlash2.
  const ModelConfig v = parse_model_config(f.directory(), LoadOptions{0, 1, 1, 0});
  ASSERT_TRUE(v.vision.has_value());
  EXPECT_EQ(v.vision->position_grid_side, 48u);
  EXPECT_EQ(v.vision->patch_width(), 3u * 2 * 16 * 16);
  // The merger joins 2 by 2 patches, so its width is 4 * 288 = 1152.
  EXPECT_EQ(v.vision->merger_width(), 4u * 288);
  EXPECT_TRUE(v.mtp);
  const ModelConfig d = parse_model_config(f.directory(), LoadOptions{0, 0, 3, 1});
  ASSERT_TRUE(d.draft && d.draft->dflash2);
  // In a draft, 1 stands for sliding attention and 0 for full attention.
  EXPECT_EQ(d.draft->layer_types, (std::vector<std::int32_t>{1, 0}));
  EXPECT_EQ(d.draft->sliding_window, 64u);
  EXPECT_EQ(d.draft->target_layer_ids, (std::vector<std::int32_t>{1, 3}));
}

TEST(ModelConfig, LoadOptionsPackPurposeInTheLowestByte) {
  // Read from the lowest byte upwards, 0x01030100 gives 00 for purpose, 01 for vision, 03 for the
  // backend and 01 for the proposal head.
  const LoadOptions options = LoadOptions::unpack(0x01030100u);
  EXPECT_EQ(options.purpose, 0);
  EXPECT_EQ(options.vision, 1);
  EXPECT_EQ(options.speculative_backend, 3);
  EXPECT_EQ(options.proposal_head, 1);
  EXPECT_EQ(options.packed(), 0x01030100u);
}

TEST(ModelConfig, LinearOnlyBackboneNeedsNoAttentionUnlessMtp) {
  Fixture f;
  f.text["layer_types"] = {"linear_attention", "linear_attention", "linear_attention", "linear_attention"};
  // These keys can go only because no full attention layer is left to need them.
  for (const char* key : {"num_attention_heads", "num_key_value_heads", "head_dim", "rope_parameters"}) {
    f.text.erase(key);
  }
  const ModelConfig c = parse_model_config(f.directory(), LoadOptions{});
  EXPECT_FALSE(c.text.attention || c.text.rope);
  // rfind with position 0 tests for a prefix, so the rest of the JSON library's wording is not
  // pinned. MTP still looks up an attention key on this backbone, and the failed lookup surfaces
  // as an ArtifactError.
  EXPECT_EQ(failure(f, LoadOptions{0, 0, 1, 0}).rfind("Qwen3.5 config: [json.exception.out_of_range.403]", 0),
            0u);
}

// One refusal: the edit is applied to a fresh Fixture, and the options must select the component
// it touches, or the fault would not be parsed. The name appears only in failure output.
struct Case {
  const char* name;
  std::function<void(Fixture&)> mutate;
  LoadOptions options;
  std::string message;  // without the "Qwen3.5 config: " prefix
};

TEST(ModelConfig, RefusalsCarryTheConfigPrefix) {
  const LoadOptions text{};
  const LoadOptions vision{0, 1, 0, 0};
  const LoadOptions mtp{0, 0, 1, 0};
  const LoadOptions dflash{0, 0, 2, 0};
  const LoadOptions dflash2{0, 0, 3, 0};
  const auto none = [](Fixture&) {};
  // Rows aim at one rule each, so the other values stay valid. 1 << 32 is the first value beyond
  // u32. 1e-50 is positive as a double but becomes zero in FP32, and 1e39 becomes infinite. A
  // head_dim of 20 times 0.25 gives a rotary width of 5, which is odd. A vision width of 280
  // divides evenly by 4 heads and is still refused, so divisibility is not the whole rule there.
  // Mask token 512 is one past the last row.
  const std::vector<Case> cases = {
      {"scoring with mtp", none, {1, 0, 1, 0}, "CausalScoring loads the Text backbone only"},
      {"purpose", none, {2, 0, 0, 0}, "unknown loading purpose"},
      {"backend", none, {0, 0, 4, 0}, "unknown speculative backend"},
      {"proposal", none, {0, 0, 0, 2}, "unknown proposal head selection"},
      {"missing layers", [](Fixture& f) { f.text.erase("layer_types"); }, text,
       "text config: missing layer_types"},
      {"unknown member", [](Fixture& f) { f.text["bias"] = true; }, text, "text config: unknown member bias"},
      {"pair", [](Fixture& f) { f.text["model_type"] = "qwen3_5_moe_text"; }, text,
       "unsupported architecture/config pair Qwen3_5ForCausalLM/qwen3_5_moe_text"},
      {"two architectures", [](Fixture& f) { f.text["architectures"].push_back("X"); }, text,
       "architectures must name one implementation"},
      {"u32", [](Fixture& f) { f.text["hidden_size"] = 1ull << 32; }, text,
       "hidden_size: config dimension exceeds u32"},
      {"zero", [](Fixture& f) { f.text["vocab_size"] = 0; }, text, "vocab_size must be positive"},
      {"eps text", [](Fixture& f) { f.text["rms_norm_eps"] = "1e-6"; }, text,
       "rms_norm_eps must be a real value"},
      {"eps underflow", [](Fixture& f) { f.text["rms_norm_eps"] = 1e-50; }, text,
       "rms_norm_eps must be positive finite FP32"},
      {"theta overflow", [](Fixture& f) { f.text["rope_parameters"]["rope_theta"] = 1e39; }, text,
       "rope_theta must be positive finite FP32"},
      {"tie", [](Fixture& f) { f.text["tie_word_embeddings"] = 0; }, text,
       "tie_word_embeddings must be boolean"},
      {"layer count", [](Fixture& f) { f.text["num_hidden_layers"] = 5; }, text,
       "layer_types must cover every text block"},
      {"layer kind", [](Fixture& f) { f.text["layer_types"][0] = "sliding_attention"; }, text,
       "unknown text layer_type"},
      {"kv heads", [](Fixture& f) { f.text["num_key_value_heads"] = 3; }, text,
       "attention query heads must be divisible by KV heads"},
      {"rotary factor", [](Fixture& f) { f.text["rope_parameters"]["partial_rotary_factor"] = 1.0000001; },
       text, "partial_rotary_factor exceeds one"},
      {"odd rotary", [](Fixture& f) { f.text["head_dim"] = 20; }, text,
       "rotary dimension must be positive and even"},
      {"two sections",
       [](Fixture& f) {
         // The two entries add up to the required 32, so only their number is wrong.
         f.text["rope_parameters"]["mrope_section"] = {16, 16};
       },
       text, "MRoPE requires three sections"},
      {"section sum",
       [](Fixture& f) {
         // Adds up to 33 against 32 rotary pairs.
         f.text["rope_parameters"]["mrope_section"] = {11, 11, 11};
       },
       text, "MRoPE sections differ from the rotary width"},
      {"section ranges",
       [](Fixture& f) {
         // The sum of 32 is right, but the second axis takes pairs 1, 4, 7 and so on, and its
         // twelfth entry would be pair 1 + 3 * 11 = 34, past the last pair, 31.
         f.text["rope_parameters"]["mrope_section"] = {8, 12, 12};
       },
       text, "MRoPE sections exceed interleaved axis ranges"},
      {"section map",
       [](Fixture& f) {
         // The sum is 32 and the second and third axes stay in range, ending at pairs 28 and 29.
         // Pair 31 would then fall to the first axis, although 31 mod 3 is 1, so this passes the
         // earlier section checks and fails on the map.
         f.text["rope_parameters"]["mrope_section"] = {12, 10, 10};
       },
       text, "MRoPE sections must give the interleaved axis map j mod 3"},
      {"rope member", [](Fixture& f) { f.text["rope_parameters"]["type"] = "mrope"; }, text,
       "text RoPE: unknown member type"},
      {"gdn heads", [](Fixture& f) { f.text["linear_num_value_heads"] = 3; }, text,
       "GDN value heads must be divisible by key heads"},
      {"dense moe", [](Fixture& f) { f.text["num_experts"] = 8; }, text, "Dense config carries MoE fields"},
      {"moe dense",
       [](Fixture& f) {
         // Architecture and model_type change together, or the pair check would refuse first. The
         // intermediate_size left over from the dense config is what gets refused.
         f.text["architectures"] = {"Qwen3_5MoeForCausalLM"};
         f.text["model_type"] = "qwen3_5_moe_text";
       },
       text, "MoE config carries Dense FFN width"},
      {"moe experts",
       [](Fixture& f) {
         f.text["architectures"] = {"Qwen3_5MoeForCausalLM"};
         f.text["model_type"] = "qwen3_5_moe_text";
         // The dense width must go first, or its refusal would hide the one meant here: 5 selected
         // experts out of 4.
         f.text.erase("intermediate_size");
         f.text.update({{"num_experts", 4},
                        {"num_experts_per_tok", 5},
                        {"moe_intermediate_size", 64},
                        {"shared_expert_intermediate_size", 64}});
       },
       text, "selected experts exceed expert count"},
      {"vision type", [](Fixture& f) { f.vision["model_type"] = "siglip"; }, vision,
       "unknown Vision model_type"},
      {"vision grid", [](Fixture& f) { f.vision["num_position_embeddings"] = 2300; }, vision,
       "invalid Vision head or square position geometry"},
      {"vision head", [](Fixture& f) { f.vision["hidden_size"] = 280; }, vision,
       "invalid Vision head or square position geometry"},
      {"vision target", [](Fixture& f) { f.vision = json::object(); }, vision,
       "vision config: missing model_type"},
      {"mtp member", [](Fixture& f) { f.mtp["model_type"] = "x"; }, mtp,
       "MTP config: unknown member model_type"},
      {"mtp arch", [](Fixture& f) { f.mtp["architectures"] = {"Qwen3_5MoeMTP"}; }, mtp,
       "MTP architecture differs from target mathematics"},
      {"draft hidden", [](Fixture& f) { f.dflash["hidden_size"] = 256; }, dflash,
       "draft config: unknown member hidden_size"},
      {"draft arch", [](Fixture& f) { f.dflash["model_type"] = "qwen3_5"; }, dflash,
       "draft architecture/model_type mismatch"},
      {"draft head dim", [](Fixture& f) { f.dflash["head_dim"] = 63; }, dflash,
       "draft head dimension must be even"},
      {"draft layers", [](Fixture& f) { f.dflash["num_hidden_layers"] = 3; }, dflash,
       "draft layer_types length mismatch"},
      {"draft kind", [](Fixture& f) { f.dflash["layer_types"][1] = "linear_attention"; }, dflash,
       "unknown draft layer_type"},
      {"repeated target",
       [](Fixture& f) {
         // Layer 1 is valid on its own, so the repetition is what is refused.
         f.dflash["dflash_config"]["target_layer_ids"] = {1, 1};
       },
       dflash, "invalid target layer index"},
      {"target past end", [](Fixture& f) { f.dflash["dflash_config"]["target_layer_ids"] = {4}; }, dflash,
       "invalid target layer index"},
      {"no targets", [](Fixture& f) { f.dflash["dflash_config"]["target_layer_ids"] = json::array(); },
       dflash, "target_layer_ids must be nonempty"},
      {"mask token", [](Fixture& f) { f.dflash["dflash_config"]["mask_token_id"] = 512; }, dflash,
       "mask token exceeds target embedding rows"},
      {"dflash2 group", [](Fixture& f) { f.dflash2["dflash_config"]["conv_group_size"] = 24; }, dflash2,
       "DFlash2 conv group does not divide hidden width"},
      {"dflash2 members", [](Fixture& f) { f.dflash2["dflash_config"].erase("selector_rank"); }, dflash2,
       "DFlash2 config: missing selector_rank"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.mutate(f);
    EXPECT_EQ(failure(f, c.options), "Qwen3.5 config: " + c.message) << c.name;
  }
}

// Runs in a child whose address space has only 512 MiB to spare: exits 0
// when the config is refused with `expected`.
[[noreturn]] void refuse_within_small_address_space(const Fixture& f, const std::string& expected) {
  std::uint64_t pages = 0;
  // The first number in statm is the total virtual size in pages, the quantity that RLIMIT_AS
  // limits.
  std::ifstream("/proc/self/statm") >> pages;
  // The limit covers mappings that already exist, so the current size is added to the 512 MiB of
  // headroom.
  const rlim_t limit = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + (512ull << 20);
  const rlimit cap{limit, limit};
  setrlimit(RLIMIT_AS, &cap);
  // The exit code is the child's only report, and _Exit ends it without running exit handlers. If
  // an allocation fails, std::bad_alloc is not caught by failure(), so the child does not reach
  // exit code 0.
  std::_Exit(failure(f, {}) == expected ? 0 : 1);
}

// A hostile config can name 2^31 - 1 rotary pairs in valid-looking sections.
// Its refusal must not build (2 GiB of) the axis table first.
TEST(ModelConfig, RefusedRotarySectionsNeverSizeTheAxisTable) {
  Fixture f;
  // 4294967294 is 2^32 - 2, which still fits u32 and, with a factor of 1, gives 2^31 - 1 pairs.
  // The single nonzero section equals that count, so the sum check passes and the refusal has to
  // come from the axis map rule.
  f.text["head_dim"] = 4294967294u;
  f.text["rope_parameters"]["partial_rotary_factor"] = 1;
  f.text["rope_parameters"]["mrope_section"] = {2147483647u, 0, 0};
  // EXPECT_EXIT runs the call in a child process, so the address space limit does not affect the
  // tests that follow.
  EXPECT_EXIT(refuse_within_small_address_space(
                  f, "Qwen3.5 config: MRoPE sections must give the interleaved axis map j mod 3"),
              ::testing::ExitedWithCode(0), "");
}

// Valid-looking interleaved sections for a huge head: the axis table it
// would size stays below the configuration allocation limit or is refused.
TEST(ModelConfig, RotaryWidthIsBoundedBeforeTheAxisTableIsBuilt) {
  struct Case {
    std::uint32_t pairs;
    bool refused;
  };
  // The limit is exclusive: 64 * 2^20 pairs are refused and one pair fewer is accepted. The
  // accepted case also has to build its table within the child's headroom.
  for (const Case c : {Case{2147483647u, true}, Case{std::uint32_t{64} << 20, true},
                       Case{(std::uint32_t{64} << 20) - 1, false}}) {
    Fixture f;
    // Multiplied in 64 bits; the largest case gives 4294967294, which still fits the config's u32
    // range.
    f.text["head_dim"] = 2ull * c.pairs;
    f.text["rope_parameters"]["partial_rotary_factor"] = 1;
    // Counts the pairs j with j mod 3 equal to 0, 1 and 2, so the sections are valid for any
    // width. For 32 pairs this gives 34 / 3 = 11, 33 / 3 = 11 and 32 / 3 = 10.
    f.text["rope_parameters"]["mrope_section"] = {(c.pairs + 2) / 3, (c.pairs + 1) / 3, c.pairs / 3};
    const std::string expected =
        c.refused ? "Qwen3.5 config: rotary dimension exceeds the configuration allocation limit"
                  : "<accepted>";
    EXPECT_EXIT(refuse_within_small_address_space(f, expected), ::testing::ExitedWithCode(0), "") << c.pairs;
  }
}

TEST(ModelConfig, MissingAndForeignComponents) {
  Fixture f;
  artifact::Directory d = f.directory();
  // The built directory is edited directly, because Fixture always supplies each component and
  // gives the heads the target "text".
  d.components.erase("mtp");
  d.components["vision"].target = "mtp";
  const auto message = [&](LoadOptions options) {
    try {
      parse_model_config(d, options);
    } catch (const artifact::ArtifactError& error) {
      return std::string(error.what());
    }
    return std::string("<accepted>");
  };
  EXPECT_EQ(message(LoadOptions{0, 0, 1, 0}), "Qwen3.5 config: missing component mtp");
  // mtp is still absent here, yet the error is about vision: a component that was not selected is
  // not required.
  EXPECT_EQ(message(LoadOptions{0, 1, 0, 0}), "Qwen3.5 config: vision: target must be text");
}

TEST(ModelConfig, SlidingDraftWithoutWindowSurfacesTheKeyError) {
  Fixture f;
  f.dflash.erase("sliding_window");
  EXPECT_EQ(failure(f, LoadOptions{0, 0, 2, 0}).rfind("Qwen3.5 config: [json.exception.out_of_range.403]", 0),
            0u);
  // The window is still missing, but no layer slides any more, so nothing looks it up.
  f.dflash["layer_types"] = {"full_attention", "full_attention"};
  EXPECT_EQ(failure(f, LoadOptions{0, 0, 2, 0}), "<accepted>");
}

TEST(ModelConfig, StrictBackendRefusesDFlash2SettingsOutsideTheKernelForm) {
  const LoadOptions dflash2{0, 0, 3, 0};
  Fixture f;
  // The fixture's hidden width is 256. The draft has no width of its own in its config, so the
  // next step changes the text config to satisfy the kernel form.
  EXPECT_EQ(failure(f, dflash2, ShapeAdmission::Exact), "Qwen3.5 config: DFlash2 hidden_size must be 5120");
  f.text["hidden_size"] = 5120;
  EXPECT_EQ(failure(f, dflash2, ShapeAdmission::Exact), "<accepted>");
  const std::vector<std::pair<const char*, int>> settings = {
      {"conv_kernel_size", 3}, {"conv_group_size", 32}, {"selector_rank", 128}, {"selector_top_k", 8}};
  // Matched with settings by index, so both lists must keep the same order.
  const std::vector<std::string> messages = {"conv_kernel_size must be 2", "conv_group_size must be 16",
                                             "selector_rank must be 256", "selector_top_k must be 16"};
  for (std::size_t i = 0; i < settings.size(); ++i) {
    Fixture g;
    // Without the required width, the hidden_size refusal would hide the setting under test.
    g.text["hidden_size"] = 5120;
    g.dflash2["dflash_config"][settings[i].first] = settings[i].second;
    // Shows that the value itself is well formed, for example a group of 32 divides 5120, so the
    // refusal below comes from the Exact admission alone.
    EXPECT_EQ(failure(g, dflash2, ShapeAdmission::Structural), "<accepted>");
    EXPECT_EQ(failure(g, dflash2, ShapeAdmission::Exact), "Qwen3.5 config: DFlash2 " + messages[i]);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
