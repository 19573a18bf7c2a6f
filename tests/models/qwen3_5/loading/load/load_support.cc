/*
 * Loads a written model in three steps, open, plan and execute, and keeps the startup events in
 * order.
 */
#include "load_support.h"


namespace drelix::models::qwen3_5::testing {
FrontendResources load_test_frontend(artifact::LoadSession& session, const ModelConfig& config) {
  return load_frontend_resources(session, config);
}

Loaded load_model(const std::filesystem::path& path, const CudaDevice& device, LoadOptions options) {
  Loaded loaded;
  loaded.reader = artifact::open_artifact(path);
  auto plan = plan_model_load(*loaded.reader, options, load_test_frontend);
  // Captures loaded by reference, so it may be called only while this function runs.
  const StartupObserver observer = [&loaded](const StartupEvent& event) { loaded.events.push_back(event); };
  loaded.model = execute_load_plan(plan, device, &observer);
  return loaded;
}

}  // namespace drelix::models::qwen3_5::testing
