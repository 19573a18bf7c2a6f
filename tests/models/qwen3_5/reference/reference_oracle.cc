#include "reference_oracle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "test_paths.h"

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

// A temporary file holding `text`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/drelix-reference-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("reference forward: cannot create a temporary file");
    path_ = name;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) throw std::runtime_error("reference forward: cannot write a temporary file");
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
  std::unique_ptr<TempFile> media;
  if (!request.media.is_null()) {
    media = std::make_unique<TempFile>(request.media.dump());
    command += " --media " + quoted(media->path());
  }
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
