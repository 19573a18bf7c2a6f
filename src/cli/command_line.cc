/*
 * Parses the argument vector in two stages. First, each argument is looked up in a table of value
 * options and then in a table of flags, and the handler found there writes into a shared
 * ParseState. Once all arguments are read, finish_command_line fills in values that depend on
 * others and refuses contradictions, so the order of options does not affect those checks. Each
 * refusal is thrown as std::invalid_argument, so a caller gets either a complete record or the
 * first failure.
 */
#include "cli/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "product/logging_runtime.h"

namespace drelix {
namespace {

constexpr std::uint64_t kMaxSignedInt32 = 2147483647;

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Shared by the number parsers, so that their failures read alike, for example "invalid top-k:
// abc".
[[noreturn]] void refuse_value(const std::string& name, const std::string& text) {
  refuse("invalid " + name + ": " + text);
}

// Parse state beyond the option record: whether an explicit KV capacity was
// given decides whether it follows --max-context at the end.
struct ParseState {
  CommandLineOptions options;
  // The mode alone cannot tell, since an untouched record already holds an explicit capacity of
  // 2048.
  bool kv_capacity_given = false;
};

using ValueHandler = void (*)(ParseState&, const std::string&);
using FlagHandler = void (*)(ParseState&);

// The handlers are plain function pointers, so the lambdas in the tables can capture nothing and
// get all they change through ParseState.
struct ValueOption {
  std::string_view name;
  ValueHandler handle;
};

struct FlagOption {
  std::string_view name;
  FlagHandler handle;
};

// Returns the position of the word in the list, so the order of the words is the encoding: "fp8"
// in the kv-dtype list gives 2. Reordering a list or inserting into its middle changes the codes
// that other code receives. Matching is exact and case-sensitive.
std::uint8_t parse_word(const std::string& text, std::initializer_list<std::string_view> words,
                        const std::string& failure) {
  std::uint8_t code = 0;
  for (const std::string_view word : words) {
    if (text == word) return code;
    ++code;
  }
  refuse(failure + text);
}

// A repeated option overwrites its earlier value, so the last one wins, except for the stop
// options, which append. Handlers check only their own value; rules that involve several options
// belong in finish_command_line.
const ValueOption kValueOptions[] = {
    {"--prompt", [](ParseState& s, const std::string& v) { s.options.prompt = v; }},
    {"--messages", [](ParseState& s, const std::string& v) { s.options.messages_path = std::filesystem::path(v); }},
    {"--chat-template",
     [](ParseState& s, const std::string& v) { s.options.chat_template_path = std::filesystem::path(v); }},
    {"--max-new",
     [](ParseState& s, const std::string& v) { s.options.max_new_tokens = parse_u32_option(v, "max-new", false); }},
    {"--max-context",
     [](ParseState& s, const std::string& v) { s.options.max_context = parse_u32_option(v, "max-context", false); }},
    {"--kv-capacity",
     [](ParseState& s, const std::string& v) {
       // The automatic mode carries a headroom and no token count, the explicit mode a token count
       // and no headroom.
       if (v == "auto") {
         s.options.kv_capacity = {KvCapacityMode::Automatic, 0, kAutoKvHeadroomBytes};
       } else {
         s.options.kv_capacity = {KvCapacityMode::Explicit, parse_u32_option(v, "kv-capacity", false), 0};
       }
       s.kv_capacity_given = true;
     }},
    {"--prefill-chunk",
     [](ParseState& s, const std::string& v) {
       s.options.prefill_chunk = parse_u32_option(v, "prefill-chunk", false);
     }},
    {"--device",
     [](ParseState& s, const std::string& v) {
       const std::uint64_t device = parse_u64_option(v, "device");
       // Checked as 64 bits before the cast, so a huge number is refused and not wrapped into a
       // small valid one.
       if (device > kMaxSignedInt32) refuse_value("device", v);
       s.options.device = static_cast<std::uint32_t>(device);
     }},
    {"--kv-dtype",
     [](ParseState& s, const std::string& v) {
       s.options.kv_dtype = parse_word(v, {"bf16", "int8", "fp8", "nvfp4", "k8v4"}, "invalid kv-dtype: ");
     }},
    {"--spec",
     [](ParseState& s, const std::string& v) {
       // Code 0 is kept for no speculation, so the list position is shifted by one: "dflash" is at
       // position 1 and becomes 2. check_speculative switches on these shifted values.
       s.options.speculative_backend =
           static_cast<std::uint8_t>(parse_word(v, {"mtp", "dflash", "dflash2"}, "invalid speculative backend: ") + 1);
     }},
    {"--draft-tokens",
     [](ParseState& s, const std::string& v) {
       s.options.draft_tokens = parse_u32_option(v, "draft-tokens", false);
     }},
    {"--thinking-budget",
     [](ParseState& s, const std::string& v) {
       s.options.thinking_budget = parse_u32_option(v, "thinking-budget", false);
     }},
    {"--reasoning-effort",
     [](ParseState& s, const std::string& v) { s.options.reasoning_effort = parse_reasoning_effort(v); }},
    {"--stop-token-id",
     [](ParseState& s, const std::string& v) {
       // Zero is accepted here, unlike for the counts above, because 0 can be a token id.
       const std::uint32_t id = parse_u32_option(v, "stop-token-id", true);
       if (id > kMaxSignedInt32) refuse("--stop-token-id exceeds the token domain");
       s.options.stop_token_ids.push_back(static_cast<TokenId>(id));
     }},
    {"--stop",
     [](ParseState& s, const std::string& v) {
       if (v.empty()) refuse("--stop must not be empty");
       s.options.stop_strings.push_back({v, OutputChannel::Content, false});
     }},
    {"--reasoning-stop",
     [](ParseState& s, const std::string& v) {
       if (v.empty()) refuse("--reasoning-stop must not be empty");
       s.options.stop_strings.push_back({v, OutputChannel::Reasoning, false});
     }},
    {"--temperature",
     [](ParseState& s, const std::string& v) {
       s.options.sampling.temperature = parse_float_option(v, "temperature", 0.0f, 2.0f);
     }},
    {"--top-p",
     [](ParseState& s, const std::string& v) { s.options.sampling.top_p = parse_float_option(v, "top-p", 0.0f, 1.0f); }},
    {"--top-k",
     [](ParseState& s, const std::string& v) {
       const std::uint32_t top_k = parse_u32_option(v, "top-k", true);
       // The limit of 20 also makes the cast to a signed type lossless. Zero is allowed.
       if (top_k > 20) refuse("--top-k must be in [0,20]");
       s.options.sampling.top_k = static_cast<std::int32_t>(top_k);
     }},
    {"--min-p",
     [](ParseState& s, const std::string& v) { s.options.sampling.min_p = parse_float_option(v, "min-p", 0.0f, 1.0f); }},
    {"--presence-penalty",
     [](ParseState& s, const std::string& v) {
       s.options.sampling.presence_penalty = parse_float_option(v, "presence-penalty", -2.0f, 2.0f);
     }},
    {"--frequency-penalty",
     [](ParseState& s, const std::string& v) {
       s.options.sampling.frequency_penalty = parse_float_option(v, "frequency-penalty", -2.0f, 2.0f);
     }},
    {"--seed", [](ParseState& s, const std::string& v) { s.options.sampling.seed = parse_u64_option(v, "seed"); }},
    {"--log-level", [](ParseState& s, const std::string& v) { s.options.log_level = product::parse_log_level(v); }},
};

const FlagOption kFlagOptions[] = {
    {"--lm-head-draft", [](ParseState& s) { s.options.lm_head_draft = true; }},
    {"--raw-output", [](ParseState& s) { s.options.raw_output = true; }},
    {"--print-token-ids", [](ParseState& s) { s.options.print_token_ids = true; }},
    {"--no-thinking", [](ParseState& s) { s.options.thinking = false; }},
    {"--vision", [](ParseState& s) { s.options.vision = true; }},
    {"--no-cuda-graph", [](ParseState& s) { s.options.cuda_graph = false; }},
    {"--greedy", [](ParseState& s) { s.options.greedy = true; }},
};

// Draft tokens default to 0, so naming a backend without --draft-tokens is refused as well. The
// head-draft flag is tied only to the presence of some backend.
void check_speculative(const CommandLineOptions& options) {
  const std::uint32_t draft = options.draft_tokens;
  switch (options.speculative_backend) {
    case 0:
      if (draft != 0 || options.lm_head_draft) {
        refuse("--draft-tokens and --lm-head-draft require --spec mtp|dflash|dflash2");
      }
      return;
    case 1:
      if (draft < 1 || draft > 5) refuse("--spec mtp requires --draft-tokens in [1,5]");
      return;
    case 2:
      if (draft < 1 || draft > 15) refuse("--spec dflash requires --draft-tokens in [1,15]");
      return;
    case 3:
      if (draft < 1 || draft > 15) refuse("--spec dflash2 requires --draft-tokens in [1,15]");
      return;
    default:
      refuse("invalid speculative backend");
  }
}

// The checks that need the whole command line, in their fixed order.
void finish_command_line(ParseState& state) {
  CommandLineOptions& options = state.options;
  // Has to wait until all options are read, as --max-context may come last. With --max-context
  // 8192 alone the capacity becomes 8192, not the record's initial 2048.
  if (!state.kv_capacity_given) options.kv_capacity = {KvCapacityMode::Explicit, options.max_context, 0};
  // The two flags are equal when both sources are missing or both are given, so one comparison
  // catches both mistakes. An empty --prompt value counts as missing.
  if (options.prompt.empty() == options.messages_path.empty()) {
    refuse("pass exactly one of --prompt or --messages");
  }
  // Zero would pass this test, but the option's own parser has already refused it. A value of 1000
  // leaves a remainder of 104 and fails.
  if (options.prefill_chunk % 128 != 0) refuse("--prefill-chunk must be a multiple of 128");
  // Can fail only for a capacity given by hand, since the derived one equals the context. The
  // automatic mode has no token count to compare yet.
  if (options.kv_capacity.mode == KvCapacityMode::Explicit && options.kv_capacity.tokens < options.max_context) {
    refuse("--kv-capacity must be at least --max-context");
  }
  check_speculative(options);
  const bool thinking_off = options.thinking.has_value() && !*options.thinking;
  // An effort of "none" agrees with --no-thinking, so only codes above 0 conflict.
  if (thinking_off && options.reasoning_effort.has_value() && *options.reasoning_effort != 0) {
    refuse("--reasoning-effort cannot be combined with --no-thinking");
  }
  // Must precede the budget check, which reads the option again and not the earlier thinking_off:
  // this is how "none" together with a thinking budget gets refused.
  if (options.reasoning_effort.has_value() && *options.reasoning_effort == 0) options.thinking = false;
  if (options.thinking.has_value() && !*options.thinking && options.thinking_budget.has_value()) {
    refuse("--thinking-budget cannot be combined with --no-thinking");
  }
  // Applied last, so --greedy beats --temperature 0.7 whichever comes first.
  if (options.greedy) options.sampling.temperature = 0.0f;
}

}  // namespace

// Advances the caller's loop index, so the value is not read again as an option. The value is
// taken whatever it looks like: in "--prompt --greedy" the prompt becomes "--greedy".
std::string next_option_value(int& index, int argc, char** argv, const std::string& option) {
  ++index;
  if (index >= argc) refuse(option + " needs a value");
  return argv[index];
}

std::uint64_t parse_u64_option(const std::string& text, const std::string& name) {
  // The empty test must stand first, because front() on an empty string is undefined.
  if (text.empty() || text.front() == '-') refuse_value(name, text);
  // strtoull skips leading blanks and then negates a "-" number into a huge
  // one (" -1" would read as 18446744073709551615): refuse the sign there too.
  const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
  if (first != std::string::npos && text[first] == '-') refuse_value(name, text);
  // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would make
  // a good number fail.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // Three separate failures: a number beyond 64 bits, no digits at all, and text left after the
  // number, as in "12abc".
  if (errno == ERANGE || end == text.c_str() || *end != '\0') refuse_value(name, text);
  return value;
}

std::uint32_t parse_u32_option(const std::string& text, const std::string& name, bool allow_zero) {
  const std::uint64_t value = parse_u64_option(text, name);
  // The range is checked on the 64-bit value: 4294967296 is refused here, where a cast would have
  // turned it into 0.
  if (value > std::numeric_limits<std::uint32_t>::max() || (!allow_zero && value == 0)) refuse_value(name, text);
  return static_cast<std::uint32_t>(value);
}

float parse_float_option(const std::string& text, const std::string& name, float low, float high) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // NaN compares false against both bounds and would slip through them, hence the finite test. The
  // bounds are inclusive and compared as double, before rounding: 2.00000001 is refused for an
  // upper limit of 2, although it would become exactly 2 as a float.
  if (errno == ERANGE || end == text.c_str() || *end != '\0' || !std::isfinite(value) ||
      value < static_cast<double>(low) || value > static_cast<double>(high)) {
    refuse_value(name, text);
  }
  return static_cast<float>(value);
}

std::uint8_t parse_reasoning_effort(const std::string& word) {
  return parse_word(word, {"none", "minimal", "low", "medium", "high", "xhigh", "max"}, "invalid reasoning-effort: ");
}

CommandLineOptions parse_command_line(int argc, char** argv) {
  if (argc < 2) refuse(".drelix model path is required");
  ParseState state;
  const std::string first = argv[1];
  // Help is recognised only as the first argument; further on, "--help" is refused as unknown.
  // Returning here skips the final checks, which would demand a prompt.
  if (first == "--help" || first == "-h") {
    state.options.help = true;
    return state.options;
  }
  // The first argument is taken as the model path without inspection, so options can start only at
  // the second.
  state.options.model_path = std::filesystem::path(first);
  for (int index = 2; index < argc; ++index) {
    const std::string argument = argv[index];
    bool matched = false;
    for (const ValueOption& option : kValueOptions) {
      if (argument != option.name) continue;
      // The handler runs after the index has moved to the value; the loop's own increment then
      // steps to the next option.
      option.handle(state, next_option_value(index, argc, argv, argument));
      matched = true;
      break;
    }
    if (matched) continue;
    for (const FlagOption& option : kFlagOptions) {
      if (argument != option.name) continue;
      option.handle(state);
      matched = true;
      break;
    }
    if (!matched) refuse("unknown argument: " + argument);
  }
  // Until this call the record may hold contradictory options and a capacity that does not follow
  // the context.
  finish_command_line(state);
  return state.options;
}

// The option list is written by hand and not built from the tables, so a new option has to be
// added in both places.
std::string print_usage(const std::string& program) {
  std::string text = "usage: " + program;
  text +=
      " <model.drelix> (--prompt <text>|--messages <messages.json>)\n"
      "       [--max-context N] [--kv-capacity N|auto] [--prefill-chunk N] [--max-new N]\n"
      "       [--device N]\n"
      "       [--kv-dtype bf16|int8|fp8|nvfp4|k8v4] [--spec mtp|dflash|dflash2 --draft-tokens N]\n"
      "       [--lm-head-draft]\n"
      "       [--temperature F] [--top-p F] [--top-k N] [--min-p F]\n"
      "       [--presence-penalty F] [--frequency-penalty F] [--seed N] [--greedy]\n"
      "       [--stop-token-id N]... [--stop <text>]... [--reasoning-stop <text>]...\n"
      "       [--chat-template FILE]\n"
      "       [--raw-output] [--print-token-ids] [--no-thinking] [--thinking-budget N]\n"
      "       [--reasoning-effort none|minimal|low|medium|high|xhigh|max] [--vision]\n"
      "       [--no-cuda-graph]\n"
      "       [--log-level trace|debug|info|warning|error|critical|off]\n"
      "\n"
      "Streams answer content to stdout and reasoning plus diagnostics to stderr.\n"
      "Structured message content accepts text, image/image_url, and video/video_url parts;\n"
      "media sources may be local paths, HTTP(S) URLs, or base64 data URIs.\n"
      "--vision enables image/video input and loads the fixed Vision GPU allocations.\n"
      "--thinking-budget caps model-origin thinking tokens; inserted control tokens count toward --max-new.\n";
  // Computed from the constant that the "auto" handler uses, so the text follows it: 1073741824
  // bytes print as 1024 MiB.
  text += "--kv-capacity auto leaves " + std::to_string(kAutoKvHeadroomBytes / (1024 * 1024)) +
          " MiB of sizing headroom.\n";
  text += "Sampling defaults come from the loaded model and thinking mode; flags override individual fields.\n";
  return text;
}

}  // namespace drelix
