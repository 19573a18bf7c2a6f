// Runs the pinned Python jinja2 over a batch of template cases (test oracle).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unistd.h>

#include "test_paths.h"

namespace drelix::jinja::testing {

// Nothing but its place in the vector ties a case to its result, since no identifier is written to
// the input file.
struct OracleCase {
  std::string template_source;
  nlohmann::ordered_json context;
};

// Both fields are read from each entry, so the script has to give a boolean and a string even for
// a template that failed.
struct OracleResult {
  bool ok = false;
  std::string text;
};

// Renders every case in one Python process; empty when the venv is missing.
inline std::vector<OracleResult> run_jinja2(const std::vector<OracleCase>& cases) {
  const std::filesystem::path python = DRELIX_VENV_PYTHON;
  if (!std::filesystem::exists(python)) return {};
  // The process id keeps test programs that run at the same time apart; calls within one process
  // share the directory and must not overlap.
  const auto dir = std::filesystem::temp_directory_path() / ("drelix-jinja2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  nlohmann::ordered_json input = nlohmann::ordered_json::array();
  for (const auto& c : cases) input.push_back({{"template", c.template_source}, {"context", c.context}});
  {
    // The inner block closes the stream, which flushes the file before the Python process opens
    // it.
    std::ofstream out(dir / "cases.json");
    out << input.dump();
  }
  const std::string script = std::string(DRELIX_SOURCE_DIR) + "/tests/jinja/jinja2_oracle.py";
  const std::string command = "'" + python.string() + "' '" + script + "' '" + (dir / "cases.json").string() + "' '" +
                              (dir / "results.json").string() + "'";
  std::vector<OracleResult> results;
  // A non-zero exit leaves the results empty, just as a missing venv does.
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(dir / "results.json");
    const auto parsed = nlohmann::json::parse(in);
    for (const auto& r : parsed) results.push_back({r["ok"].get<bool>(), r["text"].get<std::string>()});
  }
  std::filesystem::remove_all(dir);
  return results;
}

}  // namespace drelix::jinja::testing
