/*
 * Turns a ReferenceRequest into the argument list of reference_forward.py, sends it as one JSON
 * array to a Python process held in a function-local static, and parses the reply. The reply's
 * prefix decides the outcome: "ok " is followed by the JSON record, "error " by a JSON string that
 * ends up in a std::runtime_error, and other text is thrown as well. A media prompt travels
 * through a temporary file whose path joins the arguments.
 */
#include "reference_oracle.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "support/kept_process.h"
#include "test_paths.h"

namespace drelix::testing {
namespace {

// A comma goes in front of an id only when the output already has text, so {5, 6, 7} gives 5,6,7
// and an empty list gives an empty string.
std::string join(const std::vector<std::int32_t>& ids) {
  std::string out;
  for (const std::int32_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// A temporary file holding `text`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // mkstemp replaces the six X characters in place, so the name has to be a writable array.
    char name[] = "/tmp/drelix-reference-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("reference forward: cannot create a temporary file");
    path_ = name;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) throw std::runtime_error("reference forward: cannot write a temporary file");
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // With a copy, two destructors would remove the same path, the first while the other object
  // still refers to it.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The longest a single run may take: the longest of the tests' runs takes
// about 10 CPU seconds; a helper that has not answered well before CTest's
// own time-out is taken for hung.
constexpr std::chrono::seconds kAnswerLimit{240};

// One reference process per test process, serving every run it asks for.
KeptProcess& reference_process() {
  static KeptProcess process(
      {DRELIX_VENV_PYTHON, std::string(DRELIX_SOURCE_DIR) + "/tests/models/qwen3_5/reference/reference_forward.py",
       "--serve"},
      kAnswerLimit);
  return process;
}

}  // namespace

nlohmann::json run_reference_forward(const ReferenceRequest& request) {
  std::vector<std::string> args{request.artifact.string(), "--kv-dtype", request.kv_dtype, "--tokens",
                                join(request.tokens),      "--chunk",    std::to_string(request.chunk),
                                "--top-k",                 std::to_string(request.top_k)};
  // The modes exclude each other in this order: scoring drops both `forced` and `steps`, and a
  // non-empty `forced` drops `steps`.
  if (request.score) {
    args.push_back("--score");
  } else if (!request.forced.empty()) {
    args.insert(args.end(), {"--forced", join(request.forced)});
  } else {
    args.insert(args.end(), {"--steps", std::to_string(request.steps)});
  }
  if (request.full_logits) args.push_back("--full-logits");
  if (request.token_domain != 0) args.insert(args.end(), {"--token-domain", std::to_string(request.token_domain)});
  if (request.mtp_drafts != 0) args.insert(args.end(), {"--mtp-drafts", std::to_string(request.mtp_drafts)});
  if (request.dflash_drafts != 0) args.insert(args.end(), {"--dflash-drafts", std::to_string(request.dflash_drafts)});
  // Declared outside the branch so that the file outlives it: the destructor removes the file, and
  // the process may read it until ask() returns.
  std::unique_ptr<TempFile> media;
  if (!request.media.is_null()) {
    media = std::make_unique<TempFile>(request.media.dump());
    args.insert(args.end(), {"--media", media->path()});
  }
  const std::string answer = reference_process().ask(nlohmann::json(args).dump());
  if (answer.rfind("ok ", 0) == 0) return nlohmann::json::parse(answer.begin() + 3, answer.end());
  if (answer.rfind("error ", 0) == 0) {
    throw std::runtime_error("reference forward failed: " +
                             nlohmann::json::parse(answer.begin() + 6, answer.end()).get<std::string>());
  }
  throw std::runtime_error("reference forward: unexpected answer: " + answer.substr(0, 200));
}

}  // namespace drelix::testing
