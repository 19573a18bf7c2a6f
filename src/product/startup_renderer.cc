/*
 * Turns startup events into log lines and, while a terminal progress display is active, into one
 * status line that is redrawn in place. The observer hands each event to Impl::on_event, which
 * takes the wording from the phase table, updates that phase's timing under the mutex and then
 * draws or logs. Begin has to precede Progress for a phase, because it sets the clocks that rates
 * and intervals are measured from. log_ready belongs at the end, since it reports the total stored
 * when engine startup ended.
 */
#include "product/startup_renderer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <spdlog/logger.h>

#include "product/log_format.h"
#include "product/logging_runtime.h"

namespace drelix::product {
namespace {

struct PhaseText {
  const char* begin;
  const char* end;
  // Sends the begin and end lines to debug and keeps the begin text off the progress display.
  bool detail;
  // Read only for the begin line of a phase without detail while no progress display is active:
  // info if set, debug if not.
  bool announce;
  bool show_rate;
};

// Indexed by the numeric value of StartupPhase, so the rows must follow the order of that enum. If
// kStartupPhaseCount grew without a new row, the last entry would hold null text pointers, which
// on_event would try to turn into strings.
constexpr std::array<PhaseText, kStartupPhaseCount> kPhases = {{
    {"starting engine", "engine startup", false, true, false},
    {"initializing CUDA", "CUDA initialized", true, false, false},
    {"inspecting artifact", "artifact inspected", true, false, false},
    {"planning runtime", "runtime planned", true, false, false},
    {"loading weights", "weights ready", false, true, true},
    {"pinning staging buffers", "staging buffers pinned", true, false, false},
    {"finalizing target", "target finalized", true, false, false},
    {"initializing frontend", "frontend ready", true, false, false},
    {"initializing runtime", "runtime initialized", true, false, false},
    {"pinning host state", "host state pinned", false, true, false},
    {"pinning host KV", "host KV pinned", false, true, false},
    {"preparing CUDA graphs", "CUDA graphs ready", false, false, false},
    {"finalizing engine", "engine finalized", true, false, false},
}};
constexpr PhaseText kUnknownPhase = {"starting unknown phase", "unknown phase complete", true, false, false};

// A drawn line is replaced, so it may change every 0.2 seconds; plain log lines pile up, so a
// phase writes one at most every 10 seconds.
constexpr std::int64_t kRedrawIntervalNs = 200'000'000;
constexpr std::int64_t kPlainLogIntervalNs = 10'000'000'000;
constexpr std::size_t kMaxTerminalLine = 120;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct PhaseTiming {
  std::int64_t last_plain_log_ns = 0;
  std::int64_t last_redraw_ns = 0;
  std::int64_t last_sample_ns = 0;
  std::uint64_t last_completed = 0;
  double rate = 0.0;
};

const char* source_word(std::uint8_t source) {
  switch (source) {
    case 0: return "generic-default";
    case 1: return "compiled-default";
    case 2: return "external";
    default: return "unknown";
  }
}

}  // namespace

// Shared by the renderer and the observers it hands out, so the state lives until the last of them
// is gone.
struct StartupLogRenderer::Impl {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<TerminalProgress> progress;
  std::mutex mutex;  // guards phases, spare, startup_total_ns, failure_reported
  std::array<PhaseTiming, kStartupPhaseCount> phases{};
  PhaseTiming spare;  // timing of phase numbers outside the table
  std::uint64_t startup_total_ns = 0;
  bool failure_reported = false;

  ~Impl() {
    if (progress) progress->clear();
  }

  void on_event(const StartupEvent& event);

 private:
  static std::string begin_line(const PhaseText& text, const StartupEvent& event) {
    std::string line = text.begin;
    if (event.unit == StartupUnit::Bytes && event.total != 0) line += " | " + format_bytes(event.total);
    return line;
  }
  std::string terminal_line(const PhaseText& text, const StartupEvent& e, const PhaseTiming& t) const;
};

std::string StartupLogRenderer::progress_text(const std::string& begin_text, int bar_width, bool counts,
                                              bool rate, bool eta, double fraction, std::uint64_t completed,
                                              std::uint64_t total, double units_per_second) {
  std::string out = "  " + begin_text + " ";
  if (bar_width > 0) {
    // With a width of 20 and a fraction of 0.5, filled is 10: ten '=', one '>' and nine dots. At
    // 1.0 no cell equals filled, so the bar is all '='.
    const auto filled = static_cast<long long>(static_cast<double>(bar_width) * fraction);
    out += '[';
    for (long long i = 0; i < bar_width; ++i) out += i < filled ? '=' : (i == filled ? '>' : '.');
    out += "] ";
  }
  out += format_percent(fraction);
  if (counts) out += " | " + format_bytes(completed) + "/" + format_bytes(total);
  if (rate && units_per_second > 0.0) {
    out += " | " + format_bytes(static_cast<std::uint64_t>(units_per_second)) + "/s";
    // The comparison keeps the unsigned subtraction from wrapping once completed passes total.
    // With 600 of 1000 done at 200 a second, the ETA is 2 seconds.
    if (eta && completed < total)
      out += " | ETA " + format_duration(static_cast<double>(total - completed) / units_per_second);
  }
  return out;
}

std::string StartupLogRenderer::Impl::terminal_line(const PhaseText& text, const StartupEvent& e,
                                                    const PhaseTiming& t) const {
  // Needs a non-zero total, which on_event checks before it calls. The clamp shows a count beyond
  // the total as complete.
  const double fraction =
      std::clamp(static_cast<double>(e.completed) / static_cast<double>(e.total), 0.0, 1.0);
  struct Candidate {
    int width;
    bool rate;
    bool eta;
  };
  // Ordered from fullest to shortest, and the first line under the limit wins: the ETA is given up
  // first, then the rate, then the bar.
  for (const Candidate c : {Candidate{20, true, true}, Candidate{16, true, false}, Candidate{12, false, false},
                            Candidate{0, false, false}}) {
    std::string line = progress_text(text.begin, c.width, true, c.rate, c.eta, fraction, e.completed, e.total, t.rate);
    if (line.size() < kMaxTerminalLine) return line;
  }
  std::string line = "  " + std::string(text.begin) + " " + format_percent(fraction);
  if (line.size() > kMaxTerminalLine - 1) line.resize(kMaxTerminalLine - 1);
  return line;
}

void StartupLogRenderer::Impl::on_event(const StartupEvent& event) {
  const auto index = static_cast<std::size_t>(event.phase);
  const bool known = index < kPhases.size();
  const PhaseText& text = known ? kPhases[index] : kUnknownPhase;
  // Held through the drawing and logging as well, so events from several threads come out one at a
  // time. Nothing called from here may send another event to this renderer, as the mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(mutex);
  PhaseTiming& timing = known ? phases[index] : spare;
  const std::int64_t now = now_ns();
  const double elapsed_s = static_cast<double>(event.elapsed_ns) * 1e-9;
  switch (event.kind) {
    case StartupEventKind::Begin: {
      // Setting the redraw clock back lets the first progress event draw at once. The plain-log
      // clock starts now, so a phase shorter than 10 seconds logs no progress line.
      timing = PhaseTiming{now, now - kRedrawIntervalNs, now, 0, 0.0};
      if (known && event.phase == StartupPhase::EngineStartup) {
        logger->info("starting engine");
      } else if (text.detail) {
        logger->debug("{}", begin_line(text, event));
      } else if (progress->active()) {
        progress->update("  " + begin_line(text, event));
      } else if (text.announce) {
        logger->info("{}", begin_line(text, event));
      } else {
        logger->debug("{}", begin_line(text, event));
      }
      break;
    }
    case StartupEventKind::Progress: {
      // A count that went backwards would wrap in the subtraction below, so the rate is kept and
      // the lower count becomes the new baseline.
      if (event.completed >= timing.last_completed) {
        const double interval = static_cast<double>(now - timing.last_sample_ns) * 1e-9;
        if (interval > 0.0) {
          const double instant = static_cast<double>(event.completed - timing.last_completed) / interval;
          // The first sample is taken whole and later ones are blended in: a rate of 100 and a
          // sample of 200 give 125. A sample without progress leaves the rate alone.
          if (instant > 0.0) timing.rate = timing.rate == 0.0 ? instant : 0.75 * timing.rate + 0.25 * instant;
        }
      }
      timing.last_sample_ns = now;
      timing.last_completed = event.completed;
      const bool drawable = event.unit == StartupUnit::Bytes && event.total != 0;
      if (progress->active()) {
        if (now - timing.last_redraw_ns >= kRedrawIntervalNs) {
          timing.last_redraw_ns = now;
          if (drawable) progress->update(terminal_line(text, event, timing));
        }
      } else if (now - timing.last_plain_log_ns >= kPlainLogIntervalNs) {
        timing.last_plain_log_ns = now;
        if (drawable) {
          const double fraction = static_cast<double>(event.completed) / static_cast<double>(event.total);
          logger->info("{}", StartupLogRenderer::progress_text(text.begin, 0, true, true, true, fraction,
                                                               event.completed, event.total, timing.rate));
        }
      }
      break;
    }
    case StartupEventKind::End: {
      progress->clear();
      if (known && event.phase == StartupPhase::EngineStartup) {
        // Stored for log_ready instead of being logged here. A negative time becomes 0, since the
        // unsigned cast would make it huge.
        startup_total_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(event.elapsed_ns, 0));
        break;
      }
      std::string line = text.end;
      if (event.unit == StartupUnit::Bytes)
        line += " | " + format_bytes(event.completed != 0 ? event.completed : event.total);
      line += " | " + format_duration(elapsed_s);
      // This is the average over the whole phase, not the smoothed rate: 6000 bytes in 3 seconds
      // give 2000 a second.
      if (text.show_rate && elapsed_s > 0.0 && event.completed != 0)
        line += " | " + format_bytes(static_cast<std::uint64_t>(static_cast<double>(event.completed) / elapsed_s)) +
                "/s";
      if (text.detail) {
        logger->debug("{}", line);
      } else {
        logger->info("{}", line);
      }
      break;
    }
    case StartupEventKind::Failed: {
      progress->clear();
      // Only the first failure is logged. When an inner phase fails and the enclosing startup
      // phase then reports failure too, the message names the inner one.
      if (failure_reported) break;
      failure_reported = true;
      logger->error("startup failed | {} | {}", text.begin, format_duration(elapsed_s));
      break;
    }
    default: break;
  }
}

StartupLogRenderer::StartupLogRenderer(const LoggingRuntime& runtime) : impl_(std::make_shared<Impl>()) {
  impl_->logger = runtime.logger();
  impl_->progress = runtime.progress();
}

// The lambda holds its own reference to Impl, so it stays usable after the renderer is destroyed.
StartupObserver StartupLogRenderer::observer() const {
  return [impl = impl_](const StartupEvent& event) { impl->on_event(event); };
}

void StartupLogRenderer::log_ready(const ModelInfo& summary) const {
  impl_->progress->clear();
  std::uint64_t total_ns = 0;
  {
    // The lock covers only the copy, so the logging below does not hold up events.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    total_ns = impl_->startup_total_ns;
  }
  // Zero means that no end of engine startup was recorded, and the load time from the summary
  // stands in. Otherwise 2,500,000,000 ns becomes 2.5 seconds.
  const double total_s = total_ns != 0 ? static_cast<double>(total_ns) * 1e-9 : summary.load_seconds;
  impl_->logger->info("engine ready | {} | total {} | weights {} | CUDA sync {}", sanitize_for_log(summary.name),
                      format_duration(total_s), format_bytes(summary.host_to_device_bytes),
                      summary.cuda_sync);
  impl_->logger->debug(
      "load detail | architecture {} | artifact read {} | H2D {} | staging peak {} | device objects {} | host "
      "objects {}",
      sanitize_for_log(summary.architecture), format_bytes(summary.bytes_read),
      format_bytes(summary.host_to_device_bytes), format_bytes(summary.peak_staging_bytes),
      format_grouped(summary.device_object_count), format_grouped(summary.host_object_count));
  impl_->logger->debug("context cost | transfer {} | prefill {} | signature {}", source_word(summary.transfer_source),
                       source_word(summary.prefill_source), sanitize_for_log(summary.prefill_signature));
}

}  // namespace drelix::product
