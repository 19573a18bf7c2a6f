#include "reference_oracle.h"

#include <cstdio>
#include <stdexcept>

namespace drelix::testing {
namespace {

std::string join(const std::vector<std::int32_t>& ids) {
  std::string out;
  for (const std::int32_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// Single-quoted for the shell; a quote inside is closed, escaped and reopened.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

nlohmann::json run_reference_forward(const ReferenceRequest& request) {
  std::string command =
      std::string(DRELIX_VENV_PYTHON) + " " +
      quoted(std::string(DRELIX_SOURCE_DIR) + "/tests/models/qwen3_5/reference/reference_forward.py") + " " +
      quoted(request.artifact.string()) + " --kv-dtype " + quoted(request.kv_dtype) + " --tokens " +
      join(request.tokens) + " --chunk " + std::to_string(request.chunk) + " --top-k " +
      std::to_string(request.top_k);
  if (request.score) {
    command += " --score";
  } else if (!request.forced.empty()) {
    command += " --forced " + join(request.forced);
  } else {
    command += " --steps " + std::to_string(request.steps);
  }
  if (request.full_logits) command += " --full-logits";
  if (request.token_domain != 0) command += " --token-domain " + std::to_string(request.token_domain);
  if (request.mtp_drafts != 0) command += " --mtp-drafts " + std::to_string(request.mtp_drafts);
  if (request.dflash_drafts != 0) command += " --dflash-drafts " + std::to_string(request.dflash_drafts);
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("reference forward: popen failed");
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (::pclose(pipe) != 0) throw std::runtime_error("reference forward failed: " + output);
  return nlohmann::json::parse(output);
}

}  // namespace drelix::testing
