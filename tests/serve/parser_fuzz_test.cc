// Randomised robustness check of the request parsers: structurally mutated
// bodies (any node replaced by a value of another kind) and byte-mutated
// texts must either parse or be refused with an ApiException, never crash
// or throw anything else. Deterministic seed; a few thousand cases.

#include <gtest/gtest.h>

#include <random>

#include "serve/anthropic_request.h"
#include "serve/api_error.h"
#include "serve/chat_request.h"
#include "serve/json_text.h"
#include "serve/prompt_cache.h"
#include "serve/request_resolution.h"
#include "serve/responses_context.h"
#include "serve/responses_request.h"
#include "responses/fake_response_store.h"

namespace drelix::serve {
namespace {

// A valid body that uses many optional fields, so mutations can reach content parts, tool calls
// and the allowed list. The tool message refers to call "c" and the list to tool "f", so a
// mutation can also break a link between two parts.
const char* kChat = R"({"model":"m","messages":[
  {"role":"system","content":"s"},
  {"role":"user","content":[{"type":"text","text":"t","prompt_cache_breakpoint":{"mode":"explicit"}},{"type":"image_url","image_url":{"url":"https://x","detail":"auto"}}]},
  {"role":"assistant","content":"a","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"r"},
  {"role":"tool","tool_call_id":"c","content":"out"}],
  "tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],
  "tool_choice":{"type":"allowed_tools","mode":"auto","tools":[{"type":"function","name":"f"}]},
  "stop":["x"],"temperature":1,"seed":3,"stream_options":{"include_usage":true},
  "chat_template_kwargs":{"enable_thinking":true},"prompt_cache_options":{"mode":"implicit"}})";

// This text seeds both the messages parser and the count-tokens parser, so both have to accept it
// unmutated. budget_tokens (2000) stays below max_tokens (4000), as the Anthropic API requires.
const char* kAnthropic =
    R"({"model":"m","max_tokens":4000,"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],
  "messages":[{"role":"user","content":[{"type":"text","text":"q"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]},
    {"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"a","name":"f","input":{"x":1}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"r"}]}]},
    {"role":"system","content":"late"}],
  "tools":[{"name":"f","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral","ttl":"5m"}}],
  "tool_choice":{"type":"auto"},"thinking":{"type":"enabled","budget_tokens":2000},
  "output_config":{"effort":"low"},"cache_control":{"type":"ephemeral"},"stop_sequences":["e"]})";

// The function call names tool "f" in namespace "n", which the first tool entry defines; keep the
// two in step when editing. The input-tokens run strips several top-level keys before using this
// text.
const char* kResponses = R"({"model":"m","instructions":"be brief",
  "input":[{"role":"user","content":[{"type":"input_text","text":"q","prompt_cache_breakpoint":{"mode":"explicit"}},
      {"type":"input_image","image_url":"https://x","detail":"auto"}]},
    {"type":"reasoning","content":[{"type":"reasoning_text","text":"r"}],"summary":[]},
    {"type":"message","role":"assistant","content":[{"type":"output_text","text":"a","annotations":[]}]},
    {"type":"function_call","call_id":"c1","name":"f","namespace":"n","arguments":"{}"},
    {"type":"function_call_output","call_id":"c1","output":"o"},
    {"role":"developer","content":"d"},{"role":"user","content":"again"}],
  "tools":[{"type":"namespace","name":"n","description":"ns","tools":[{"type":"function","name":"f","parameters":{"type":"object"}}]},
    {"type":"function","name":"g","parameters":{"type":"object"},"strict":false}],
  "tool_choice":{"type":"allowed_tools","mode":"auto","tools":[{"type":"function","name":"g"}]},
  "reasoning":{"effort":"low"},"text":{"format":{"type":"text"},"verbosity":"medium"},"truncation":"disabled",
  "chat_template_kwargs":{"preserve_thinking":true},"metadata":{"k":"v"},"store":true,"stream":true,
  "stream_options":{"include_obfuscation":false},"temperature":0.5,"top_p":1,"max_output_tokens":7,
  "max_tool_calls":2,"top_logprobs":0,"prompt_cache_options":{"mode":"implicit"},"previous_response_id":null})";

// Picks among eight cases with equal chance. Values are drawn with a plain remainder because the
// standard fixes the output of mt19937 but not that of its distributions, so a seed gives the same
// cases on other libraries.
Json random_value(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
      return nullptr;
    case 1:
      return static_cast<bool>(rng() % 2);
    case 2:
      // The generator yields 32 bits, so this spans -2147483648 to 2147483647, negative values
      // included.
      return static_cast<std::int64_t>(rng()) - (1LL << 31);
    case 3:
      // The remainder 0, 1 or 2 gives -1e300, 0.0 or 1e300: two values far outside integer ranges
      // and a zero of float kind.
      return 1e300 * ((rng() % 3) - 1.0);
    case 4:
      return "";
    case 5:
      // One string in three has 130 characters, enough to pass a length limit of 64 or 128.
      return std::string(rng() % 3 == 0 ? 130 : 3, 'x');
    case 6:
      return Json::array();
    default:
      return Json::object();
  }
}

// Replaces one randomly chosen node of `value` (depth-first) with a random value.
void mutate(Json& value, std::mt19937& rng) {
  Json* node = &value;
  // At a container with members the walk goes one level deeper with chance 2/3, so the whole body
  // is replaced in about a third of the calls. Scalars and empty containers end it. Nothing is
  // changed during the walk, so the pointer stays valid.
  while ((node->is_object() || node->is_array()) && !node->empty() && rng() % 3 != 0) {
    auto it = node->begin();
    std::advance(it, rng() % node->size());
    node = &*it;
  }
  // On an object, one time in four only "type" is overwritten or added. The other fields stay,
  // giving an object whose tag no longer fits its contents.
  if (rng() % 4 == 0 && node->is_object()) {
    (*node)["type"] = random_value(rng);
  } else {
    *node = random_value(rng);
  }
}

// Runs parse on 3000 structural and then 3000 byte mutations. Both phases draw from one generator,
// so adding or removing a draw changes the cases that follow it.
template <typename Parse>
void fuzz(const char* seed_text, Parse parse, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const Json seed_body = Json::parse(seed_text);
  // If the unmutated body were refused, its mutants could be refused for the same reason and the
  // run would prove little. The assertion leaves the function at once.
  ASSERT_NO_THROW(parse(seed_body));
  for (int i = 0; i < 3000; ++i) {
    Json body = seed_body;
    // One to three mutations pile up on the same copy, so a later one may land inside a value an
    // earlier one inserted.
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) mutate(body, rng);
    try {
      parse(body);
    } catch (const ApiException&) {
    } catch (const std::exception& e) {
      // Accepting and refusing with ApiException both pass; another exception stops the run at its
      // first case. Inserted strings are ASCII, so dump_compact can print the body without a UTF-8
      // error.
      ADD_FAILURE() << "unexpected " << e.what() << " for " << dump_compact(body);
      return;
    }
  }
  std::string text = seed_text;
  for (int i = 0; i < 3000; ++i) {
    std::string mutated = text;
    // The new byte is 0 to 127, so control characters occur but no broken UTF-8. The right side of
    // the assignment is evaluated first: the byte is drawn before the position.
    mutated[rng() % mutated.size()] = static_cast<char>(rng() % 128);
    try {
      // Many changed texts are no longer JSON and end in parse_request_body; a change inside a key
      // or string can still reach the request parser.
      parse(parse_request_body(mutated));
    } catch (const ApiException&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected " << e.what() << " for " << mutated;
      return;
    }
  }
}

TEST(ParserFuzz, ChatCompletions) {
  fuzz(
      kChat,
      [](const Json& body) {
        const ChatCompletionRequest r = parse_chat_completion_request(body, 100, "pub");
        // Reached only for bodies the parser accepted, so whatever it lets through must also
        // resolve without a foreign exception.
        resolve_thinking_options(r.request, {});
      },
      1);
}

TEST(ParserFuzz, AnthropicMessages) {
  fuzz(
      kAnthropic,
      [](const Json& body) {
        const AnthropicMessagesRequest r = parse_anthropic_messages_request(body, 100);
        resolve_thinking_options(r.request, {});
      },
      2);
  fuzz(
      kAnthropic, [](const Json& body) { parse_anthropic_count_tokens_request(body); }, 3);
}

TEST(ParserFuzz, Responses) {
  // Both runs below share this store, and their lambdas hold it by reference.
  testing::FakeResponseStore store;
  fuzz(
      kResponses,
      [&](const Json& body) {
        const OpenAIResponsesRequest r = parse_responses_request(body, 100);
        const ResolvedResponsesRequest resolved = resolve_response_context(r, store, "resp_x", r.store);
        resolve_thinking_options(resolved.request, {});
      },
      4);
  fuzz(
      kResponses,
      [&](const Json& body) {
        Json narrowed = body;
        // A mutation may have replaced the root, and erasing by key throws a type_error on arrays
        // and scalars, which fuzz would report as a failure.
        if (narrowed.is_object()) {
          for (const char* key : {"metadata", "store", "stream", "stream_options", "temperature", "top_p",
                                  "max_output_tokens", "max_tool_calls", "top_logprobs", "prompt_cache_options"}) {
            narrowed.erase(key);
          }
        }
        resolve_response_context(parse_responses_input_tokens_request(narrowed, 100), store, std::nullopt, false);
      },
      5);
}

}  // namespace
}  // namespace drelix::serve
