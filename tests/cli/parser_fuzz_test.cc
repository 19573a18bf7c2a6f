// Randomised robustness check of the command-line and messages-file parsers:
// random argument vectors and structurally mutated messages files must either
// parse or be refused with an exception, never crash. Deterministic seeds.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "argv.h"
#include "cli/command_line.h"
#include "cli/messages_file.h"
#include "support/temp_dir.h"

namespace drelix {
namespace {

using Json = nlohmann::ordered_json;

// The seed document holds string, array and null content, an image and a video part, and two tool
// call shapes: one wrapped in "function" with string arguments, one bare with object arguments.
// Mutations of it therefore start from many different branches of the loader.
const char* kMessages = R"({"tools":[{"type":"function","function":{"name":"f"}}],"messages":[
  {"role":"system","content":"s"},
  {"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},
                            {"video":"data:video/mp4;base64,AAAA","media_type":"video/mp4"}]},
  {"role":"assistant","content":null,"reasoning_content":"r",
   "tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},{"name":"g","arguments":{}}]},
  {"role":"tool","tool_call_id":"c","content":"out"}]})";

Json random_value(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
      return nullptr;
    case 1:
      return static_cast<bool>(rng() % 2);
    case 2:
      // The generator yields 0 to 4294967295, so this gives -2147483648 to 2147483647. The cast
      // comes first so that the subtraction is signed.
      return static_cast<std::int64_t>(rng()) - (1LL << 31);
    case 3:
      return "";
    case 4:
      return "text";
    case 5:
      return Json::array({"x"});
    case 6:
      return Json::array();
    default:
      return Json::object({{"text", "y"}});
  }
}

// Replaces one randomly chosen node (object member or array element).
void mutate(Json& node, std::mt19937& rng) {
  // Scalars and empty containers are replaced at once, which also keeps the modulo below from
  // dividing by zero. A filled container is replaced whole one time in four, so even the root can
  // become a bare scalar; otherwise the walk goes one level deeper.
  if ((!node.is_object() && !node.is_array()) || node.empty() || rng() % 4 == 0) {
    node = random_value(rng);
    return;
  }
  const std::size_t index = rng() % node.size();
  if (node.is_array()) {
    mutate(node[index], rng);
  } else {
    auto it = node.begin();
    // Objects are subscripted by key, so the chosen member is reached by stepping an iterator.
    // Only its value changes and the key stays.
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    mutate(it.value(), rng);
  }
}

TEST(ParserFuzzTest, MutatedMessagesFilesLoadOrAreRefused) {
  testing::TempDir dir;
  std::mt19937 rng(20261216);
  const Json base = Json::parse(kMessages);
  for (int i = 0; i < 1500; ++i) {
    Json document = base;
    // One to three mutations are applied in turn, so a later one may land inside a value planted
    // by an earlier one.
    for (std::uint32_t m = rng() % 3 + 1; m > 0; --m) mutate(document, rng);
    const auto path = dir.write("m.json", document.dump());
    // Either outcome passes, but an exception not derived from std::exception would escape and
    // fail the test.
    try {
      (void)load_messages_file(path, std::nullopt, rng() % 2 == 0);
    } catch (const std::exception&) {
    }
  }
  for (int i = 0; i < 300; ++i) {
    std::string text = base.dump();
    // The new length is at most size - 1, so the closing brace of the root object is lost. No such
    // prefix is complete JSON, not even the empty one, which is why refusal can be demanded every
    // time.
    text.resize(rng() % text.size());
    const auto path = dir.write("m.json", text);
    EXPECT_THROW((void)load_messages_file(path, std::nullopt, true), std::invalid_argument);
  }
}

TEST(ParserFuzzTest, RandomCommandLinesParseOrAreRefused) {
  // Options and values share one pool and are drawn without pairing, so an option may be followed
  // by another option, a wrong value or nothing. The numbers include 2^31 and 2^32, just past the
  // signed and unsigned 32-bit ranges.
  const std::vector<std::string> pool = {
      "--prompt", "--messages", "--max-new", "--max-context", "--kv-capacity", "auto", "--prefill-chunk", "--device",
      "--kv-dtype", "fp8",      "--spec",    "mtp",           "--draft-tokens", "--lm-head-draft", "--vision",
      "--no-thinking", "--thinking-budget", "--reasoning-effort", "none", "low", "--stop", "--reasoning-stop",
      "--stop-token-id", "--temperature", "--top-p", "--top-k", "--min-p", "--seed", "--greedy", "--log-level",
      "0", "1", "3", "128", "4096", "-1", "1e999", "nan", "", "x", "4294967296", "2147483648", "--help"};
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::string> arguments = {"drelix", "m"};
    for (std::uint32_t n = rng() % 8; n > 0; --n) arguments.push_back(pool[rng() % pool.size()]);
    // About half of the vectors end with a prompt, which gives the parser a fair share of inputs
    // it can accept.
    if (rng() % 2 == 0) arguments.insert(arguments.end(), {"--prompt", "p"});
    testing::Argv argv(arguments);
    try {
      const CommandLineOptions options = parse_command_line(argv.argc(), argv.argv());
      ++accepted;
      // Comparing the two empty() results for inequality means exactly one of prompt and messages
      // path is set.
      EXPECT_NE(options.prompt.empty(), options.messages_path.empty());
      EXPECT_EQ(options.prefill_chunk % 128, 0u);
    } catch (const std::invalid_argument&) {
    }
  }
  // Without this check a parser that refused everything would pass, because the expectations in
  // the loop run only after a successful parse.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace drelix
