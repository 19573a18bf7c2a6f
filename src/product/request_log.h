// The server's JSON-lines request log: one sorted, compact JSON record per
// line, appended to the file given by --request-log-jsonl. Owned by the HTTP
// server; hooks run on HTTP worker threads, the statistics thread and the main
// thread. mutex_ guards stream_ and write_failed_ (held only while one line is
// written and flushed).
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace drelix {
class Engine;
struct SamplingDefaults;
struct ModelInfo;
struct EngineStatistics;
}  // namespace drelix

namespace drelix::serve {

struct ThroughputSample;
struct ServeOptions;
struct RequestSummary;
struct RejectedRequestSummary;
struct GenerationOutcome;

inline constexpr const char* kRequestLogArtifactType = "drelix_serve_request_log";
inline constexpr int kRequestLogSchemaVersion = 21;

// The five members every record carries.
nlohmann::json make_record_envelope(const std::string& server_instance_id, std::uint64_t timestamp_unix_ms,
                                    const std::string& event);

// Milliseconds since the Unix epoch, system clock, truncated.
std::uint64_t unix_time_ms();

// Serialises a record the way every line is written: compact, raw UTF-8.
// Invalid UTF-8 in a string is replaced by U+FFFD so one bad value never
// drops a record.
std::string serialize_record(const nlohmann::json& record);

class RequestLog {
 public:
  // An empty path leaves the log off. Throws std::invalid_argument
  // "request JSONL log must not overwrite the model artifact" when the path
  // names the artifact, one of its continuation part files (read from the
  // artifact's directory) or one of `protected_paths`, in any spelling or
  // through a symbolic or hard link; std::runtime_error
  // "failed to open request JSONL log for append: <path>" when it can't open.
  // A file whose last line was torn by an earlier run gets a line feed first.
  RequestLog(std::string path, const std::string& artifact_path, std::shared_ptr<spdlog::logger> logger,
             const std::vector<std::string>& protected_paths = {});

  bool enabled() const { return stream_.is_open(); }
  const std::string& path() const { return path_; }
  const std::string& server_instance_id() const { return server_instance_id_; }

  // Appends one record (envelope already in it). Thread-safe; never throws
  // for I/O failures: the first failed write disables the log with one error
  // line, and later records are dropped silently.
  void append_record(const nlohmann::json& record);

  // Record hooks: each does nothing while the log is off.
  // Reads the artifact's size and the GPU's identity itself.
  void record_server_start(const ServeOptions& options, const Engine& engine,
                           const SamplingDefaults& sampling_defaults, const std::string& public_model_id,
                           const ModelInfo& model, const EngineStatistics& statistics);
  void record_throughput(const ThroughputSample& sample);
  void record_request_start(const RequestSummary& summary);
  void record_request_error(const RequestSummary& summary, const std::string& message);
  void record_request_rejected(const RejectedRequestSummary& summary);
  void record_request_done(const RequestSummary& summary, const GenerationOutcome& outcome);

 private:
  void append_line(const std::string& line);

  std::string path_;
  std::string server_instance_id_;
  std::ofstream stream_;
  std::mutex mutex_;
  std::shared_ptr<spdlog::logger> logger_;
  bool write_failed_ = false;
};

}  // namespace drelix::serve
