// VisionSession: runs the vision encoder for the media items of one request's
// prefill suffix. The staged prefill asks it chunk by chunk how far a chunk
// may reach and which item's embeddings it needs; the session encodes an
// item when its first chunk arrives and leaves the item's output (one
// embedding per merged token) in the handoff region of the request's vision
// workspace, where the text prefill scatters it into the token embeddings.
//
// Created when the request is materialised into its lane and used by its
// prefill, all on the scheduler thread; no locks. Everything it points to
// (device, weights, workspace, prompt, counter) is owned by the caller and
// outlives it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/cuda_event.h"
#include "core/device.h"
#include "core/device_span.h"
#include "core/tensor.h"
#include "models/qwen3_5/execution/vision/vision_control.h"
#include "models/qwen3_5/execution/vision_workspace_plan.h"
#include "models/qwen3_5/loading/model_config.h"

namespace drelix::models::qwen3_5::execution {

// The prompt range of one media item of the suffix.
struct VisionSuffixSpan {
  std::uint32_t first = 0;           // first prompt position (may be its leading marker)
  std::uint32_t end = 0;             // one past its last token
  std::uint32_t prepared_index = 0;  // index into the prompt's media items
  std::uint32_t control_index = 0;   // index into the control plan's items
};

struct VisionSessionInputs {
  const CudaDevice* device = nullptr;
  const VisionConfig* config = nullptr;
  const VisionWeights* weights = nullptr;
  DeviceSpan workspace_span;
  VisionRequestWorkspace workspace;
  // The prompt: its ids and media items, and the pixel payloads the session
  // releases once their encodes have run.
  PreparedPromptContents* prompt = nullptr;
  std::shared_ptr<const VisionControlPlan> control;
  std::vector<VisionSuffixSpan> spans;         // in prompt order
  std::uint32_t request_extent = 0;            // the largest item's merged tokens
  std::uint64_t* output_high_water = nullptr;  // raised to the largest output bytes
};

struct VisionChunk {
  std::uint32_t length = 0;                 // the chunk as capped
  const VisionItemControl* item = nullptr;  // none for a text-only chunk
  Tensor output;                            // BF16 [output hidden, V]; empty without an item
};

class VisionSession {
 public:
  explicit VisionSession(VisionSessionInputs inputs);
  VisionSession(const VisionSession&) = delete;
  VisionSession& operator=(const VisionSession&) = delete;

  // The chunk [a, a + n) capped at the start of the item after the one it
  // reaches (one item per chunk), encoding that item first unless it was the
  // last one encoded. Chunks must be asked for in prompt order.
  // std::invalid_argument "Vision chunk range is empty or outside the prompt".
  VisionChunk next_chunk(std::uint32_t a, std::uint32_t n);

  // Enqueues the whole encoder for one item on the device stream, writing
  // `output`. The host buffers (patches and the control's tables) are read
  // asynchronously: they must stay alive until the stream has passed the
  // encode. Throws before anything is enqueued when the arguments do not
  // match the workspace plan.
  void encode_item(const std::uint16_t* patches, std::uint64_t elements, const VisionItemControl* control,
                   const Tensor& output, DeviceSpan workspace_span, const VisionRequestWorkspace& workspace);

  // Seconds spent in every encode so far. Requires the stream to have passed
  // every encode.
  double encode_seconds() const;
  // Frees the pixel payloads of every item encoded so far. Requires the
  // stream to have passed those encodes.
  void release_encoded_items();
  // The next chunk that needs an item encodes it again.
  void forget_last_encoded();

  std::uint64_t encode_count() const { return encodes_; }
  // Bytes of the output the last encode left in the handoff region (0
  // before the first encode).
  std::uint64_t handoff_bytes() const { return last_output_bytes_; }

 private:
  // The encoder's device work, after encode_item's checks.
  void run_encoder(const std::uint16_t* patches, const VisionItemControl& item, const Tensor& output,
                   const VisionWorkspacePlan& plan, DeviceSpan span);

  VisionSessionInputs in_;
  std::uint64_t cursor_ = 0;
  std::optional<std::uint32_t> last_encoded_;
  std::uint64_t last_output_bytes_ = 0;
  std::vector<std::uint32_t> encoded_;
  std::vector<CudaTimer> timers_;
  std::uint64_t encodes_ = 0;
};

// Validates the inputs and opens the session; std::invalid_argument with the
// refusal's message, std::logic_error for a model without a vision encoder.
std::unique_ptr<VisionSession> make_vision_prefill_plan(VisionSessionInputs inputs);

}  // namespace drelix::models::qwen3_5::execution
