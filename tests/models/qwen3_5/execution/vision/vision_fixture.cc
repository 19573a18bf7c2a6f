/*
 * Loads one small vision model onto the device and turns item descriptions into prompts, session
 * inputs and comparison data for the vision tests. Random or ffmpeg-made media becomes a prepared
 * prompt, the prompt becomes a control plan with one span per item, and a session built from these
 * encodes into the fixture's single workspace. Because sessions share that workspace, an output
 * has to be read back before the next encode overwrites it. The reference side gets the same
 * payload bytes through a temporary file and answers in JSON, which is compared element by
 * element.
 */
#include "vision_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "models/qwen3_5/frontend/frontend.h"
#include "models/qwen3_5/frontend/media_cache_records.h"
#include "support/kept_process.h"
#include "support/temp_dir.h"
#include "support/test_model_cache.h"
#include "test_paths.h"

namespace drelix::models::qwen3_5::execution::testing {
namespace {

// BF16 elements per patch in a payload: a 1 x 4 x 4 grid has 16 patches, so 24576 elements or
// 49152 bytes.
constexpr std::uint64_t kPatchWidth = 1536;

std::filesystem::path vision_model() {
  tools::TestModelOptions options;
  options.model = "tiny-vision";
  return drelix::testing::cached_test_model(options);
}

}  // namespace

// The order matters: the weights are bound from the loaded model, the workspace is sized from
// config and weights, and the arena is sized from the workspace. The model must carry a vision
// config and vision weights, since both accessors dereference them.
VisionFixture::VisionFixture(std::uint32_t capacity) : artifact_(vision_model()) {
  loaded_ = qwen3_5::testing::load_model(artifact_, device_, LoadOptions{0, 1, 0, 0});
  weights_ = bind_model_weights(*loaded_.model);
  workspace_ = plan_vision_request_workspace(config(), weights(), capacity, 4096);
  // The spare 256 bytes leave room for padding in front of the 256-aligned span.
  arena_ = std::make_unique<DeviceArena>(workspace_.total_bytes + 256);
  span_ = arena_->allocate(workspace_.total_bytes, 256);
}

// Each item takes t * h * w / 4 tokens, split evenly over its spans: a 2 x 4 x 4 video has 32
// patches and 8 tokens, so starts {26, 31} cover [26, 30) and [31, 35). The caller must give at
// least one start per item, counts that divide evenly, and spans that end within `length`, because
// the token kinds are written without a bounds check.
PreparedPromptContents VisionFixture::prompt(std::uint64_t length, const std::vector<TestItem>& items,
                                             std::uint64_t seed) {
  PreparedPromptContents p;
  p.ids.assign(length, 5);
  p.token_kinds.assign(length, 0);
  // The generator state runs on from item to item, so equal seeds and items repeat the same
  // payloads while two items of one prompt get different patches.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  std::uint64_t offset = 0;
  for (const TestItem& t : items) {
    frontend::VisionItem item;
    item.kind = t.kind;
    item.grid_t = t.t;
    item.grid_h = t.h;
    item.grid_w = t.w;
    item.patch_offset = offset;
    item.patch_count = static_cast<std::uint64_t>(t.t) * t.h * t.w;
    const std::uint64_t per_span = item.patch_count / 4 / t.span_starts.size();
    for (const std::uint64_t start : t.span_starts) {
      item.token_spans.push_back({start, per_span});
      for (std::uint64_t i = 0; i < per_span; ++i) p.token_kinds[start + i] = t.kind;
    }
    auto payload = std::make_shared<PreparedMediaPayload>();
    payload->element_count = item.patch_count * kPatchWidth;
    payload->data = std::make_unique<std::uint16_t[]>(payload->element_count);
    for (std::uint64_t i = 0; i < payload->element_count; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The top 24 bits fit a float exactly, so `unit` lies in [0, 1) and the value before BF16
      // conversion in [-1, 1).
      const float unit = static_cast<float>(state >> 40) / static_cast<float>(1ull << 24);
      payload->data[i] = float_to_bf16(2.0f * unit - 1.0f);
    }
    p.payloads.push_back(std::move(payload));
    offset += item.patch_count;
    p.statistics.raw_patches += item.patch_count;
    p.statistics.vision_tokens += item.patch_count / 4;
    p.items.push_back(std::move(item));
  }
  return p;
}

// The result points into the fixture and the prompt, so both must outlive a session made from it.
// With `marker` set, the first planned token must not be at position 0, or the subtraction wraps.
VisionSessionInputs VisionFixture::inputs(PreparedPromptContents& prompt, std::uint32_t first, bool marker) {
  const VisionControl control = validate_vision_control(prompt, 2, config().position_grid_side);
  VisionSessionInputs in;
  in.device = &device_;
  in.config = &config();
  in.weights = &weights();
  in.workspace_span = span_;
  in.workspace = workspace_;
  in.prompt = &prompt;
  in.control = std::make_shared<const VisionControlPlan>(build_vision_control_plan(prompt, control, first));
  for (std::uint32_t i = 0; i < in.control->items.size(); ++i) {
    const VisionItemControl& item = in.control->items[i];
    // A span runs from the first to the last media token, gaps between video slices included:
    // slices at [26, 30) and [31, 35) give [25, 35) with the marker. `prepared_index` counts from
    // the prompt's first item, `control_index` from the first planned one.
    const auto front = static_cast<std::uint32_t>(item.scatter_indices.front());
    in.spans.push_back({marker ? front - 1 : front,
                        static_cast<std::uint32_t>(item.scatter_indices.back()) + 1, first + i, i});
    // The extent is the largest planned item's token count; a session refuses one that an item
    // exceeds or that no item matches.
    in.request_extent = std::max(in.request_extent, static_cast<std::uint32_t>(item.merged_tokens));
  }
  in.output_high_water = &high_water;
  return in;
}

std::vector<float> VisionFixture::read(const Tensor& output) const {
  // Encoder work may still be queued, so the copy has to wait for it. The returned floats are
  // independent of the handoff and survive the next encode.
  device_.synchronize();
  std::vector<std::uint16_t> bits(static_cast<std::size_t>(output.elements()));
  std::memcpy(bits.data(), reinterpret_cast<const void*>(output.data), bits.size() * 2);
  std::vector<float> values(bits.size());
  std::transform(bits.begin(), bits.end(), values.begin(), bf16_to_float);
  return values;
}

nlohmann::json run_reference(const VisionFixture& f, const frontend::VisionItem& item,
                             const PreparedMediaPayload& payload, const std::string& fault) {
  drelix::testing::TempDir dir;
  const auto patches = dir.path() / "patches.bin";
  {
    // The inner scope closes the stream, so the patches are flushed to disk before the script
    // opens them.
    std::ofstream out(patches, std::ios::binary);
    out.write(reinterpret_cast<const char*>(payload.data.get()),
              static_cast<std::streamsize>(payload.element_count * 2));
  }
  std::vector<std::string> args{f.artifact().string(), "--grid",
                                std::to_string(item.grid_t) + "," + std::to_string(item.grid_h) + "," +
                                    std::to_string(item.grid_w),
                                "--patches", patches.string()};
  if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
  const drelix::testing::ScriptRun run = drelix::testing::run_kept_script(
      std::string(DRELIX_SOURCE_DIR) + "/tests/models/qwen3_5/reference/vision_forward.py", args);
  // A failing script is recorded with its output but does not stop here; if that output is no
  // JSON, the parse below throws.
  EXPECT_EQ(run.status, 0) << run.output;
  return nlohmann::json::parse(run.output);
}

double distance(const std::vector<float>& engine, const nlohmann::json& reference) {
  const auto& values = reference.at("output");
  EXPECT_EQ(values.size(), engine.size());
  double worst = 0;
  // A size mismatch is already recorded as a failure, so only the common prefix is compared and
  // neither side is read past its end.
  for (std::size_t i = 0; i < engine.size() && i < values.size(); ++i)
    worst = std::max(worst, std::abs(static_cast<double>(engine[i]) - values[i].get<double>()));
  return worst;
}

// The shell splits `ffmpeg_args`, so it can hold several options, while `path` is quoted and must
// contain no single quote. If ffmpeg fails, the failure is recorded and the bytes are whatever the
// file holds, none if it does not exist.
std::vector<std::uint8_t> make_media(const std::filesystem::path& path, const std::string& ffmpeg_args) {
  const std::string command = "ffmpeg -v error -y " + ffmpeg_args + " '" + path.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

PromptPart text_part(const std::string& text) {
  PromptPart part;
  part.text = text;
  return part;
}

PromptPart media_part(MediaKind kind, std::vector<std::uint8_t> bytes) {
  PromptPart part;
  part.kind = PromptPartKind::Media;
  part.media.kind = kind;
  part.media.bytes = std::move(bytes);
  part.media.source = "inline-bytes";
  return part;
}

}  // namespace

// The video comes before the image, and tests rely on it being items[0]. The media bytes are read
// into memory, so the temporary files can vanish on return.
PreparedPromptContents media_prompt(const VisionFixture& f) {
  drelix::testing::TempDir dir;
  PromptMessage user;
  user.role = ChatRole::User;
  user.content.push_back(text_part("Describe the clip"));
  user.content.push_back(media_part(
      MediaKind::Video, make_media(dir.path() / "video.mp4",
                                   "-f lavfi -i testsrc=size=64x48:rate=4:duration=2 -c:v mpeg4 -q:v 2")));
  user.content.push_back(text_part("and then the picture"));
  user.content.push_back(
      media_part(MediaKind::Image,
                 make_media(dir.path() / "image.png", "-f lavfi -i testsrc=size=100x60:rate=1 -frames:v 1")));
  user.content.push_back(text_part("in a few words."));
  PromptInput input;
  input.messages.push_back(std::move(user));
  FrontendOptions options;
  options.vision_enabled = true;
  options.max_context = 4096;
  options.media_cache_bytes = 64ull << 20;
  options.media_live_bytes = 64ull << 20;
  const Frontend frontend(f.frontend_resources(), options);
  return frontend.prepare(std::move(input), {}).release();
}

// Encodes into the fixture's workspace, so outputs of earlier sessions must have been read before
// this call.
nlohmann::json reference_media(VisionFixture& f, PreparedPromptContents& prompt) {
  nlohmann::json media;
  media["rope_positions"] = prompt.positions;
  media["rope_delta"] = prompt.position_delta;
  media["positions"] = nlohmann::json::array();
  media["embeddings"] = nlohmann::json::array();
  auto session = make_vision_prefill_plan(f.inputs(prompt, 0, true));
  const auto n = static_cast<std::uint32_t>(prompt.ids.size());
  for (std::uint32_t a = 0; a < n;) {
    // Asking for the whole rest works because a chunk is cut before the next item, so it carries
    // at most one item and each is visited once.
    const VisionChunk chunk = session->next_chunk(a, n - a);
    if (chunk.item != nullptr) {
      const std::vector<float> rows = f.read(chunk.output);
      const auto hidden = static_cast<std::ptrdiff_t>(chunk.output.ne[0]);
      for (std::size_t i = 0; i < chunk.item->scatter_indices.size(); ++i) {
        // Row i belongs to scatter_indices[i]: with a hidden size of 256, row 3 starts at float
        // 768. The two arrays grow together and stay parallel.
        const auto row = rows.begin() + static_cast<std::ptrdiff_t>(i) * hidden;
        media["positions"].push_back(chunk.item->scatter_indices[i]);
        media["embeddings"].push_back(std::vector<float>(row, row + hidden));
      }
    }
    a += chunk.length;
  }
  return media;
}

}  // namespace drelix::models::qwen3_5::execution::testing
