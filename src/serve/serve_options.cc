/*
 * Turns the command line into one ServeOptions record, or into a std::invalid_argument that names
 * the refused argument or failed check. Each argument from argv[2] on is looked up in two tables,
 * first the flags and then the options with a value, and the entry found writes into a shared
 * ParseState. Rules that join several options, or that need the finished values, wait for
 * final_checks, so the order of options on the command line does not decide them. Refusals pass
 * through parse_serve_options, which blanks API keys out of the message before it leaves. The rest
 * builds the loggable command line, the usage text and the public model name.
 */
#include "serve/serve_options.h"

#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace drelix::serve {
namespace {

// The largest MiB count whose byte value still fits 64 bits. One more would be 17592186044416 *
// 1048576 = 2^64, which wraps to 0.
constexpr std::uint64_t kMaxMiB = std::numeric_limits<std::uint64_t>::max() / kMiB;  // 17592186044415
constexpr std::uint64_t kAutoHeadroomMiB = 1024;

// Refusals have to stay std::invalid_argument: that is the type parse_serve_options catches to
// mask keys, and another type would pass it with its text unchanged. The noreturn mark also lets
// read_word end without a return.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Drops the leading "--" from the name, so "--port" with "abc" reads "invalid port: abc". The name
// must therefore have at least two characters, or substr throws std::out_of_range.
[[noreturn]] void refuse_value(std::string_view option, std::string_view argument) {
  refuse("invalid " + std::string(option.substr(2)) + ": " + std::string(argument));
}

// A base-10 number, optionally signed, in [0, 2147483647].
std::int32_t read_integer(std::string_view option, std::string_view text) {
  // The sign is taken off by hand because from_chars reads no '+' and, for an unsigned type, no
  // '-'. So "+8" gives 8, "-0" gives 0, "-1" is refused for its sign, and "+-5" is refused because
  // a second sign remains.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t value = 0;
  // Parsed in 64 bits so that 2147483648 is read whole and then fails the range test below. A
  // number too long even for 64 bits comes back as an error code. Comparing `end` with the end of
  // the text refuses trailing characters such as "80x".
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-' || error != std::errc{} ||
      end != digits.data() + digits.size() || value > 2147483647u || (negative && value != 0)) {
    refuse_value(option, text);
  }
  return static_cast<std::int32_t>(value);
}

// Stricter about signs than read_integer: "+5" and "-0" are both refused. In exchange it covers
// the whole 64-bit range, which --seed accepts.
std::uint64_t read_u64(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc{} ||
      end != text.data() + text.size()) {
    refuse_value(option, text);
  }
  return value;
}

// Reads the text independently of the locale, so the decimal separator is always a point. A
// leading '+' is refused, since from_chars does not take one. Both bounds are inclusive and are
// tested on the double, before it is narrowed to float.
float read_float(std::string_view option, std::string_view text, double low, double high) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range test is written as a negated "inside" test on purpose: from_chars accepts "nan",
  // every comparison with NaN is false, and the negation turns that into a refusal. Testing value
  // < low || value > high would let NaN through.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      !(value >= low && value <= high)) {
    refuse_value(option, text);
  }
  return static_cast<float>(value);
}

// MiB as bytes. `allow_zero` false refuses 0 with the range message.
std::uint64_t read_mib(std::string_view option, std::string_view text, bool allow_zero) {
  const std::uint64_t mib = read_u64(option, text);
  // The upper limit has to be tested before the multiplication, which would otherwise wrap
  // silently. An input of 384 passes and returns 402653184 bytes.
  if ((mib == 0 && !allow_zero) || mib > kMaxMiB) refuse(std::string(option) + " is out of range");
  return mib * kMiB;
}

// Exact, case-sensitive lookup: "info" matches and "INFO" is refused. The caller passes the whole
// message prefix, because these messages are worded differently from those of refuse_value.
template <std::size_t N>
std::uint8_t read_word(std::string_view text,
                       const std::array<std::pair<std::string_view, std::uint8_t>, N>& words,
                       const std::string& message_prefix) {
  for (const auto& [word, code] : words) {
    if (word == text) return code;
  }
  refuse(message_prefix + std::string(text));
}

// The codes are stored as they are in ServeOptions::kv_dtype and must agree with the numbering
// noted at that field.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 5> kKvDtypes{
    {{"bf16", 0}, {"int8", 1}, {"fp8", 2}, {"nvfp4", 3}, {"k8v4", 4}}};
// Code 0 has no word here because it means no backend, which is what leaving --spec out gives. The
// switch in final_checks relies on these numbers, so a new backend needs a case there as well.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 3> kSpeculativeBackends{
    {{"mtp", 1}, {"dflash", 2}, {"dflash2", 3}}};
// Some levels have two spellings: "warn" and "warning" both give 3, "critical" and "fatal" both
// give 5. The default log_level of 2 is "info".
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 9> kLogLevels{{{"trace", 0},
                                                                               {"debug", 1},
                                                                               {"info", 2},
                                                                               {"warning", 3},
                                                                               {"warn", 3},
                                                                               {"error", 4},
                                                                               {"critical", 5},
                                                                               {"fatal", 5},
                                                                               {"off", 6}}};

// What the final checks need to know beyond the record itself.
struct ParseState {
  ServeOptions options;
  // An explicit "--kv-capacity 8192" leaves the record looking just like the default, so the fact
  // that it was given is kept apart. It decides whether the capacity follows --max-context.
  bool kv_capacity_given = false;
  // Set by the six options that size the context cache, even when the value equals the default or
  // is 0.
  bool context_cache_capacity_given = false;
  bool no_prefix_reuse = false;
  bool spec_given = false;
  bool default_max_tokens_given = false;
};

using ValueReader = void (*)(ParseState&, std::string_view option, std::string_view value);
using FlagReader = void (*)(ParseState&);

// The readers are lambdas without captures, so they convert to plain function pointers. Whatever
// they need to write must therefore come in through ParseState.
struct ValueOption {
  std::string_view name;
  ValueReader read;
};
struct FlagOption {
  std::string_view name;
  FlagReader set;
};

// Meant for results of read_integer, which are never negative, so the cast keeps the value.
std::uint32_t as_u32(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// A new option with a value needs an entry here and a mention in serve_usage_text, whose text is
// not built from this table. Names must start with "--", because refuse_value cuts two characters
// off. When an option is repeated, the later value overwrites the earlier one.
const ValueOption kValueOptions[] = {
    {"--host", [](ParseState& s, std::string_view, std::string_view v) { s.options.host = std::string(v); }},
    {"--port", [](ParseState& s, std::string_view o, std::string_view v) { s.options.port = read_integer(o, v); }},
    {"--api-key", [](ParseState& s, std::string_view, std::string_view v) { s.options.api_key = std::string(v); }},
    {"--model-id",
     [](ParseState& s, std::string_view, std::string_view v) {
       if (v.empty()) refuse("--model-id must not be empty");
       s.options.model_id = std::string(v);
     }},
    {"--max-context",
     [](ParseState& s, std::string_view o, std::string_view v) { s.options.max_context = as_u32(read_integer(o, v)); }},
    {"--kv-capacity",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.kv_capacity_given = true;
       if (v == "auto") {
         // Automatic sizing has no token count yet, so it stores 0 tokens and passes the headroom
         // on in bytes. The zero is harmless to final_checks, which compares tokens with
         // --max-context in Explicit mode only.
         s.options.kv_capacity = KvCapacityPolicy{KvCapacityMode::Automatic, 0, kAutoHeadroomMiB * kMiB};
         return;
       }
       const std::int32_t tokens = read_integer(o, v);
       // Zero is refused at once, but the comparison with --max-context has to wait for
       // final_checks, since --max-context may still follow on the command line.
       if (tokens == 0) refuse("--kv-capacity must be positive");
       s.options.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, as_u32(tokens), 0};
     }},
    {"--max-concurrency",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.max_concurrency = as_u32(read_integer(o, v));
     }},
    {"--max-pending-requests",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.max_pending_requests = as_u32(read_integer(o, v));
     }},
    {"--pending-timeout-ms",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.pending_timeout_ms = as_u32(read_integer(o, v));
     }},
    {"--prefill-chunk",
     [](ParseState& s, std::string_view o, std::string_view v) { s.options.prefill_chunk = as_u32(read_integer(o, v)); }},
    {"--context-cost-presets",
     [](ParseState& s, std::string_view, std::string_view v) {
       if (v.empty()) refuse("--context-cost-presets must not be empty");
       s.options.context_cost_presets = std::filesystem::path(std::string(v));
     }},
    {"--log-stats-interval-ms",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.log_stats_interval_ms = as_u32(read_integer(o, v));
     }},
    {"--max-request-mib",
     [](ParseState& s, std::string_view o, std::string_view v) { s.options.max_request_bytes = read_mib(o, v, false); }},
    {"--media-cache-mib",
     [](ParseState& s, std::string_view o, std::string_view v) { s.options.media_cache_bytes = read_mib(o, v, true); }},
    {"--media-live-mib",
     [](ParseState& s, std::string_view o, std::string_view v) { s.options.media_live_bytes = read_mib(o, v, false); }},
    {"--media-preprocess-threads",
     [](ParseState& s, std::string_view o, std::string_view v) {
       const std::int32_t threads = read_integer(o, v);
       // Only the upper bound needs a test, as read_integer has already refused negative numbers.
       // 0 is allowed and means automatic.
       if (threads > 64) refuse("--media-preprocess-threads must be in [0,64]");
       s.options.media_preprocess_threads = as_u32(threads);
     }},
    {"--device-state-slots",
     [](ParseState& s, std::string_view o, std::string_view v) {
       // The field is optional, so an explicit 0 remains distinguishable from an option that was
       // left out.
       s.options.context_cache.device_state_slots = as_u32(read_integer(o, v));
       s.context_cache_capacity_given = true;
     }},
    {"--host-state-slots",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.context_cache.host_state_slots = as_u32(read_integer(o, v));
       s.context_cache_capacity_given = true;
     }},
    {"--max-private-continuations",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.context_cache.max_private_continuations = as_u32(read_integer(o, v));
       s.context_cache_capacity_given = true;
     }},
    {"--max-shared-prefixes",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.context_cache.max_shared_prefixes = as_u32(read_integer(o, v));
       s.context_cache_capacity_given = true;
     }},
    {"--max-long-anchors-per-continuation",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.context_cache.max_long_anchors_per_continuation = as_u32(read_integer(o, v));
       s.context_cache_capacity_given = true;
     }},
    {"--host-kv-mib",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.context_cache.host_kv_bytes = read_mib(o, v, true);
       s.context_cache_capacity_given = true;
     }},
    {"--request-log-jsonl",
     [](ParseState& s, std::string_view, std::string_view v) {
       if (v.empty()) refuse("--request-log-jsonl must not be empty");
       s.options.request_log_path = std::string(v);
     }},
    {"--response-store-max-records",
     [](ParseState& s, std::string_view o, std::string_view v) {
       const std::int32_t records = read_integer(o, v);
       if (records == 0) refuse("--response-store-max-records must be positive");
       s.options.response_store_max_records = static_cast<std::uint64_t>(records);
     }},
    {"--response-store-max-mib",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.response_store_max_bytes = read_mib(o, v, false);
     }},
    {"--device",
     [](ParseState& s, std::string_view o, std::string_view v) { s.options.device = as_u32(read_integer(o, v)); }},
    {"--kv-dtype",
     [](ParseState& s, std::string_view, std::string_view v) {
       s.options.kv_dtype = read_word(v, kKvDtypes, "invalid kv-dtype: ");
     }},
    {"--spec",
     [](ParseState& s, std::string_view, std::string_view v) {
       s.options.speculative_backend = read_word(v, kSpeculativeBackends, "invalid speculative backend: ");
       s.spec_given = true;
     }},
    {"--draft-tokens",
     [](ParseState& s, std::string_view o, std::string_view v) { s.options.draft_tokens = as_u32(read_integer(o, v)); }},
    {"--default-max-tokens",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.default_max_tokens = read_integer(o, v);
       s.default_max_tokens_given = true;
     }},
    {"--default-thinking-budget",
     [](ParseState& s, std::string_view o, std::string_view v) {
       const std::uint64_t budget = read_u64(o, v);
       // Checked while still 64 bits wide: 4294967296 cast to 32 bits would become 0. This option
       // takes values above 2147483647, which is why it does not use read_integer.
       if (budget < 1 || budget > 4294967295u) refuse("--default-thinking-budget is out of range");
       s.options.default_thinking_budget = static_cast<std::uint32_t>(budget);
     }},
    {"--chat-template",
     [](ParseState& s, std::string_view, std::string_view v) {
       s.options.chat_template_path = std::filesystem::path(std::string(v));
     }},
    {"--webui-dir",
     [](ParseState& s, std::string_view, std::string_view v) {
       if (v.empty()) refuse("--webui-dir must not be empty");
       s.options.webui_dir = std::string(v);
     }},
    {"--temperature",
     [](ParseState& s, std::string_view o, std::string_view v) { s.options.sampling.temperature = read_float(o, v, 0, 2); }},
    {"--top-p",
     [](ParseState& s, std::string_view o, std::string_view v) { s.options.sampling.top_p = read_float(o, v, 0, 1); }},
    {"--min-p",
     [](ParseState& s, std::string_view o, std::string_view v) { s.options.sampling.min_p = read_float(o, v, 0, 1); }},
    {"--top-k",
     [](ParseState& s, std::string_view o, std::string_view v) {
       const std::int32_t top_k = read_integer(o, v);
       if (top_k > 20) refuse("top-k must be in [0,20]");
       s.options.sampling.top_k = top_k;
     }},
    {"--presence-penalty",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.sampling.presence_penalty = read_float(o, v, -2, 2);
     }},
    {"--frequency-penalty",
     [](ParseState& s, std::string_view o, std::string_view v) {
       s.options.sampling.frequency_penalty = read_float(o, v, -2, 2);
     }},
    {"--seed", [](ParseState& s, std::string_view o, std::string_view v) { s.options.sampling.seed = read_u64(o, v); }},
    {"--log-level",
     [](ParseState& s, std::string_view, std::string_view v) {
       s.options.log_level = read_word(v, kLogLevels, "invalid log level: ");
     }},
};

// Flags consume no further argument and have no opposite form, so repeating one changes nothing.
// As with the value options, the usage text has to be extended by hand.
const FlagOption kFlagOptions[] = {
    {"--vision", [](ParseState& s) { s.options.vision = true; }},
    {"--lm-head-draft", [](ParseState& s) { s.options.lm_head_draft = true; }},
    {"--cors", [](ParseState& s) { s.options.cors = true; }},
    {"--webui", [](ParseState& s) { s.options.webui = true; }},
    {"--greedy", [](ParseState& s) { s.options.greedy = true; }},
    {"--no-cuda-graph", [](ParseState& s) { s.options.cuda_graphs = false; }},
    {"--no-prefix-reuse",
     [](ParseState& s) {
       s.options.prefix_reuse = false;
       s.no_prefix_reuse = true;
     }},
    {"--no-thinking", [](ParseState& s) { s.options.default_enable_thinking = false; }},
    {"--preserve-thinking", [](ParseState& s) { s.options.default_preserve_thinking = true; }},
};

// Runs once, after the last argument. It also completes the record, so its order matters: the KV
// capacity must be filled in before it is compared with the context length. The first failing rule
// supplies the message.
void final_checks(ParseState& s) {
  ServeOptions& o = s.options;
  // The capacity follows the context length when not given. With "--max-context 32768" alone it
  // becomes 32768 tokens; the record's own default of 8192 would fail the comparison below.
  if (!s.kv_capacity_given) o.kv_capacity = KvCapacityPolicy{KvCapacityMode::Explicit, o.max_context, 0};
  if (s.no_prefix_reuse) {
    // Refused instead of ignored, whichever of the two options came first.
    if (s.context_cache_capacity_given) {
      refuse("--no-prefix-reuse cannot be combined with context-cache capacity options");
    }
    o.context_cache.enabled = false;
    // Only these two sizes have non-zero defaults and need clearing. The other capacities are
    // optional and still unset here, because giving any of them was refused just above.
    o.context_cache.host_state_slots = 0;
    o.context_cache.host_kv_bytes = 0;
  }
  // read_integer lets 0 and numbers up to 2147483647 through, so the port range is enforced here.
  // Port 0, which would ask the system to pick a port, is refused.
  if (o.port < 1 || o.port > 65535) refuse("--port must be in [1,65535]");
  if (o.max_context == 0) refuse("--max-context must be positive");
  if (o.kv_capacity.mode == KvCapacityMode::Explicit && o.kv_capacity.tokens < o.max_context) {
    refuse("--kv-capacity must be at least --max-context");
  }
  if (o.max_concurrency < 1 || o.max_concurrency > 8) refuse("--max-concurrency must be in [1,8]");
  if (o.max_pending_requests == 0) refuse("--max-pending-requests must be positive");
  if (o.max_pending_requests > kMaxPendingRequests)
    refuse("--max-pending-requests must be at most " + std::to_string(kMaxPendingRequests));
  if (o.pending_timeout_ms == 0) refuse("--pending-timeout-ms must be positive");
  if (o.max_request_bytes == 0) refuse("--max-request-mib must be positive");
  // Zero needs its own test because 0 % 128 is 0. The default 1024 is 8 * 128 and passes; 1000
  // leaves a remainder of 104 and is refused.
  if (o.prefill_chunk == 0 || o.prefill_chunk % 128 != 0)
    refuse("--prefill-chunk must be a positive multiple of 128");
  switch (o.speculative_backend) {
    case 0:
      // Without a backend, draft settings would have no effect, so they are reported as an error.
      if (o.draft_tokens != 0 || o.lm_head_draft) {
        refuse("--draft-tokens and --lm-head-draft require --spec mtp|dflash|dflash2");
      }
      break;
    case 1:
      // The default of 0 draft tokens is below the range, so --spec makes --draft-tokens
      // mandatory, here and in the cases below.
      if (o.draft_tokens < 1 || o.draft_tokens > 5) refuse("--spec mtp requires --draft-tokens in [1,5]");
      break;
    case 2:
      if (o.draft_tokens < 1 || o.draft_tokens > 15)
        refuse("--spec dflash requires --draft-tokens in [1,15]");
      break;
    // Reached by code 3 alone, since read_word yields 1, 2 or 3 and the field starts at 0.
    default:
      if (o.draft_tokens < 1 || o.draft_tokens > 15)
        refuse("--spec dflash2 requires --draft-tokens in [1,15]");
      break;
  }
  // Catches an explicit 0, which read_integer accepts.
  if (s.default_max_tokens_given && o.default_max_tokens <= 0)
    refuse("--default-max-tokens must be positive");
}

}  // namespace

// Returns one entry per argument, in the original order, so positions still match argv.
std::vector<std::string> masked_command_line(int argc, const char* const* argv) {
  static constexpr std::string_view kOption = "--api-key";
  static constexpr std::string_view kRedacted = "<redacted>";
  std::vector<std::string> out;
  // A negative argc cast to std::size_t would become a huge number and make reserve throw.
  out.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  std::string_view previous;
  for (int i = 0; i < argc; ++i) {
    // A null entry is read as an empty string, because building a string_view from a null pointer
    // is undefined.
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    // Judged on the original predecessor, so a masked "--api-key" still
    // masks what follows it: "--host --api-key --api-key KEY" hides KEY.
    if (i > 1 && previous == kOption) {
      out.emplace_back(kRedacted);
    } else if (i > 0 && arg.size() > kOption.size() && arg.substr(0, kOption.size() + 1) == "--api-key=") {
      // Keeps the option name visible and hides just the value. An empty value, "--api-key=", gets
      // the marker too.
      out.emplace_back(std::string(kOption) + "=" + std::string(kRedacted));
    } else {
      out.emplace_back(arg);
    }
    previous = arg;
  }
  return out;
}

namespace {

// Every secret the command line carries: the argument after each
// "--api-key" and the value of each "--api-key=..." form.
std::vector<std::string> command_line_secrets(int argc, const char* const* argv) {
  // Empty keys must not get into this list. without_secrets would find an empty string at every
  // position and insert the marker without end, hence the tests for a non-empty value in both
  // forms below.
  static constexpr std::string_view kOption = "--api-key";
  std::vector<std::string> secrets;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == kOption && i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '\0')
      secrets.emplace_back(argv[i + 1]);
    // The parser has no "=" form, so in option position "--api-key=KEY" ends as "unknown argument:
    // --api-key=KEY". That message quotes the key, so the key has to be collected here.
    if (arg.size() > kOption.size() + 1 && arg.substr(0, kOption.size() + 1) == "--api-key=")
      secrets.emplace_back(arg.substr(kOption.size() + 1));
  }
  return secrets;
}

// The message with every occurrence of every secret replaced by
// "<redacted>", so that a refusal quoting a misplaced argument never shows
// a key.
std::string without_secrets(std::string message, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // The search resumes behind the inserted marker. A key such as "red" occurs inside
    // "<redacted>" and would otherwise be found again in its own replacement forever.
    for (std::size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at + std::string_view("<redacted>").size())) {
      message.replace(at, secret.size(), "<redacted>");
    }
  }
  return message;
}

// Declared ahead so that the public function can call it. The unnamed namespace reopened below is
// the same one, so this is the same function.
ServeOptions parse_unmasked(int argc, const char* const* argv);

}  // namespace

// For "model --port KEY --api-key KEY" the reader throws "invalid port: KEY" and the caller sees
// "invalid port: <redacted>". The keys are gathered from the whole command line, so one that
// stands after the refused argument is masked too.
ServeOptions parse_serve_options(int argc, const char* const* argv) {
  try {
    return parse_unmasked(argc, argv);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(without_secrets(error.what(), command_line_secrets(argc, argv)));
  }
}

namespace {

// Expects the artifact path or a help switch at argv[1] and options after it. Throws unmasked
// messages, so it should be reached through parse_serve_options.
ServeOptions parse_unmasked(int argc, const char* const* argv) {
  ParseState state;
  state.options.argv = masked_command_line(argc, argv);
  auto arg = [&](int i) -> std::string_view { return argv[i] != nullptr ? argv[i] : ""; };
  // Help is recognised in first position only; later on, "--help" is an unknown argument. It
  // returns before final_checks, so the other arguments are not examined and the record keeps its
  // defaults apart from argv and help.
  if (argc > 1 && (arg(1) == "--help" || arg(1) == "-h")) {
    state.options.help = true;
    // The move is spelled out because a member of a local variable is not moved implicitly on
    // return.
    return std::move(state.options);
  }
  if (argc < 2) refuse("artifact path is required");
  // Taken as it stands, even if it looks like an option: with "--port 8080" and no path, "--port"
  // becomes the path and "8080" is refused as an unknown argument.
  state.options.artifact_path = std::string(arg(1));
  for (int i = 2; i < argc; ++i) {
    const std::string_view option = arg(i);
    bool matched = false;
    for (const FlagOption& flag : kFlagOptions) {
      if (flag.name == option) {
        flag.set(state);
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const ValueOption& value_option : kValueOptions) {
      // Names must match in full, so neither abbreviations nor "--port=80" are accepted.
      if (value_option.name != option) continue;
      if (i + 1 >= argc) refuse(std::string(option) + " needs a value");
      // Advancing i consumes the value, so the loop does not read it as an option. It is taken
      // whatever it looks like: "--host --cors" sets the host to "--cors" and leaves CORS off.
      value_option.read(state, option, arg(++i));
      matched = true;
      break;
    }
    if (!matched) refuse("unknown argument: " + std::string(option));
  }
  final_checks(state);
  return std::move(state.options);
}

}  // namespace

// Joins three fixed pieces with a number between each pair. The first two pieces break off in
// mid-sentence, after "defaults to " and "leaves ", so their ends must keep fitting the number
// that follows.
std::string serve_usage_text(const char* program) {
  static constexpr std::string_view kPiece1 =
      " <model.drelix> [--host H] [--port N] [--api-key KEY] [--model-id ID] [--max-context N] "
      "[--kv-capacity N|auto] [--max-concurrency N] [--max-pending-requests N] [--pending-timeout-ms N] "
      "[--prefill-chunk N] [--log-stats-interval-ms N] [--device N] [--context-cost-presets FILE] "
      "[--max-request-mib N] [--media-cache-mib N] [--media-live-mib N] [--media-preprocess-threads N] "
      "[--device-state-slots N] [--host-state-slots N] [--host-kv-mib N] [--max-private-continuations N] "
      "[--max-shared-prefixes N] [--max-long-anchors-per-continuation N] [--request-log-jsonl FILE] "
      "[--response-store-max-records N] [--response-store-max-mib N] [--kv-dtype bf16|int8|fp8|nvfp4|k8v4] "
      "[--spec mtp|dflash|dflash2 --draft-tokens N] [--default-max-tokens N] [--default-thinking-budget N] "
      "[--vision] [--no-cuda-graph] [--no-prefix-reuse] [--chat-template FILE] [--lm-head-draft] "
      "[--no-thinking] "
      "[--preserve-thinking] [--cors] [--webui | --webui-dir DIR] [--temperature F] [--top-p F] [--top-k N] "
      "[--min-p F] [--presence-penalty F] [--frequency-penalty F] [--seed N] [--greedy]\n"
      "       [--log-level trace|debug|info|warning|error|critical|off]\n"
      "       serves OpenAI Responses/Chat Completions and Anthropic Messages endpoints\n"
      "       --default-max-tokens defaults to ";
  static constexpr std::string_view kPiece2 =
      " when omitted\n"
      "       --max-request-mib defaults to 384 and is enforced before JSON parsing\n"
      "       --media-cache-mib defaults to 1024; 0 disables retained media reuse\n"
      "       --media-live-mib defaults to 2048 and bounds all live BF16 patch payloads\n"
      "       --media-preprocess-threads defaults to 0 (auto, at most 16 workers)\n"
      "       --request-log-jsonl appends full-precision server/request records\n"
      "       --model-id overrides the artifact metadata.name reported by the server\n"
      "       Responses state is process-local and bounded to 1024 records / 256 MiB by default\n"
      "       --log-stats-interval-ms defaults to 5000; 0 disables periodic throughput logs\n"
      "       --vision enables media and loads the fixed Vision GPU allocations\n"
      "       --kv-capacity auto leaves ";
  static constexpr std::string_view kPiece3 =
      " MiB of sizing headroom\n"
      "       --no-prefix-reuse disables compatible-prefix caching (enabled by default)\n"
      "       context cache defaults: device-state=max-concurrency, private=2x concurrency, "
      "shared=max(max-concurrency,4), anchors=2; Host state=8 slots, Host KV=8192 MiB\n"
      "       --device-state-slots is extra checkpoint capacity beyond active lanes; --host-kv-mib uses MiB\n"
      "       --default-thinking-budget caps model-origin thinking for enabled requests; control tokens "
      "count "
      "toward the request output limit\n"
      "       --preserve-thinking retains closed-turn assistant reasoning in later prompts\n"
      "       sampler defaults come from the loaded model and resolved thinking mode; server flags and "
      "request "
      "fields override individual values.\n"
      "       --webui auto-downloads the prebuilt llama.cpp webui (ggml-org/llama-ui HF bucket) into the "
      "webui dir "
      "and serves it at / alongside the API\n"
      "       --webui-dir DIR serves (and for --webui, downloads into) DIR; defaults to <model dir>/webui\n"
      "       --greedy forces temperature 0 (exact argmax).\n";
  std::string text = "usage: ";
  // Appending a null pointer to a std::string is undefined, so a missing program name becomes
  // empty text.
  text += program != nullptr ? program : "";
  text += kPiece1;
  // Written out here and not read from ServeOptions::default_max_tokens, so a change of that
  // default has to be repeated here.
  text += "8192";
  text += kPiece2;
  // Uses the constant that the --kv-capacity reader applies, so text and behaviour change
  // together.
  text += std::to_string(kAutoHeadroomMiB);
  text += kPiece3;
  return text;
}

// A given id wins without a look at the artifact's name, even if that name is empty. An id set by
// the parser is never empty, as --model-id refuses that. The failure is a std::logic_error because
// it concerns the loaded artifact, not the command line.
std::string resolve_public_model_id(const ServeOptions& options, const std::string& artifact_model_name) {
  if (options.model_id) return *options.model_id;
  if (artifact_model_name.empty()) throw std::logic_error("loaded artifact model name must not be empty");
  return artifact_model_name;
}

}  // namespace drelix::serve
