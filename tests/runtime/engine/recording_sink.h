/*
 * Turns the callbacks of a streaming request into a flat list of strings that a test can compare
 * in one assertion.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/engine/generation.h"

namespace drelix::testing {

// Records every event a streaming request delivers, in order.
class RecordingSink : public OutputSink {
 public:
  std::vector<std::string> events;  // "start", "progress", "timing", "text:<channel>:<text>"
  std::vector<GenerationTimingObservation> timings;
  std::function<void(const OutputText&)> on_text_hook;

  void on_generation_start(const GenerationStart&) override { events.push_back("start"); }
  void on_prompt_progress(const PromptProgress&) override { events.push_back("progress"); }
  void on_timing(const GenerationTimingObservation& timing) override {
    events.push_back("timing");
    timings.push_back(timing);
  }
  void on_text(OutputText text) override {
    // The hook runs before the event is recorded, so a hook that throws leaves no entry for that
    // text.
    if (on_text_hook) on_text_hook(text);
    // A channel other than Reasoning is written as "c:".
    events.push_back(std::string("text:") + (text.channel == OutputChannel::Reasoning ? "r:" : "c:") +
                     text.text);
  }
};

}  // namespace drelix::testing
