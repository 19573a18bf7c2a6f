/*
 * Checks the command line parser from its argument list to the resulting options or the text of
 * its refusal. One helper adds a program name and parses; the other wraps it and turns the
 * exception into its message, so that a test can compare strings. The tests cover defaults,
 * repeated options, limits, the hiding of the API key, the usage text and the choice of the public
 * model id. Refusals are matched word for word, so rewording one in the parser means changing it
 * here as well.
 */
#include "serve/serve_options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace drelix::serve {
namespace {

// The program name fills argv[0], which is why the recorded command lines below start with it.
// Unlike main's argv, no null pointer follows the last argument, so the count is the parser's only
// bound.
ServeOptions parse(std::initializer_list<const char*> args) {
  std::vector<const char*> argv{"drelix-serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parse_serve_options(static_cast<int>(argv.size()), argv.data());
}

// Only std::invalid_argument becomes text; another exception type escapes and fails the test. An
// accepted command line yields a marker that equals none of the expected messages, so it shows as
// a mismatch.
std::string refusal(std::initializer_list<const char*> args) {
  try {
    parse(args);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(ServeOptions, DefaultsFollowTheArtifactPath) {
  const ServeOptions o = parse({"model.drelix"});
  EXPECT_EQ(o.artifact_path, "model.drelix");
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.kv_capacity.mode, KvCapacityMode::Explicit);
  EXPECT_EQ(o.kv_capacity.tokens, 8192u);
  // 384 MiB: 384 * 1048576 = 402653184.
  EXPECT_EQ(o.max_request_bytes, 402653184u);
  EXPECT_EQ(o.default_max_tokens, 8192);
  EXPECT_TRUE(o.context_cache.enabled);
  EXPECT_EQ((std::vector<std::string>{"drelix-serve", "model.drelix"}), o.argv);
}

TEST(ServeOptions, ValuesAreReadAndLaterOccurrencesWin) {
  // The first argument is the artifact path even with a leading dash. "+9000" must parse as a port
  // although 9001 then replaces it, while the refusal table shows that a seed may not carry a plus
  // sign.
  const ServeOptions o = parse({"-weird.drelix",
                                "--port",
                                "+9000",
                                "--port",
                                "9001",
                                "--max-context",
                                "4096",
                                "--kv-capacity",
                                "auto",
                                "--spec",
                                "dflash2",
                                "--draft-tokens",
                                "15",
                                "--temperature",
                                "0.7",
                                "--top-k",
                                "20",
                                "--seed",
                                "18446744073709551615",
                                "--host-kv-mib",
                                "0",
                                "--media-cache-mib",
                                "0",
                                "--log-level",
                                "warn",
                                "--kv-dtype",
                                "k8v4",
                                "--no-thinking",
                                "--default-thinking-budget",
                                "4294967295",
                                "--model-id",
                                "m"});
  EXPECT_EQ(o.artifact_path, "-weird.drelix");
  EXPECT_EQ(o.port, 9001);
  EXPECT_EQ(o.kv_capacity.mode, KvCapacityMode::Automatic);
  // The 1024 MiB of headroom that the usage text promises, in bytes.
  EXPECT_EQ(o.kv_capacity.headroom_bytes, 1073741824u);
  EXPECT_EQ(o.speculative_backend, 3);
  EXPECT_EQ(o.draft_tokens, 15u);
  // An exact comparison: the stored value must be the float nearest to 0.7, which differs from the
  // double 0.7.
  EXPECT_EQ(*o.sampling.temperature, 0.7f);
  // The largest 64-bit unsigned value, which a detour through a signed integer or a double would
  // not keep.
  EXPECT_EQ(*o.sampling.seed, 18446744073709551615u);
  // Zero is a valid size for these two caches, whereas --max-request-mib and --media-live-mib
  // refuse it.
  EXPECT_EQ(o.context_cache.host_kv_bytes, 0u);
  EXPECT_EQ(o.media_cache_bytes, 0u);
  EXPECT_EQ(o.log_level, 3);
  EXPECT_EQ(o.kv_dtype, 4);
  EXPECT_EQ(o.default_enable_thinking, false);
  // The largest 32-bit unsigned value; the refusal table has the next one up, 4294967296, turned
  // down.
  EXPECT_EQ(*o.default_thinking_budget, 4294967295u);
  EXPECT_EQ(*o.model_id, "m");
}

TEST(ServeOptions, TheKeyNeverReachesTheRecordedCommandLine) {
  // --api-key takes the next argument whatever it looks like, so the first --port is the key and
  // the second is the option that reads 81.
  const ServeOptions o = parse({"m.drelix", "--api-key", "--port", "--port", "81"});
  EXPECT_EQ(o.api_key, "--port");
  EXPECT_EQ(o.port, 81);
  // The recorded line is redacted by position, not by content: the key's "--port" is replaced, the
  // identical option name after it stays.
  EXPECT_EQ((std::vector<std::string>{"drelix-serve", "m.drelix", "--api-key", "<redacted>", "--port", "81"}),
            o.argv);
  EXPECT_EQ(refusal({"m.drelix", "--api-key"}), "--api-key needs a value");

  // "--api-key" as another option's value still hides the argument after it,
  // which here is the real key's option and then the key itself.
  const ServeOptions hidden = parse({"m.drelix", "--host", "--api-key", "--api-key", "SECRET"});
  EXPECT_EQ(hidden.api_key, "SECRET");
  EXPECT_EQ(hidden.host, "--api-key");
  // A recorder that jumped past each argument it hides would skip the second --api-key here and
  // leave the key after it in view.
  for (const std::string& arg : hidden.argv) EXPECT_NE(arg, "SECRET");
}

TEST(ServeOptions, HelpOnlyAsTheFirstArgument) {
  // Help in first place wins before --bogus is judged; after an artifact path it is just another
  // unknown argument.
  EXPECT_TRUE(parse({"-h", "--bogus"}).help);
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_EQ(refusal({"m.drelix", "--help"}), "unknown argument: --help");
}

// The two --kv-capacity and --max-context rows differ only in order and expect the same message,
// so the pair has to be compared after all arguments are read.
TEST(ServeOptions, RefusalsNameTheOptionAsTyped) {
  struct Case {
    // The list only refers to a backing array, which lives as long as the table because the rows
    // are brace-initialised in place. A Case copied out of this test would refer to a dead array.
    std::initializer_list<const char*> args;
    const char* message;
  };
  // "invalid port" means the text was not read as a number, as with 80x, -1 or 2147483648, one
  // past the largest 32-bit int; 0 and 65536 are read and then fail the range. 17592186044416 is
  // 2^44, and that many MiB are 2^64 bytes, which would wrap to 0 in 64 bits, so the limit must be
  // checked before the conversion to bytes.
  const Case cases[] = {
      {{}, "artifact path is required"},
      {{"m", "--port", "0"}, "--port must be in [1,65535]"},
      {{"m", "--port", "65536"}, "--port must be in [1,65535]"},
      {{"m", "--port", "-1"}, "invalid port: -1"},
      {{"m", "--port", "2147483648"}, "invalid port: 2147483648"},
      {{"m", "--port", "80x"}, "invalid port: 80x"},
      {{"m", "--port"}, "--port needs a value"},
      {{"m", "--port=80"}, "unknown argument: --port=80"},
      {{"m", "--max-context", "0"}, "--max-context must be positive"},
      {{"m", "--kv-capacity", "100", "--max-context", "200"}, "--kv-capacity must be at least --max-context"},
      {{"m", "--max-context", "200", "--kv-capacity", "100"}, "--kv-capacity must be at least --max-context"},
      {{"m", "--kv-capacity", "0"}, "--kv-capacity must be positive"},
      {{"m", "--max-request-mib", "0"}, "--max-request-mib is out of range"},
      {{"m", "--max-request-mib", "17592186044416"}, "--max-request-mib is out of range"},
      {{"m", "--max-request-mib", "-1"}, "invalid max-request-mib: -1"},
      {{"m", "--media-live-mib", "0"}, "--media-live-mib is out of range"},
      {{"m", "--media-preprocess-threads", "65"}, "--media-preprocess-threads must be in [0,64]"},
      {{"m", "--no-prefix-reuse", "--host-kv-mib", "0"},
       "--no-prefix-reuse cannot be combined with context-cache capacity options"},
      {{"m", "--max-concurrency", "9"}, "--max-concurrency must be in [1,8]"},
      {{"m", "--max-pending-requests", "0"}, "--max-pending-requests must be positive"},
      {{"m", "--pending-timeout-ms", "0"}, "--pending-timeout-ms must be positive"},
      {{"m", "--prefill-chunk", "100"}, "--prefill-chunk must be a positive multiple of 128"},
      {{"m", "--spec", "mtp"}, "--spec mtp requires --draft-tokens in [1,5]"},
      {{"m", "--spec", "dflash", "--draft-tokens", "16"}, "--spec dflash requires --draft-tokens in [1,15]"},
      {{"m", "--draft-tokens", "2"}, "--draft-tokens and --lm-head-draft require --spec mtp|dflash|dflash2"},
      {{"m", "--spec", "eagle"}, "invalid speculative backend: eagle"},
      {{"m", "--kv-dtype", "fp16"}, "invalid kv-dtype: fp16"},
      {{"m", "--temperature", "2.5"}, "invalid temperature: 2.5"},
      {{"m", "--temperature", "nan"}, "invalid temperature: nan"},
      {{"m", "--top-p", "1.01"}, "invalid top-p: 1.01"},
      {{"m", "--presence-penalty", "-2.5"}, "invalid presence-penalty: -2.5"},
      {{"m", "--top-k", "21"}, "top-k must be in [0,20]"},
      {{"m", "--default-max-tokens", "0"}, "--default-max-tokens must be positive"},
      {{"m", "--default-thinking-budget", "0"}, "--default-thinking-budget is out of range"},
      {{"m", "--default-thinking-budget", "4294967296"}, "--default-thinking-budget is out of range"},
      {{"m", "--response-store-max-records", "0"}, "--response-store-max-records must be positive"},
      {{"m", "--model-id", ""}, "--model-id must not be empty"},
      {{"m", "--webui-dir", ""}, "--webui-dir must not be empty"},
      {{"m", "--log-level", "verbose"}, "invalid log level: verbose"},
      {{"m", "--seed", "+1"}, "invalid seed: +1"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.args), c.message) << c.message;
}

TEST(ServeOptions, NoPrefixReuseSwitchesTheContextCacheOff) {
  const ServeOptions o = parse({"m", "--no-prefix-reuse"});
  EXPECT_FALSE(o.prefix_reuse);
  EXPECT_FALSE(o.context_cache.enabled);
  // The sizes drop to zero along with the flag. A size given next to --no-prefix-reuse is refused
  // in the table above, even a zero, so no explicit setting is silently overridden.
  EXPECT_EQ(o.context_cache.host_state_slots, 0u);
  EXPECT_EQ(o.context_cache.host_kv_bytes, 0u);
}

TEST(ServeOptions, UsageTextCarriesTheFixedNumbers) {
  const std::string usage = serve_usage_text("drelix-serve");
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(usage.rfind("usage: drelix-serve <model.drelix> [--host H]", 0), 0u);
  EXPECT_NE(usage.find("--default-max-tokens defaults to 8192 when omitted\n"), std::string::npos);
  EXPECT_NE(usage.find("--kv-capacity auto leaves 1024 MiB of sizing headroom\n"), std::string::npos);
  const std::string last = "\n       --greedy forces temperature 0 (exact argmax).\n";
  // The newline at the front of the expected text makes this compare a whole last line, so nothing
  // may be printed after it.
  EXPECT_EQ(usage.substr(usage.size() - last.size()), last);
}

TEST(ServeOptions, PublicModelIdPrefersTheOption) {
  ServeOptions o;
  EXPECT_EQ(resolve_public_model_id(o, "Qwen3.5"), "Qwen3.5");
  // An empty artifact name is an error only while it is needed: once the alias is set, the same
  // empty name is accepted.
  EXPECT_THROW(resolve_public_model_id(o, ""), std::logic_error);
  o.model_id = "alias";
  EXPECT_EQ(resolve_public_model_id(o, ""), "alias");
}

TEST(ServeOptions, RefusalsNeverShowTheApiKey) {
  // Messages, unlike the recorded line, are redacted by content too: xSECRETx keeps its outer
  // letters. In the first row --api-key stands in the artifact path's place, yet the argument
  // after it is still hidden. In the last row the bad port comes before the key's option, so the
  // key has to be known before parsing reaches it.
  const struct {
    std::initializer_list<const char*> args;
    const char* message;
  } cases[] = {
      {{"--api-key", "SECRET"}, "unknown argument: <redacted>"},
      {{"m.drelix", "--api-key=SECRET"}, "unknown argument: --api-key=<redacted>"},
      {{"m.drelix", "--api-key", "SECRET", "--port", "xSECRETx"}, "invalid port: x<redacted>x"},
      {{"m.drelix", "--port", "SECRET", "--api-key", "SECRET"}, "invalid port: <redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.args), c.message);
}

TEST(ServeOptions, PendingRequestsAreCappedBecauseTheySizeTheWorkerPool) {
  EXPECT_EQ(parse({"m.drelix", "--max-pending-requests", "1024"}).max_pending_requests, 1024u);
  EXPECT_EQ(refusal({"m.drelix", "--max-pending-requests", "1025"}),
            "--max-pending-requests must be at most 1024");
  // The largest 32-bit int still reads as a number, so it gets the message about the cap and not
  // one about an invalid value.
  EXPECT_EQ(refusal({"m.drelix", "--max-pending-requests", "2147483647"}),
            "--max-pending-requests must be at most 1024");
}

}  // namespace
}  // namespace drelix::serve
