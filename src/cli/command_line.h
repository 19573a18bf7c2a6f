// drelix: the command-line generator. This header holds its command line:
// the parsed option record, the parser that refuses every malformed or
// contradictory combination before anything is loaded, and the usage text.
// Pure functions of the argument vector; they perform no I/O. Called once, on
// the main thread, by cli_main (cli/cli_main.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "models/qwen3_5/frontend/tokenizer_types.h"
#include "runtime/engine/kv_capacity.h"
#include "runtime/engine/request_options.h"
#include "runtime/engine/sampling.h"

namespace drelix {

// Device bytes that `--kv-capacity auto` leaves free when sizing the KV cache.
inline constexpr std::uint64_t kAutoKvHeadroomBytes = 1073741824;

struct CommandLineOptions {
  bool help = false;  // --help or -h came first; nothing else was parsed
  std::filesystem::path model_path;
  std::filesystem::path chat_template_path;  // empty: the artifact's own template
  std::string prompt;                        // empty counts as not given
  std::filesystem::path messages_path;       // empty counts as not given
  std::uint32_t max_new_tokens = 128;
  std::uint32_t max_context = 2048;
  KvCapacityPolicy kv_capacity{KvCapacityMode::Explicit, 2048, 0};
  std::uint32_t prefill_chunk = 1024;
  std::uint32_t device = 0;  // at most 2147483647
  std::uint8_t kv_dtype = 0;             // 0 bf16, 1 int8, 2 fp8, 3 nvfp4, 4 k8v4
  std::uint8_t speculative_backend = 0;  // 0 none, 1 mtp, 2 dflash, 3 dflash2
  std::uint32_t draft_tokens = 0;
  bool lm_head_draft = false;
  bool vision = false;
  bool cuda_graph = true;
  bool raw_output = false;
  bool print_token_ids = false;
  std::optional<bool> thinking;  // the command line can only switch it off
  std::optional<std::uint32_t> thinking_budget;
  std::optional<std::uint8_t> reasoning_effort;  // 0 none .. 6 max
  std::vector<TokenId> stop_token_ids;
  std::vector<StopString> stop_strings;
  SamplingOverrides sampling;
  bool greedy = false;
  int log_level = 2;  // 0 trace .. 6 off
};

// Parses and checks the whole command line; std::invalid_argument with the
// first failure's message.
CommandLineOptions parse_command_line(int argc, char** argv);

// The usage text for a program invoked as `program`.
std::string print_usage(const std::string& program);

// The argument after the option at `index`; advances `index`. Throws
// "<option> needs a value" when there is none.
std::string next_option_value(int& index, int argc, char** argv, const std::string& option);

// Decimal unsigned numbers and floats; each failure is std::invalid_argument
// "invalid <name>: <text>". `name` is the option without its dashes.
std::uint64_t parse_u64_option(const std::string& text, const std::string& name);
std::uint32_t parse_u32_option(const std::string& text, const std::string& name, bool allow_zero);
float parse_float_option(const std::string& text, const std::string& name, float low, float high);

// "none" 0, "minimal" 1, "low" 2, "medium" 3, "high" 4, "xhigh" 5, "max" 6.
std::uint8_t parse_reasoning_effort(const std::string& word);

}  // namespace drelix
