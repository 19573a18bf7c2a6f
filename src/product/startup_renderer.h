// Start-up log renderer: turns the engine's start-up events into console
// output — a begin and end line per phase, a live progress bar while weights
// stream in (on a terminal), a plain progress line at most every 10 s
// otherwise, one failure line, and the ready summary. The engine may deliver
// events from more than one thread, so the renderer's state is guarded by its
// own mutex; drawing goes through the logging runtime's sink.
#pragma once

#include <memory>
#include <string>

#include "runtime/engine/startup.h"

namespace drelix::product {

class LoggingRuntime;

// What the ready summary prints about a loaded model.
struct StartupReadySummary {
  std::string name;
  std::string architecture;
  double load_seconds = 0.0;
  std::uint64_t bytes_read = 0;
  std::uint64_t host_to_device_bytes = 0;
  std::uint64_t peak_staging_bytes = 0;
  std::uint64_t device_object_count = 0;
  std::uint64_t host_object_count = 0;
  std::string cuda_sync_schedule;
  std::uint8_t transfer_source = 0;
  std::uint8_t prefill_source = 0;
  std::string prefill_signature;
};

class StartupLogRenderer {
 public:
  explicit StartupLogRenderer(const LoggingRuntime& runtime);

  // The observer keeps the renderer's state alive on its own.
  StartupObserver observer() const;
  void log_ready(const StartupReadySummary& summary) const;

  // The progress text of the line builder, exposed for its table of widths.
  static std::string progress_text(const std::string& begin_text, int bar_width, bool counts, bool rate,
                                   bool eta, double fraction, std::uint64_t completed, std::uint64_t total,
                                   double units_per_second);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace drelix::product
