// Loaded test models and Program plans for the Program tests: a model is
// loaded once per (name, load options) and planned at its minimum Main KV
// page count under the given engine options.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "artifact/artifact_reader.h"
#include "core/device.h"
#include "models/qwen3_5/loading/model_load_plan.h"
#include "models/qwen3_5/program/sequence_planner.h"
#include "runtime/engine/engine_options.h"
#include "runtime/engine/public/startup.h"

namespace drelix::models::qwen3_5::testing {

struct LoadedTestModel {
  std::unique_ptr<artifact::ArtifactReader> reader;
  std::unique_ptr<LoadedModel> model;
};

// Loads "tiny", "tiny-mtp" or "real-geometry" with the components `options`
// select; the tiny models' projections in `format`.
LoadedTestModel load_test_model(const std::string& name, const CudaDevice& device,
                                const EngineOptions& options, QType format = QType::BF16);

// What a test varies of the engine options.
struct ProgramOptions {
  EnginePurpose purpose = EnginePurpose::Generation;
  std::uint8_t speculative_backend = 0;
  std::uint32_t draft_tokens = 0;
  std::uint32_t host_state_slots = 2;
  std::uint64_t host_kv_bytes = 1 << 20;
  std::uint8_t kv_dtype = 0;
  std::uint32_t max_context = 256;
  std::uint32_t kv_tokens = 512;
  std::optional<std::uint32_t> device_state_slots = std::nullopt;     // the default when empty
  std::optional<std::uint32_t> private_continuations = std::nullopt;  // the default when empty
};

// Small normalised options: 2 lanes, 256 tokens of context (unless varied), 128-token
// chunks, graphs off, with the given variations.
EngineOptions small_options(const ProgramOptions& variation = {});

// The plan at the planner's minimum page count.
SequencePlan plan_minimum(const LoadedModel& model, const CudaDevice& device, const EngineOptions& options);

// Collects start-up events.
struct EventLog {
  std::vector<StartupEvent> events;
  StartupObserver observer() {
    return [this](const StartupEvent& e) { events.push_back(e); };
  }
  // The kinds reported for a phase, in order.
  std::vector<StartupEventKind> kinds(StartupPhase phase) const;
};

}  // namespace drelix::models::qwen3_5::testing
