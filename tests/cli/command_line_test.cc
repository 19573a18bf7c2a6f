// The command line: every refusal carries its exact message, and the accepted
// forms fill the option record the run is built from.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "argv.h"

namespace drelix {
namespace {

using testing::Argv;

CommandLineOptions parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "drelix");
  Argv argv(std::move(arguments));
  return parse_command_line(argv.argc(), argv.argv());
}

// A model path and a prompt, then the given options.
CommandLineOptions parse_run(std::vector<std::string> options) {
  options.insert(options.begin(), {"model.drelix", "--prompt", "hi"});
  return parse(std::move(options));
}

std::string refusal(std::vector<std::string> arguments) {
  try {
    parse(std::move(arguments));
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "<accepted>";
}

std::vector<std::string> run(std::vector<std::string> options) {
  options.insert(options.begin(), {"m", "--prompt", "hi"});
  return options;
}

TEST(CommandLineTest, RefusesWithExactMessages) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ".drelix model path is required"},
      {{"m", "--prompt", "hi", "--help"}, "unknown argument: --help"},
      {{"m", "--prompt", "hi", "--max-new=3"}, "unknown argument: --max-new=3"},
      {{"m", "--prompt", ""}, "pass exactly one of --prompt or --messages"},
      {{"m"}, "pass exactly one of --prompt or --messages"},
      {{"m", "--prompt", "a", "--messages", "f.json"}, "pass exactly one of --prompt or --messages"},
      {run({"--max-new", "0"}), "invalid max-new: 0"},
      {run({"--kv-capacity", "0"}), "invalid kv-capacity: 0"},
      {run({"--draft-tokens", "0"}), "invalid draft-tokens: 0"},
      {run({"--thinking-budget", "0"}), "invalid thinking-budget: 0"},
      {run({"--max-new", "4294967296"}), "invalid max-new: 4294967296"},
      {run({"--max-new", "12x"}), "invalid max-new: 12x"},
      {run({"--max-new", "99999999999999999999"}), "invalid max-new: 99999999999999999999"},
      {run({"--top-k", "21"}), "--top-k must be in [0,20]"},
      {run({"--top-k", "4294967296"}), "invalid top-k: 4294967296"},
      {run({"--device", "2147483648"}), "invalid device: 2147483648"},
      {run({"--device", "x"}), "invalid device: x"},
      {run({"--stop-token-id", "2147483648"}), "--stop-token-id exceeds the token domain"},
      {run({"--temperature", "2.5"}), "invalid temperature: 2.5"},
      {run({"--temperature", "1e999"}), "invalid temperature: 1e999"},
      {run({"--top-p", "nan"}), "invalid top-p: nan"},
      {run({"--min-p", "0.5x"}), "invalid min-p: 0.5x"},
      {run({"--presence-penalty", "-2.01"}), "invalid presence-penalty: -2.01"},
      {run({"--seed", "-1"}), "invalid seed: -1"},
      {run({"--seed", ""}), "invalid seed: "},
      {run({"--seed", " -1"}), "invalid seed:  -1"},
      {run({"--max-new", "\t-18446744073709551615"}), "invalid max-new: \t-18446744073709551615"},
      {run({"--max-context", "4096", "--kv-capacity", "2048"}), "--kv-capacity must be at least --max-context"},
      {run({"--prefill-chunk", "1000"}), "--prefill-chunk must be a multiple of 128"},
      {run({"--spec", "mtp"}), "--spec mtp requires --draft-tokens in [1,5]"},
      {run({"--spec", "mtp", "--draft-tokens", "6"}), "--spec mtp requires --draft-tokens in [1,5]"},
      {run({"--spec", "dflash", "--draft-tokens", "16"}), "--spec dflash requires --draft-tokens in [1,15]"},
      {run({"--spec", "dflash2"}), "--spec dflash2 requires --draft-tokens in [1,15]"},
      {run({"--lm-head-draft"}), "--draft-tokens and --lm-head-draft require --spec mtp|dflash|dflash2"},
      {run({"--draft-tokens", "2"}), "--draft-tokens and --lm-head-draft require --spec mtp|dflash|dflash2"},
      {run({"--spec", "dflash3"}), "invalid speculative backend: dflash3"},
      {run({"--kv-dtype", "FP8"}), "invalid kv-dtype: FP8"},
      {run({"--reasoning-effort", "huge"}), "invalid reasoning-effort: huge"},
      {run({"--no-thinking", "--reasoning-effort", "low"}), "--reasoning-effort cannot be combined with --no-thinking"},
      {run({"--reasoning-effort", "none", "--thinking-budget", "5"}),
       "--thinking-budget cannot be combined with --no-thinking"},
      {run({"--stop", ""}), "--stop must not be empty"},
      {run({"--reasoning-stop", ""}), "--reasoning-stop must not be empty"},
      {run({"--log-level", "loud"}), "invalid log level: loud"},
      {run({"--log-level"}), "--log-level needs a value"},
      {run({"--max-new"}), "--max-new needs a value"},
  };
  for (const auto& [arguments, message] : cases) {
    std::string joined;
    for (const std::string& a : arguments) joined += a + " ";
    EXPECT_EQ(refusal(arguments), message) << joined;
  }
}

TEST(CommandLineTest, HelpOnlyAsTheFirstArgument) {
  for (const char* flag : {"--help", "-h"}) {
    const CommandLineOptions options = parse({flag, "--bogus"});
    EXPECT_TRUE(options.help);
    EXPECT_TRUE(options.model_path.empty());
  }
}

TEST(CommandLineTest, DefaultsOfAPlainRun) {
  const CommandLineOptions options = parse_run({});
  EXPECT_EQ(options.model_path, "model.drelix");
  EXPECT_EQ(options.prompt, "hi");
  EXPECT_EQ(options.max_new_tokens, 128u);
  EXPECT_EQ(options.max_context, 2048u);
  EXPECT_EQ(options.kv_capacity.mode, KvCapacityMode::Explicit);
  EXPECT_EQ(options.kv_capacity.tokens, 2048u);
  EXPECT_EQ(options.prefill_chunk, 1024u);
  EXPECT_TRUE(options.cuda_graph);
  EXPECT_FALSE(options.thinking.has_value());
  EXPECT_FALSE(options.sampling.temperature.has_value());
  EXPECT_EQ(options.log_level, 2);
}

TEST(CommandLineTest, KvCapacityFollowsTheFinalMaxContext) {
  EXPECT_EQ(parse_run({"--kv-capacity", "auto", "--max-context", "4096"}).kv_capacity.mode,
            KvCapacityMode::Automatic);
  const CommandLineOptions automatic = parse_run({"--max-context", "4096", "--kv-capacity", "auto"});
  EXPECT_EQ(automatic.kv_capacity.tokens, 0u);
  EXPECT_EQ(automatic.kv_capacity.headroom_bytes, 1073741824u);
  const CommandLineOptions late = parse_run({"--max-new", "5", "--max-context", "4096"});
  EXPECT_EQ(late.kv_capacity.mode, KvCapacityMode::Explicit);
  EXPECT_EQ(late.kv_capacity.tokens, 4096u);
  EXPECT_EQ(parse_run({"--kv-capacity", "8192", "--max-context", "4096"}).kv_capacity.tokens, 8192u);
}

TEST(CommandLineTest, AcceptedValuesAndEdges) {
  const CommandLineOptions options = parse_run(
      {"--temperature", "2",        "--presence-penalty", "-2", "--top-k",       "0",
       "--stop-token-id", "0",      "--seed", "18446744073709551615", "--device", "2147483647",
       "--kv-dtype", "k8v4",        "--spec", "dflash",       "--draft-tokens", "15",
       "--lm-head-draft",           "--prefill-chunk", "128", "--max-new",     "4294967295",
       "--log-level", "warn",       "--reasoning-effort", "xhigh", "--thinking-budget", "64"});
  EXPECT_EQ(*options.sampling.temperature, 2.0f);
  EXPECT_EQ(*options.sampling.presence_penalty, -2.0f);
  EXPECT_EQ(*options.sampling.top_k, 0);
  EXPECT_EQ(options.stop_token_ids, std::vector<TokenId>{0});
  EXPECT_EQ(*options.sampling.seed, 18446744073709551615ull);
  EXPECT_EQ(options.device, 2147483647u);
  EXPECT_EQ(options.kv_dtype, 4);
  EXPECT_EQ(options.speculative_backend, 2);
  EXPECT_EQ(options.draft_tokens, 15u);
  EXPECT_TRUE(options.lm_head_draft);
  EXPECT_EQ(options.max_new_tokens, 4294967295u);
  EXPECT_EQ(options.log_level, 3);
  EXPECT_EQ(*options.reasoning_effort, 5);
  EXPECT_EQ(*options.thinking_budget, 64u);
  EXPECT_FALSE(options.thinking.has_value());
}

TEST(CommandLineTest, ValueOptionsTakeTheNextArgumentWhateverItIs) {
  const CommandLineOptions options = parse({"m", "--prompt", "--vision"});
  EXPECT_EQ(options.prompt, "--vision");
  EXPECT_FALSE(options.vision);
  EXPECT_EQ(parse_run({"--max-new", "3", "--max-new", "7"}).max_new_tokens, 7u);
}

TEST(CommandLineTest, ThinkingSwitches) {
  const CommandLineOptions none = parse_run({"--reasoning-effort", "none", "--no-thinking"});
  EXPECT_EQ(none.thinking, std::optional<bool>(false));
  EXPECT_EQ(parse_run({"--reasoning-effort", "none"}).thinking, std::optional<bool>(false));
  EXPECT_EQ(parse_run({"--no-thinking"}).thinking, std::optional<bool>(false));
}

TEST(CommandLineTest, GreedyReplacesTheTemperature) {
  EXPECT_EQ(*parse_run({"--temperature", "1.2", "--greedy"}).sampling.temperature, 0.0f);
  EXPECT_EQ(*parse_run({"--greedy", "--temperature", "1.2"}).sampling.temperature, 0.0f);
}

TEST(CommandLineTest, StopStringsKeepTheirOrderAndChannels) {
  const CommandLineOptions options =
      parse_run({"--stop", "A", "--reasoning-stop", "B", "--stop", "C", "--stop-token-id", "7", "--stop-token-id", "3"});
  ASSERT_EQ(options.stop_strings.size(), 3u);
  EXPECT_EQ(options.stop_strings[0].text, "A");
  EXPECT_EQ(options.stop_strings[0].channel, OutputChannel::Content);
  EXPECT_EQ(options.stop_strings[1].text, "B");
  EXPECT_EQ(options.stop_strings[1].channel, OutputChannel::Reasoning);
  EXPECT_EQ(options.stop_strings[2].channel, OutputChannel::Content);
  EXPECT_FALSE(options.stop_strings[0].include_in_output);
  EXPECT_EQ(options.stop_token_ids, (std::vector<TokenId>{7, 3}));
}

TEST(CommandLineTest, UsageNamesTheProgramAndTheHeadroom) {
  const std::string usage = print_usage("./bin/drelix");
  EXPECT_EQ(usage.rfind("usage: ./bin/drelix <model.drelix> (--prompt <text>|--messages <messages.json>)\n", 0), 0u);
  EXPECT_NE(usage.find("\n\nStreams answer content to stdout"), std::string::npos);
  EXPECT_NE(usage.find("--kv-capacity auto leaves 1024 MiB of sizing headroom.\n"), std::string::npos);
  EXPECT_EQ(usage.find("--help"), std::string::npos);
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace drelix
