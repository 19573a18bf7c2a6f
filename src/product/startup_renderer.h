// Start-up log renderer: turns the engine's start-up events into console
// output — a begin and end line per phase, a live progress bar while weights
// stream in (on a terminal), a plain progress line at most every 10 s
// otherwise, one failure line, and the ready summary. The engine may deliver
// events from more than one thread, so the renderer's state is guarded by its
// own mutex; drawing goes through the logging runtime's sink.
#pragma once

#include <memory>
#include <string>

#include "runtime/engine/engine_options.h"
#include "runtime/engine/public/startup.h"

namespace drelix::product {

class LoggingRuntime;

class StartupLogRenderer {
 public:
  explicit StartupLogRenderer(const LoggingRuntime& runtime);

  // The observer keeps the renderer's state alive on its own.
  StartupObserver observer() const;
  // The ready summary of a loaded model; clears the progress line first.
  void log_ready(const ModelInfo& info) const;

  // The progress text of the line builder, exposed for its table of widths.
  static std::string progress_text(const std::string& begin_text, int bar_width, bool counts, bool rate,
                                   bool eta, double fraction, std::uint64_t completed, std::uint64_t total,
                                   double units_per_second);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace drelix::product
