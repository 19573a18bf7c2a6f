/*
 * Builds the run report as strings and writes it to standard error. The row builders pad the first
 * two columns and return finished lines, which summary_text joins in a fixed order from the
 * generation result, the sampling settings and the engine statistics. Codes become names through
 * bounds-checked tables, and the product helpers format durations, sizes and rates. The print
 * functions only pass built text to one shared writer, and nothing is kept between calls.
 */
#include "cli/summary_table.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "product/log_format.h"

namespace drelix {
namespace {

// phase_table_header holds its blanks as literal text, so changing a width here does not move the
// header's columns.
constexpr std::size_t kPhaseWidth = 12;
constexpr std::size_t kDetailWidth = 26;
constexpr std::size_t kElapsedWidth = 12;

// Pads with blanks to `width`; longer text is kept whole.
std::string pad_right(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Puts the blanks in front, so values of different lengths line up at their right edge; text
// already at the width or beyond comes back unchanged.
std::string pad_left(const std::string& text, std::size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// Uses the code as an index, so the order of the names must match the numeric values. A code of N
// or more gives "unknown" instead of reading past the array: with five names, code 4 is the last
// entry and code 5 is "unknown".
template <std::size_t N>
std::string code_name(const std::array<std::string_view, N>& names, std::uint64_t code) {
  return std::string(code < N ? names[code] : std::string_view("unknown"));
}

// Writes by length in one call, then flushes, so the text is out before the caller goes on.
void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Puts the backend's name in front of each label, giving rows such as "mtp rounds". Rows whose
// figures would have no meaning are replaced by "n/a" or left out.
std::string speculative_rows(const SpeculativeStats& stats) {
  const std::string name = speculative_backend_name(stats.backend);
  std::string out;
  out += summary_row(name + " draft window", std::to_string(stats.draft_window));
  out += summary_row(name + " rounds", std::to_string(stats.rounds));
  out += summary_row(name + " fallback steps", std::to_string(stats.fallback_steps));
  out += summary_row(name + " drafted tokens", std::to_string(stats.drafted_tokens));
  out += summary_row(name + " accepted tokens", std::to_string(stats.accepted_tokens));
  // With nothing drafted there is no ratio to divide, so the row reads "n/a". Otherwise
  // format_percent gets a fraction, not a percentage: 30 accepted of 40 drafted is passed as 0.75.
  out += summary_row(name + " acceptance rate",
                     stats.drafted_tokens == 0
                         ? std::string("n/a")
                         : product::format_percent(static_cast<double>(stats.accepted_tokens) /
                                                   static_cast<double>(stats.drafted_tokens)));
  // Accepted tokens per round plus one: 30 accepted over 20 rounds is 1.5 + 1.0, shown as "2.50
  // tok/round". Without rounds the division has no meaning, so the row is dropped.
  if (stats.rounds != 0) {
    const double length = static_cast<double>(stats.accepted_tokens) / static_cast<double>(stats.rounds) + 1.0;
    out += summary_row(name + " acceptance length", product::format_fixed(length, 2) + " tok/round");
  }
  if (!stats.accepted_per_position.empty()) {
    std::string counts;
    for (const std::uint64_t count : stats.accepted_per_position) {
      // The comma goes in only once something precedes it, so counts 9, 5 and 2 become "9,5,2"
      // with no blank and no trailing comma.
      if (!counts.empty()) counts += ',';
      counts += std::to_string(count);
    }
    out += summary_row(name + " accepted by pos", counts);
  }
  return out;
}

}  // namespace

std::string phase_table_header() { return "phase       detail                      elapsed/progress\n"; }

// An empty list still gives a row, with the two padded columns and nothing after them.
std::string token_id_row(const std::vector<TokenId>& token_ids) {
  std::string ids;
  for (const TokenId id : token_ids) {
    if (!ids.empty()) ids += ' ';
    ids += std::to_string(id);
  }
  return pad_right("tokens", kPhaseWidth) + pad_right("generated ids", kDetailWidth) + ids + "\n";
}

std::string phase_row(const std::string& phase, const std::string& detail, double seconds) {
  return pad_right(phase, kPhaseWidth) + pad_right(detail, kDetailWidth) +
         pad_left(product::format_duration(seconds), kElapsedWidth) + "\n";
}

std::string summary_row(const std::string& label, const std::string& value) {
  return pad_right("summary", kPhaseWidth) + pad_right(label, kDetailWidth) + value + "\n";
}

std::string format_sampling(const ops::SamplingConfig& sampling) {
  // The negated test sends a NaN temperature here along with zero and negative ones. The other
  // settings are then left out of the row.
  if (!(sampling.temperature > 0.0f)) return "greedy (temperature 0)";
  return "temp=" + product::format_fixed(sampling.temperature, 2) +
         " top_p=" + product::format_fixed(sampling.top_p, 2) + " top_k=" + std::to_string(sampling.top_k) +
         " min_p=" + product::format_fixed(sampling.min_p, 2) +
         " presence=" + product::format_fixed(sampling.presence_penalty, 2) +
         " freq=" + product::format_fixed(sampling.frequency_penalty, 2) + " seed=" + std::to_string(sampling.seed);
}

std::string format_rate(double count, double seconds) {
  // Written as negated comparisons so that NaN also ends in "n/a", and the division below never
  // sees a zero time. For example, 50 tokens in 2 seconds passes 25 to the formatter.
  if (!(count > 0.0) || !(seconds > 0.0)) return "n/a";
  return product::format_si_value(count / seconds, "tok");
}

std::string format_byte_pair(std::uint64_t a, std::uint64_t b) {
  return product::format_bytes(a) + " / " + product::format_bytes(b);
}

// The names are indexed by the enum's numeric value, so a new or reordered FinishReason needs the
// same change in this list; value 3 reads "stop-token".
std::string finish_reason_name(FinishReason reason) {
  static constexpr std::array<std::string_view, 6> kNames = {"none",       "output-limit", "context-capacity",
                                                             "stop-token", "stop-string",  "cancelled"};
  return code_name(kNames, static_cast<std::uint8_t>(reason));
}

std::string kv_cache_type_name(std::uint8_t kv_cache) {
  static constexpr std::array<std::string_view, 5> kNames = {"bf16", "int8-group64", "fp8-e4m3-row256", "nvfp4",
                                                             "k8v4"};
  return code_name(kNames, kv_cache);
}

// Also supplies the label prefix in speculative_rows, so a longer name widens those labels and can
// push their values past the column.
std::string speculative_backend_name(std::uint8_t backend) {
  static constexpr std::array<std::string_view, 4> kNames = {"none", "mtp", "dflash", "dflash2"};
  return code_name(kNames, backend);
}

std::string summary_text(const GenerationResult& result, const ops::SamplingConfig& sampling,
                         const EngineStatistics& statistics) {
  const std::uint64_t generated = result.token_ids.size();
  // The sum of the three model phases; preparation time is left out. The "total" row shows the
  // result's own total_seconds and is not computed from these parts.
  const double model_elapsed = result.vision_seconds + result.prefill_seconds + result.decode_seconds;
  std::string out;
  out += phase_row("prepare", "render/preprocess", result.prepare_seconds);
  out += phase_row("generate", "vision", result.vision_seconds);
  out += phase_row("generate", "text prefill", result.prefill_seconds);
  out += phase_row("generate", "decode", result.decode_seconds);
  out += phase_row("generate", "total", result.total_seconds);

  out += summary_row("sampling", format_sampling(sampling));
  out += summary_row("finish reason", finish_reason_name(result.finish_reason));
  out += summary_row("prompt tokens", std::to_string(result.prompt.prompt_tokens));
  out += summary_row("reused prompt tokens", std::to_string(result.reused_prompt_tokens));
  out += summary_row("generated tokens", std::to_string(generated));
  // Tests whether a budget was set, not its size, so a budget of 0 still prints these four rows.
  if (result.thinking_budget.has_value()) {
    out += summary_row("thinking budget", std::to_string(*result.thinking_budget));
    out += summary_row("model thinking tokens", std::to_string(result.model_thinking_tokens));
    out += summary_row("thinking control tokens", std::to_string(result.thinking_control_tokens));
    out += summary_row("thinking control", result.thinking_control_applied ? "applied" : "not applied");
  }
  out += summary_row("model elapsed", product::format_duration(model_elapsed));
  out += summary_row("prefill speed", format_rate(result.prompt.prompt_tokens, result.prefill_seconds));
  // The first token is not counted, so 101 tokens in 2 seconds give 50 per second and a single
  // token gives "n/a". The count is unsigned, so the zero case is handled apart; 0 - 1 would wrap
  // to a huge number.
  out += summary_row("decode speed",
                     format_rate(generated == 0 ? 0.0 : static_cast<double>(generated - 1), result.decode_seconds));
  // Divides by the model phases together, so vision and prefill time lower this figure but not the
  // decode speed.
  out += summary_row("throughput (overall)", format_rate(static_cast<double>(generated), model_elapsed));

  out += summary_row("device", std::to_string(statistics.device));
  out += summary_row("max context", std::to_string(statistics.max_context));
  // Only mode 1 reads "auto"; every other value is shown as "explicit".
  out += summary_row("KV capacity policy", statistics.kv_capacity_mode == 1 ? "auto" : "explicit");
  out += summary_row("KV capacity", std::to_string(statistics.kv_capacity));
  out += summary_row("KV page groups", std::to_string(statistics.kv_capacity_page_groups) + " / " +
                                           std::to_string(statistics.kv_capacity_max_page_groups));
  out += summary_row("gpu weights used",
                     format_byte_pair(statistics.weights.used_bytes, statistics.weights.capacity_bytes));
  out += summary_row("gpu sequence used",
                     format_byte_pair(statistics.sequence.used_bytes, statistics.sequence.capacity_bytes));
  out += summary_row("kv cache dtype", kv_cache_type_name(statistics.kv_cache));
  out += summary_row("kv cache payload", product::format_bytes(statistics.kv_payload_bytes));
  // Shows the peak, where the weights and sequence rows show used bytes.
  out += summary_row("gpu workspace peak",
                     format_byte_pair(statistics.workspace.peak_used_bytes, statistics.workspace.capacity_bytes));
  out += summary_row("runtime reservation", product::format_bytes(statistics.runtime_reservation_bytes));
  out += summary_row("free after weights", product::format_bytes(statistics.available_after_weights_bytes));
  out += summary_row("free after startup", product::format_bytes(statistics.available_after_startup_bytes));
  out += summary_row("KV capacity headroom", product::format_bytes(statistics.kv_capacity_headroom_bytes));
  out += summary_row("planned slack", product::format_bytes(statistics.planned_slack_bytes));
  out += summary_row("CUDA Graph allowance", product::format_bytes(statistics.cuda_graph_allowance_bytes));
  // Counts the full capacity of the weights block, not its used bytes, plus the runtime
  // reservation.
  out += summary_row("planned device total",
                     product::format_bytes(statistics.weights.capacity_bytes + statistics.runtime_reservation_bytes));

  if (result.speculative.present) out += speculative_rows(result.speculative);
  return out;
}

void print_phase_row(const std::string& phase, const std::string& detail, double seconds) {
  write_stderr(phase_row(phase, detail, seconds));
}

void print_summary_row(const std::string& label, const std::string& value) { write_stderr(summary_row(label, value)); }

void print_summary(const GenerationResult& result, const ops::SamplingConfig& sampling,
                   const EngineStatistics& statistics) {
  write_stderr(summary_text(result, sampling, statistics));
}

}  // namespace drelix
