#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/kept_process.h"
#include "test_paths.h"

namespace drelix::testing {

ScriptRun run_kept_script(const std::string& script, const std::vector<std::string>& args) {
  // No run of the scripts served so far takes more than a few seconds; a
  // process that has not answered well before CTest's time-out has hung.
  constexpr std::chrono::seconds kAnswerLimit{240};
  static std::mutex mutex;  // guards the map; each process takes one request at a time itself
  static std::map<std::string, std::unique_ptr<KeptProcess>> processes;
  KeptProcess* process = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto& kept = processes[script];
    if (kept == nullptr) {
      kept = std::make_unique<KeptProcess>(
          std::vector<std::string>{DRELIX_VENV_PYTHON, std::string(DRELIX_SOURCE_DIR) + "/tests/support/script_server.py",
                                   script},
          kAnswerLimit);
    }
    process = kept.get();
  }
  const std::string answer = process->ask(nlohmann::json(args).dump());
  if (answer.rfind("ok ", 0) != 0) throw std::runtime_error("script server: unexpected answer: " + answer.substr(0, 200));
  const nlohmann::json run = nlohmann::json::parse(answer.begin() + 3, answer.end());
  return {run.at("status").get<int>(), run.at("output").get<std::string>()};
}

}  // namespace drelix::testing
