// The report drelix writes to standard error after the answer: the header,
// the optional token-id row, one row per generation phase and the summary
// rows (effective sampling, finish reason, token counts, thinking-budget
// figures, speeds, memory and KV-capacity plan, speculative statistics).
// The *_text and *_row functions build the text; the print_* functions write
// it to standard error. Main thread only; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ops/sampling_config.h"
#include "runtime/engine/generation.h"
#include "runtime/engine/public/statistics.h"

namespace drelix {

// "phase       detail                      elapsed/progress\n".
std::string phase_table_header();
// "tokens" and "generated ids" padded, then the ids separated by blanks.
std::string token_id_row(const std::vector<TokenId>& token_ids);
// Phase word in 12 columns, detail in 26, the duration right-aligned in 12.
std::string phase_row(const std::string& phase, const std::string& detail, double seconds);
// "summary" in 12 columns, the label in 26, then the value.
std::string summary_row(const std::string& label, const std::string& value);
// The phase rows, the summary rows and, when present, the speculative rows.
std::string summary_text(const GenerationResult& result, const ops::SamplingConfig& sampling,
                         const EngineStatistics& statistics);

void print_phase_row(const std::string& phase, const std::string& detail, double seconds);
void print_summary_row(const std::string& label, const std::string& value);
void print_summary(const GenerationResult& result, const ops::SamplingConfig& sampling,
                   const EngineStatistics& statistics);

std::string format_sampling(const ops::SamplingConfig& sampling);
// "n/a" unless both are positive, else the rate in "tok/s".
std::string format_rate(double count, double seconds);
// "<a> / <b>" in binary byte units.
std::string format_byte_pair(std::uint64_t a, std::uint64_t b);

std::string finish_reason_name(FinishReason reason);
std::string kv_cache_type_name(std::uint8_t kv_cache);
std::string speculative_backend_name(std::uint8_t backend);

}  // namespace drelix
