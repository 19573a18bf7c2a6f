/*
 * Checks how a device name becomes a hardware class, and how that class and a prefill identity
 * select the costs for a model. Transfer and prefill costs are resolved separately, and each
 * records where it came from: 0 for the generic model, 1 for the compiled defaults, 2 for a preset
 * file. Tests that need a file share a fixture that supplies a temporary path.
 */
#include "runtime/planning/cost_profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace drelix::runtime {
namespace {

constexpr const char* kRtx5090 = "nvidia-geforce-rtx-5090-sm120";

TEST(ContextCostProfileTest, HardwareClassForDevice) {
  struct Case {
    const char* name;
    int major, minor;
    const char* expected;
  };
  // Letters are lowered, each run of other characters becomes one hyphen, and hyphens at the ends
  // are dropped. The vendor prefix is added unless the first word is exactly nvidia, so nvidiaX
  // still gets one. A name with nothing usable becomes nvidia-gpu. The two version numbers are
  // joined without a separator: 7 and 5 give sm75.
  const Case cases[] = {
      {"NVIDIA GeForce RTX 5090", 12, 0, kRtx5090},
      {"NVIDIA", 12, 0, "nvidia-sm120"},
      {"!!! ???", 12, 0, "nvidia-gpu-sm120"},
      {"", 12, 0, "nvidia-gpu-sm120"},
      {"Tesla T4", 7, 5, "nvidia-tesla-t4-sm75"},
      {"  NVIDIA--H100 (PCIe) ", 9, 0, "nvidia-h100-pcie-sm90"},
      {"nvidiaX", 8, 6, "nvidia-nvidiax-sm86"},
      {"Caf\xc3\xa9 GPU", 12, 1, "nvidia-caf-gpu-sm121"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hardware_class_for_device(c.name, c.major, c.minor), c.expected) << c.name;
  }
}

TEST(ContextCostProfileTest, CompiledDefaultsAreValidAndKeyedByDigests) {
  const auto& presets = compiled_context_cost_presets();
  EXPECT_NO_THROW(validate_machine_cost_presets(presets, "compiled context-cost defaults"));
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].hardware_class, kRtx5090);
  ASSERT_EQ(presets[0].prefill.size(), 4u);
  for (const auto& entry : presets[0].prefill) {
    // The length is asserted first; together with the search below it requires exactly 64
    // lower-case hexadecimal digits.
    ASSERT_EQ(entry.prefill_signature.size(), 64u);
    EXPECT_EQ(entry.prefill_signature.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(ContextCostProfileTest, ResolutionWithoutPresetFile) {
  const ContextCostModel generic = generic_context_cost_model();
  const auto& compiled = compiled_context_cost_presets()[0];
  const std::string measured = compiled.prefill[3].prefill_signature;

  // The identity is one that the compiled defaults contain, but under another hardware class.
  // Prefill costs are not borrowed across classes, so both parts stay generic. The empty path
  // means that no preset file is consulted.
  const ContextCostProfile unknown = resolve_context_cost_profile("nvidia-other-sm120", measured, {});
  EXPECT_EQ(unknown.transfer_source, 0);
  EXPECT_EQ(unknown.prefill_source, 0);
  EXPECT_EQ(unknown.model.transfer[0].batch_ns, generic.transfer[0].batch_ns);
  EXPECT_EQ(unknown.hardware_class, "nvidia-other-sm120");
  EXPECT_EQ(unknown.prefill_identity, measured);
  EXPECT_TRUE(unknown.preset_path.empty());

  const ContextCostProfile unmeasured = resolve_context_cost_profile(kRtx5090, "feed", {});
  EXPECT_EQ(unmeasured.transfer_source, 1);
  EXPECT_EQ(unmeasured.prefill_source, 0);
  // Zero is a valid batch cost here, since validation asks for just one nonzero member in a
  // direction. It must not be read as a missing value.
  EXPECT_EQ(unmeasured.model.transfer[1].batch_ns, 0u);
  EXPECT_EQ(unmeasured.model.transfer[2].ns_per_byte_q32, 2658314u);
  EXPECT_EQ(unmeasured.model.prefill.chunk_ns, generic.prefill.chunk_ns);

  const ContextCostProfile known = resolve_context_cost_profile(kRtx5090, measured, {});
  EXPECT_EQ(known.transfer_source, 1);
  EXPECT_EQ(known.prefill_source, 1);
  EXPECT_EQ(known.model.prefill.chunk_ns, 14672989u);
  EXPECT_EQ(known.model.prefill.vision_patch_ns_q32, 23832529381413u);

  for (const auto& [hardware_class, identity] :
       {std::pair<const char*, const char*>{"", "x"}, {"x", ""}}) {
    try {
      resolve_context_cost_profile(hardware_class, identity, {});
      ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "context-cost identity contains an empty component");
    }
  }
}

// The process ID in the name keeps test processes that run at the same time apart. Tests within
// one process reuse the path, so each must leave it free for the next.
class PresetFileTest : public ::testing::Test {
 protected:
  // Chooses the path without creating the file; MissingFileStopsResolution depends on that.
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("drelix_cost_presets_" + std::to_string(::getpid()) + ".json");
  }
  // Removing a file that does not exist is not an error, so a test need not have written one.
  void TearDown() override { std::filesystem::remove(path_); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a resolver opens it. Opening also truncates, so a second call replaces the first text.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::filesystem::path path_;
};

TEST_F(PresetFileTest, ExternalPartsReplaceIndependently) {
  // A machine without a transfer table changes only the prefill source.
  write(R"({"schema_version": 3, "artifact_type": "drelix_context_cost_presets", "machines": [
    {"hardware_class": "nvidia-geforce-rtx-5090-sm120", "transfer": null, "prefill": [
      {"prefill_signature": "model-a", "coefficients": {"chunk_ns": 5, "token_ns_q32": 6,
       "attention_pair_ns_q32": 7, "vision_item_ns": 8, "vision_patch_ns_q32": 9}}]},
    {"hardware_class": "lab-gpu", "transfer": {
      "d2h": {"batch_ns": 1, "operation_ns": 2, "ns_per_byte_q32": 3},
      "h2d": {"batch_ns": 4, "operation_ns": 5, "ns_per_byte_q32": 6},
      "d2d": {"batch_ns": 7, "operation_ns": 8, "ns_per_byte_q32": 9}}, "prefill": []}]})");
  const ContextCostProfile a = resolve_context_cost_profile(kRtx5090, "model-a", path_);
  EXPECT_EQ(a.transfer_source, 1);
  EXPECT_EQ(a.prefill_source, 2);
  EXPECT_EQ(a.model.prefill.chunk_ns, 5u);
  EXPECT_EQ(a.model.transfer[0].batch_ns, 48655u);
  EXPECT_EQ(a.preset_path, path_);

  // The file lists model-a under the other class, and lab-gpu has an empty prefill list, so the
  // prefill part falls back to the generic costs.
  const ContextCostProfile lab = resolve_context_cost_profile("lab-gpu", "model-a", path_);
  EXPECT_EQ(lab.transfer_source, 2);
  EXPECT_EQ(lab.prefill_source, 0);
  EXPECT_EQ(lab.model.transfer[2].ns_per_byte_q32, 9u);

  // The whole file is validated even when nothing in it matches.
  write(R"({"schema_version": 3, "artifact_type": "drelix_context_cost_presets", "machines": [
    {"hardware_class": "elsewhere", "transfer": null, "prefill": []}]})");
  try {
    resolve_context_cost_profile(kRtx5090, "model-a", path_);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), path_.string() + ".machines[0] contains no cost data");
  }
}

TEST_F(PresetFileTest, MissingFileStopsResolution) {
  // The compiled defaults know this class, but a preset path that was given and cannot be opened
  // is an error and not a reason to fall back to them.
  try {
    resolve_context_cost_profile(kRtx5090, "model-a", path_);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "failed to open context-cost preset file: " + path_.string());
  }
  write(std::string(kMaxContextCostPresetBytes + 1, ' '));
  try {
    read_context_cost_preset_file(path_);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "context-cost preset file is too large: " + path_.string());
  }
}

}  // namespace
}  // namespace drelix::runtime
