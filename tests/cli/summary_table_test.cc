// The phase table and summary: fixed columns, value formatters, and rows
// that appear only when their figures exist.
#include "cli/summary_table.h"

#include <gtest/gtest.h>

namespace drelix {
namespace {

// The value of the summary row with `label`, or "<absent>".
std::string row_value(const std::string& text, const std::string& label) {
  // The section name is padded to 12 characters and the label to 26, so values normally start at
  // column 38.
  const std::string prefix = "summary     " + label;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind(prefix, 0) == 0) {
      std::size_t value = prefix.size();
      while (value < 38 && value < line.size() && line[value] == ' ') ++value;
      // Only padding may lie between the label and column 38. A search for "thinking control" thus
      // skips the "thinking control tokens" row, where the scan stops at the "t" of "tokens".
      // Labels of 26 characters or more have no padding, so their value follows directly.
      if (value == 38 || label.size() >= 26) return line.substr(value);
    }
    start = end + 1;
  }
  return "<absent>";
}

// The figures give round rates: 100 prompt tokens in 0.5 s, and five generated tokens with 2.0 s
// of decoding. The total of 2.6 s differs from prefill plus decode, so a row that used the wrong
// one would show it.
GenerationResult sample_result() {
  GenerationResult result;
  result.prompt.prompt_tokens = 100;
  result.token_ids = {5, 6, 7, 8, 9};
  result.finish_reason = FinishReason::StopToken;
  result.prepare_seconds = 0.0015;
  result.prefill_seconds = 0.5;
  result.decode_seconds = 2.0;
  result.total_seconds = 2.6;
  return result;
}

TEST(SummaryTableTest, RowLayout) {
  EXPECT_EQ(phase_table_header(), "phase       detail                      elapsed/progress\n");
  EXPECT_EQ(phase_row("generate", "decode", 12.34), "generate    decode                           12.3s\n");
  EXPECT_EQ(summary_row("prompt tokens", "7"), "summary     prompt tokens             7\n");
  // This label has 31 characters, more than its 26-wide column. It is neither cut nor separated
  // from the value.
  EXPECT_EQ(summary_row("a label of more than twenty-six", "v"), "summary     a label of more than twenty-sixv\n");
  EXPECT_EQ(token_id_row({1, -2, 30}), "tokens      generated ids             1 -2 30\n");
  // An empty list still prints the label with its padding.
  EXPECT_EQ(token_id_row({}), "tokens      generated ids             \n");
}

TEST(SummaryTableTest, Formatters) {
  // The default configuration has temperature 0, for which the other sampling fields are not
  // printed.
  ops::SamplingConfig sampling;
  EXPECT_EQ(format_sampling(sampling), "greedy (temperature 0)");
  sampling.temperature = 0.6f;
  sampling.top_k = 20;
  sampling.top_p = 0.95f;
  EXPECT_EQ(format_sampling(sampling), "temp=0.60 top_p=0.95 top_k=20 min_p=0.00 presence=0.00 freq=0.00 seed=0");
  // This is 2^64 - 1, the largest unsigned 64-bit value. It would print differently if the seed
  // passed through a signed type or a double.
  sampling.seed = 18446744073709551615ull;
  sampling.presence_penalty = -1.5f;
  EXPECT_EQ(format_sampling(sampling),
            "temp=0.60 top_p=0.95 top_k=20 min_p=0.00 presence=-1.50 freq=0.00 seed=18446744073709551615");
  // A zero count or a zero duration gives "n/a", so no division by zero is printed as a rate.
  EXPECT_EQ(format_rate(0, 1), "n/a");
  EXPECT_EQ(format_rate(10, 0), "n/a");
  EXPECT_EQ(format_rate(123, 10), "12.3 tok/s");
  // The unit is chosen for each value on its own: 512 stays in bytes while 2048 becomes 2.00 KiB.
  EXPECT_EQ(format_byte_pair(512, 2048), "512 B / 2.00 KiB");
  EXPECT_EQ(finish_reason_name(FinishReason::Cancelled), "cancelled");
  // A value with no name falls back to "unknown"; the name functions below do the same.
  EXPECT_EQ(finish_reason_name(static_cast<FinishReason>(7)), "unknown");
  EXPECT_EQ(kv_cache_type_name(2), "fp8-e4m3-row256");
  EXPECT_EQ(kv_cache_type_name(9), "unknown");
  EXPECT_EQ(speculative_backend_name(3), "dflash2");
  EXPECT_EQ(speculative_backend_name(4), "unknown");
}

TEST(SummaryTableTest, PhaseRowsThenSummaryInOrder) {
  EngineStatistics statistics;
  statistics.device = 1;
  statistics.max_context = 4096;
  statistics.kv_capacity_mode = 1;
  statistics.kv_capacity = 8192;
  statistics.kv_capacity_page_groups = 3;
  statistics.kv_capacity_max_page_groups = 9;
  statistics.kv_cache = 1;
  statistics.weights = {4096, 2048, 2048};
  statistics.workspace = {1 << 20, 10, 512};
  statistics.runtime_reservation_bytes = 1024;
  const std::string text = summary_text(sample_result(), ops::SamplingConfig{}, statistics);
  // A match at position 0 means the text begins with exactly this block, which fixes the row
  // order. The times also show the unit switch: 0.0015 s prints as 1.50 ms, 0.5 s as 500 ms and
  // 2.0 s as 2.0s.
  EXPECT_EQ(text.rfind("prepare     render/preprocess              1.50 ms\n"
                       "generate    vision                            0 us\n"
                       "generate    text prefill                    500 ms\n"
                       "generate    decode                            2.0s\n"
                       "generate    total                             2.6s\n"
                       "summary     sampling                  greedy (temperature 0)\n"
                       "summary     finish reason             stop-token\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(row_value(text, "prompt tokens"), "100");
  EXPECT_EQ(row_value(text, "generated tokens"), "5");
  // The sample sets no thinking budget, so the row is left out instead of showing zero.
  EXPECT_EQ(row_value(text, "thinking budget"), "<absent>");
  // Prefill plus decode, 0.5 + 2.0; the preparation time and the separate total of 2.6 s do not
  // enter.
  EXPECT_EQ(row_value(text, "model elapsed"), "2.5s");
  EXPECT_EQ(row_value(text, "prefill speed"), "200.0 tok/s");
  // The first token is not counted as a decode step, so the rate is (5 - 1) / 2.0. Counting all
  // five would give 2.5.
  EXPECT_EQ(row_value(text, "decode speed"), "2.0 tok/s");
  // All five tokens count here, over the model time: 5 / 2.5.
  EXPECT_EQ(row_value(text, "throughput (overall)"), "2.0 tok/s");
  EXPECT_EQ(row_value(text, "device"), "1");
  EXPECT_EQ(row_value(text, "KV capacity policy"), "auto");
  EXPECT_EQ(row_value(text, "KV page groups"), "3 / 9");
  EXPECT_EQ(row_value(text, "gpu weights used"), "2.00 KiB / 4.00 KiB");
  EXPECT_EQ(row_value(text, "kv cache dtype"), "int8-group64");
  EXPECT_EQ(row_value(text, "gpu workspace peak"), "512 B / 1.00 MiB");
  // 5120 bytes, which equals the 4096 of weights plus the 1024 reserved for the runtime. The 1 MiB
  // workspace figure is not added.
  EXPECT_EQ(row_value(text, "planned device total"), "5.00 KiB");
  // Taking everything from the last match to the end also proves that this is the final row.
  EXPECT_EQ(text.substr(text.rfind("summary     planned device total")), "summary     planned device total      5.00 KiB\n");
  EXPECT_EQ(text.find("mtp"), std::string::npos);
}

TEST(SummaryTableTest, EmptyGenerationsHaveNoRates) {
  GenerationResult result = sample_result();
  // With no prefill time and no tokens each rate has a zero operand, so all three print "n/a".
  result.prefill_seconds = 0;
  result.token_ids = {};
  std::string text = summary_text(result, {}, {});
  EXPECT_EQ(row_value(text, "generated tokens"), "0");
  EXPECT_EQ(row_value(text, "prefill speed"), "n/a");
  EXPECT_EQ(row_value(text, "decode speed"), "n/a");
  EXPECT_EQ(row_value(text, "throughput (overall)"), "n/a");
  EXPECT_EQ(row_value(text, "KV capacity policy"), "explicit");
  // A single token leaves 1 - 1 = 0 decode steps, so there is still no decode rate although decode
  // time was recorded.
  result.token_ids = {1};
  text = summary_text(result, {}, {});
  EXPECT_EQ(row_value(text, "decode speed"), "n/a");
}

TEST(SummaryTableTest, ThinkingBudgetRows) {
  GenerationResult result = sample_result();
  result.thinking_budget = 100;
  result.model_thinking_tokens = 40;
  result.thinking_control_tokens = 3;
  std::string text = summary_text(result, {}, {});
  EXPECT_EQ(row_value(text, "thinking budget"), "100");
  EXPECT_EQ(row_value(text, "model thinking tokens"), "40");
  EXPECT_EQ(row_value(text, "thinking control tokens"), "3");
  // The wording follows the applied flag alone: three control tokens are counted, yet the row says
  // "not applied" until the flag is set.
  EXPECT_EQ(row_value(text, "thinking control"), "not applied");
  EXPECT_LT(text.find("thinking control"), text.find("model elapsed"));
  result.thinking_control_applied = true;
  EXPECT_EQ(row_value(summary_text(result, {}, {}), "thinking control"), "applied");
}

TEST(SummaryTableTest, SpeculativeRows) {
  GenerationResult result = sample_result();
  // Two rows are derived. The acceptance rate is 25 / 30, or 83.3%, and the acceptance length is
  // 25 accepted over 10 rounds plus one token per round, or 3.50. The counts by position are
  // printed as given.
  result.speculative = {1, true, 3, 10, 30, 25, 2, {9, 7, 4}};
  const std::string text = summary_text(result, {}, {});
  const std::string tail = text.substr(text.find("summary     mtp draft window"));
  EXPECT_EQ(tail,
            "summary     mtp draft window          3\n"
            "summary     mtp rounds                10\n"
            "summary     mtp fallback steps        2\n"
            "summary     mtp drafted tokens        30\n"
            "summary     mtp accepted tokens       25\n"
            "summary     mtp acceptance rate       83.3%\n"
            "summary     mtp acceptance length     3.50 tok/round\n"
            "summary     mtp accepted by pos       9,7,4\n");
  // With no rounds and nothing drafted the rate row stays as "n/a", while the length and position
  // rows disappear. Backend 2 also changes the label prefix to "dflash".
  result.speculative = {2, true, 4, 0, 0, 0, 0, {}};
  const std::string idle = summary_text(result, {}, {});
  EXPECT_EQ(row_value(idle, "dflash acceptance rate"), "n/a");
  EXPECT_EQ(row_value(idle, "dflash acceptance length"), "<absent>");
  EXPECT_EQ(row_value(idle, "dflash accepted by pos"), "<absent>");
}

}  // namespace
}  // namespace drelix
