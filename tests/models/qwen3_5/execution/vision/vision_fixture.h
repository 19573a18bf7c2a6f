// The tiny-vision test model loaded with its encoder, a request workspace
// for items of up to `capacity` merged tokens, and prompts with media items
// whose pixel payloads hold seeded random BF16 patches. Device memory of the
// host backend is host memory: tests read outputs directly after a
// synchronisation.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/arena.h"
#include "core/device.h"
#include "load_support.h"
#include "models/qwen3_5/execution/vision/vision_session.h"
#include "models/qwen3_5/loading/model_weights.h"

namespace drelix::models::qwen3_5::execution::testing {

// One media item of a test prompt: grid and the prompt positions of its
// token spans (one per temporal slice for video).
struct TestItem {
  std::uint8_t kind = 1;  // 1 image, 2 video
  std::int32_t t = 1, h = 4, w = 4;
  std::vector<std::uint64_t> span_starts;
};

class VisionFixture {
 public:
  explicit VisionFixture(std::uint32_t capacity);

  const CudaDevice& device() const { return device_; }
  const VisionConfig& config() const { return *loaded_.model->config.vision; }
  const VisionWeights& weights() const { return *weights_.vision; }
  DeviceSpan span() const { return span_; }
  const VisionRequestWorkspace& workspace() const { return workspace_; }
  const std::filesystem::path& artifact() const { return artifact_; }
  const FrontendResources& frontend_resources() const { return loaded_.model->frontend; }

  // A prompt of `length` text tokens with the items placed at their spans,
  // patches seeded by `seed`.
  static PreparedPromptContents prompt(std::uint64_t length, const std::vector<TestItem>& items,
                                       std::uint64_t seed);
  // Session inputs over the prompt's items from `first` on, one span per
  // item from its first token (less one leading marker when `marker`).
  VisionSessionInputs inputs(PreparedPromptContents& prompt, std::uint32_t first, bool marker);

  // The item's output, token after token, as floats (synchronises).
  std::vector<float> read(const Tensor& output) const;

  std::uint64_t high_water = 0;

 private:
  CudaDevice device_{0};
  std::filesystem::path artifact_;
  qwen3_5::testing::Loaded loaded_;
  ModelWeights weights_;
  VisionRequestWorkspace workspace_;
  std::unique_ptr<DeviceArena> arena_;
  DeviceSpan span_;
};

// The numpy reference encoder's record for one item of the fixture's model
// (tests/models/qwen3_5/reference/vision_forward.py): output, tolerance and
// bilinear taps; `fault` runs a deliberately wrong encoder.
nlohmann::json run_reference(const VisionFixture& f, const frontend::VisionItem& item,
                             const PreparedMediaPayload& payload, const std::string& fault = "");

// Largest |engine - reference| over an item's output.
double distance(const std::vector<float>& engine, const nlohmann::json& reference);

// The bytes of a media file the ffmpeg tool writes to `path` with `ffmpeg_args`.
std::vector<std::uint8_t> make_media(const std::filesystem::path& path, const std::string& ffmpeg_args);

// A user message of text, a short video (64x48, 2 s at 4 fps) and a 100x60
// image, made with the ffmpeg tool and prepared by the fixture model's
// frontend.
PreparedPromptContents media_prompt(const VisionFixture& f);

// What the numpy text reference is given of a media prompt: its MRoPE
// positions and delta, and the encoder rows of every item (from a session
// of their own; the encoder is deterministic) with their prompt positions.
nlohmann::json reference_media(VisionFixture& f, PreparedPromptContents& prompt);

}  // namespace drelix::models::qwen3_5::execution::testing
