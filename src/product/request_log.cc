#include "product/request_log.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <spdlog/logger.h>
#include <stdexcept>
#include <system_error>

#include "artifact/artifact_reader.h"
#include "platform/process.h"
#include "product/log_format.h"

namespace drelix::serve {
namespace {

namespace fs = std::filesystem;

fs::path comparable_path(const std::string& text) {
  // Both separators mean the same here, as they do for the paths users type.
  std::string unified = text;
  for (char& c : unified)
    if (c == '\\') c = '/';
  const fs::path p(unified);
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  if (!ec) return canonical;
  fs::path absolute = fs::absolute(p, ec);
  if (!ec) return absolute.lexically_normal();
  return p.lexically_normal();
}

bool same_file(const std::string& a, const std::string& b) {
  if (comparable_path(a) == comparable_path(b)) return true;
  std::error_code ec;
  // Catches hard links, which no spelling of the path reveals.
  return fs::equivalent(fs::path(a), fs::path(b), ec) && !ec;
}

// The artifact's continuation part files, named by its own directory. An
// artifact that cannot be read yields none: the engine reports it later, and
// the main path is still guarded on its own.
std::vector<std::string> continuation_parts(const std::string& artifact_path) {
  std::vector<std::string> parts;
  try {
    const auto reader = artifact::open_artifact(fs::path(artifact_path));
    const fs::path folder = fs::path(artifact_path).parent_path();
    const auto& files = reader->directory().files;
    for (std::size_t i = 1; i < files.size(); ++i) parts.push_back((folder / files[i].path).string());
  } catch (const std::exception&) {
    parts.clear();
  }
  return parts;
}

// True when a regular file exists and its last byte is not a line feed: a run that
// ended mid-write (a full disk, a killed process) left a partial record.
bool ends_inside_a_line(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;  // never open a pipe or device for reading
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || in.tellg() <= 0) return false;
  in.seekg(-1, std::ios::end);
  char last = '\n';
  return in.get(last) && last != '\n';
}

std::string make_server_instance_id() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return "serve-" + std::to_string(platform::process_id()) + "-" + std::to_string(micros);
}

}  // namespace

nlohmann::json make_record_envelope(const std::string& server_instance_id, std::uint64_t timestamp_unix_ms,
                                    const std::string& event) {
  nlohmann::json record = nlohmann::json::object();
  record["artifact_type"] = kRequestLogArtifactType;
  record["event"] = event;
  record["schema_version"] = kRequestLogSchemaVersion;
  record["server_instance_id"] = server_instance_id;
  record["timestamp_unix_ms"] = timestamp_unix_ms;
  return record;
}

std::uint64_t unix_time_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string serialize_record(const nlohmann::json& record) {
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RequestLog::RequestLog(std::string path, const std::string& artifact_path, std::shared_ptr<spdlog::logger> logger,
                       const std::vector<std::string>& protected_paths)
    : path_(std::move(path)), logger_(std::move(logger)) {
  if (path_.empty()) return;
  std::vector<std::string> guarded;
  if (!artifact_path.empty()) {
    guarded.push_back(artifact_path);
    const auto parts = continuation_parts(artifact_path);
    guarded.insert(guarded.end(), parts.begin(), parts.end());
  }
  guarded.insert(guarded.end(), protected_paths.begin(), protected_paths.end());
  for (const auto& other : guarded)
    if (same_file(path_, other))
      throw std::invalid_argument("request JSONL log must not overwrite the model artifact");
  server_instance_id_ = make_server_instance_id();
  const bool partial_tail = ends_inside_a_line(path_);
  stream_.open(path_, std::ios::out | std::ios::app);
  if (!stream_.is_open()) {
    server_instance_id_.clear();
    throw std::runtime_error("failed to open request JSONL log for append: " + path_);
  }
  // Close the torn line so this run's first record starts a line of its own;
  // a failure here surfaces with the first record's write.
  if (partial_tail) stream_ << '\n';
}

void RequestLog::append_record(const nlohmann::json& record) {
  if (!enabled()) return;
  append_line(serialize_record(record));
}

void RequestLog::append_line(const std::string& line) {
  bool became_failed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (write_failed_) return;
    stream_ << line << '\n';
    stream_.flush();
    if (!stream_) {
      write_failed_ = true;
      became_failed = true;
    }
  }
  if (became_failed && logger_) {
    try {
      logger_->error("request log disabled | write failed | {}", product::sanitize_for_log(path_));
    } catch (...) {
    }
  }
}

}  // namespace drelix::serve
