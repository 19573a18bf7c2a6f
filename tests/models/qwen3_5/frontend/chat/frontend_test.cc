/*
 * Exercises frontend construction, prompt preparation, stop policies and output session creation
 * with the documents of one test model. Parsed resources and frontends are built once and shared;
 * frontends are kept by context limit, so a test picks another limit instead of altering shared
 * state. Tests that need special documents change a copy, parse it and construct a frontend of
 * their own. Refusals are mostly compared by message text, and where the kind of request error
 * matters the exception is caught directly.
 */
#include "models/qwen3_5/frontend/frontend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>

#include "chat_fixture.h"
#include "runtime/engine/output_session.h"
#include "runtime/engine/public/request_error.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::ResourceDocuments;
using testing::text_input;
using testing::text_message;

const ResourceDocuments& model_documents() {
  static const ResourceDocuments docs = ResourceDocuments::test_model();
  return docs;
}

const FrontendResources& resources() {
  // Calling model_documents() in this initializer completes the documents first. Function statics
  // are destroyed in reverse order, so the documents outlive the resources parsed from them.
  static const FrontendResources parsed = model_documents().parsed();
  return parsed;
}

// Builds a frontend the first time a limit is requested and returns the stored one afterwards.
// std::map does not move its elements on insertion, so references returned earlier stay valid. The
// map has no lock, so calls must not overlap.
const Frontend& frontend_with(std::uint32_t max_context) {
  static std::map<std::uint32_t, Frontend> frontends;
  auto found = frontends.find(max_context);
  if (found == frontends.end()) {
    found = frontends.emplace(max_context, Frontend(resources(), testing::text_options(max_context))).first;
  }
  return found->second;
}

using test_errors::error_of;

TEST(Frontend, ConstructionFixesDefaultsAndTheControlSuffix) {
  EXPECT_EQ(kThinkingControlSuffix.size(), 119u);
  const Frontend& frontend = frontend_with(100000);
  const auto& tokenizer = *resources().tokenizer;
  EXPECT_EQ(frontend.default_stops().stop_token_ids, tokenizer.eos_token_ids());
  // Decoding the stored ids must give back the constant exactly, all 119 bytes of it.
  EXPECT_EQ(tokenizer.decode(*frontend.thinking_control_suffix(), {}), kThinkingControlSuffix);
  // A context of 100000 still gives 32768 vision tokens, and the patch limit is four times that,
  // 131072. The smaller context of 4096 gives 4096 * 4 = 16384 patches.
  EXPECT_EQ(frontend.limits().max_vision_tokens, 32768u);
  EXPECT_EQ(frontend.limits().max_raw_patches, 131072u);
  EXPECT_EQ(frontend_with(4096).limits().max_raw_patches, 16384u);
  EXPECT_FLOAT_EQ(frontend.sampling_defaults().thinking.presence_penalty, 0.0f);
  EXPECT_FLOAT_EQ(frontend.sampling_defaults().non_thinking.temperature, 0.7f);
  EXPECT_EQ(frontend.media_cache_stats().live_capacity_bytes, 0u);

  FrontendOptions options = testing::text_options(0);
  EXPECT_EQ(error_of([&] { Frontend(resources(), options); }), "frontend max_context must be nonzero");
  options = testing::text_options(4096);
  // This preset changes the thinking presence penalty from the 0.0 seen above to 1.5.
  options.sampling_preset = 1;
  EXPECT_FLOAT_EQ(Frontend(resources(), options).sampling_defaults().thinking.presence_penalty, 1.5f);
}

TEST(Frontend, SuffixMustNotContainADefaultStopAndMustDecode) {
  ResourceDocuments docs = model_documents();
  const auto& tokenizer = *resources().tokenizer;
  frontend::TokenizerEncodeOptions encode;
  const TokenId think_end = tokenizer.encode("</think>", encode).at(0);
  // The control suffix contains "</think>", so naming that token as the end-of-sequence id makes a
  // default stop appear inside the suffix.
  docs.generation_config_json = R"({"eos_token_id": [)" + std::to_string(think_end) + "]}";
  EXPECT_EQ(error_of([&] { Frontend(docs.parsed(), testing::text_options()); }),
            "canonical thinking control suffix contains a default terminal token");

  // Start again from unchanged documents, or the stop conflict above would still be present.
  docs = model_documents();
  auto json = nlohmann::ordered_json::parse(docs.tokenizer_json);
  // The flag is set in both documents so that they agree about the token. Once "</think>" counts
  // as special, the suffix can no longer be presented as text.
  for (auto& added : json["added_tokens"]) {
    if (added["content"] == "</think>") added["special"] = true;
  }
  auto config = nlohmann::ordered_json::parse(docs.tokenizer_config_json);
  for (auto& [id, added] : config["added_tokens_decoder"].items()) {
    if (added["content"] == "</think>") added["special"] = true;
  }
  docs.tokenizer_json = json.dump();
  docs.tokenizer_config_json = config.dump();
  EXPECT_EQ(error_of([&] { Frontend(docs.parsed(), testing::text_options()); }),
            "Qwen tokenizer cannot present the canonical thinking control suffix");
}

TEST(Frontend, VisionNeedsLiveCapacityForTheLargestPrompt) {
  ResourceDocuments docs = model_documents();
  docs.preprocessor_config_json = R"({"patch_size": 16, "temporal_patch_size": 2, "merge_size": 2,
      "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
      "size": {"shortest_edge": 65536, "longest_edge": 16777216}})";
  // The same document serves images and video, so their geometry cannot differ.
  docs.video_preprocessor_config_json = docs.preprocessor_config_json;
  FrontendOptions options = testing::text_options(4096);
  options.vision_enabled = true;
  // The limit is exact for this context size: one byte less is refused, and the full figure is
  // accepted below.
  options.media_live_bytes = 50331648 - 1;
  // This local hides the resources() function, so both constructions below use the documents with
  // the processor settings.
  const FrontendResources resources = docs.parsed();
  EXPECT_EQ(error_of([&] { Frontend(resources, options); }),
            "media live-byte capacity cannot hold the maximum supported Vision prompt");
  options.media_live_bytes = 50331648;
  const Frontend vision(resources, options);
  EXPECT_EQ(vision.media_cache_stats().live_capacity_bytes, 50331648u);
}

// Returns a new input on each call, because prepare takes its input over. The two instruction
// messages come before the user turn, which gives the prompt a leading instruction block.
PromptInput conversation() {
  return text_input({text_message(ChatRole::Developer, "Rules."), text_message(ChatRole::System, "Be brief."),
                     text_message(ChatRole::User, "What is the capital of France?")});
}

TEST(Frontend, PrepareProducesTokensPositionsAndPlan) {
  const std::uint32_t count = frontend_with(4096).count_tokens(conversation(), {});
  ASSERT_GT(count, 10u);
  // The measured count becomes the context limit, the smallest one that can hold this prompt.
  const frontend::FrontendPrompt prompt = frontend_with(count).prepare(conversation(), {});
  const auto& record = prompt.impl();
  EXPECT_EQ(record.ids.size(), count);
  EXPECT_EQ(record.positions.size(), 3u * count);
  // Positions are stored as three runs of `count` values, so index count + 5 is token 5 in the
  // second run. For plain text its position equals its index. The earlier check that count is
  // above 10 keeps token 5 in range.
  EXPECT_EQ(record.positions[count + 5], 5);
  EXPECT_TRUE(record.thinking);  // the test template opens a thinking block
  EXPECT_TRUE(prompt.summary().thinking);
  // No tools were given, so there is no contract; the next test supplies one tool and expects it.
  EXPECT_EQ(record.tool_contract, nullptr);
  EXPECT_GE(record.statistics.total, record.statistics.tokenize);
  ASSERT_TRUE(record.rewrite_checkpoint);
  EXPECT_LT(record.rewrite_checkpoint->token, count);

  // One token more than max_context is refused with the context-length kind;
  // counting still returns the whole count.
  try {
    frontend_with(count - 1).prepare(conversation(), {});
    FAIL();
  } catch (const RequestError& error) {
    EXPECT_EQ(error.kind(), RequestErrorKind::ContextLength);
    EXPECT_EQ(std::string(error.what()),
              "prepared prompt exceeds Engine max_context " + std::to_string(count - 1));
  }
  EXPECT_EQ(frontend_with(count - 1).count_tokens(conversation(), {}), count);
}

TEST(Frontend, AutomaticMarkersCoverToolsInstructionsAndTheEnd) {
  PromptInput input = conversation();
  input.cache.automatic_markers = true;
  input.tools = {R"({"type": "function", "function": {"name": "lookup", "parameters": {"type": "object"}}})"};
  const frontend::FrontendPrompt prompt = frontend_with(4096).prepare(std::move(input), {});
  const auto& record = prompt.impl();
  ASSERT_NE(record.tool_contract, nullptr);
  const auto& markers = record.cache_plan.markers;
  ASSERT_FALSE(markers.empty());
  // Evidence 16 marks the end of the prompt, and that marker comes last.
  EXPECT_EQ(markers.back().evidence, 16);
  EXPECT_EQ(markers.back().token, record.ids.size());
  // The bound leaves out the end marker. The others carry evidence 8 and lie strictly before the
  // end.
  for (std::size_t i = 0; i + 1 < markers.size(); ++i) {
    EXPECT_EQ(markers[i].evidence, 8);
    EXPECT_LT(markers[i].token, record.ids.size());
  }
}

TEST(Frontend, PreparationRefusals) {
  PromptInput media = conversation();
  PromptPart image;
  image.kind = PromptPartKind::Media;
  // The content of these bytes does not matter: the part is refused because Vision is off.
  image.media.bytes = {1, 2, 3};
  media.messages.back().content.push_back(std::move(image));
  EXPECT_EQ(error_of([&] { frontend_with(4096).prepare(std::move(media), {}); }),
            "Vision is disabled for this Engine");

  PromptInput markers = conversation();
  markers.cache.markers.resize(5);
  EXPECT_EQ(error_of([&] { frontend_with(4096).prepare(std::move(markers), {}); }),
            "PromptInput supports at most four explicit cache markers");

  // Cancelled after the render: the tokenization check reports it.
  std::atomic<int> checks{0};
  PreparationControl control;
  control.is_cancelled = [&checks] { return ++checks > 100000; };
  int needed = 0;
  {
    // A first run that never cancels counts how often preparation polls.
    std::atomic<int> counter{0};
    PreparationControl counting;
    counting.is_cancelled = [&counter] {
      ++counter;
      return false;
    };
    frontend_with(4096).prepare(conversation(), counting);
    needed = counter.load();
  }
  // Cancels at the last poll of an equal run: if the first run polled 12 times, the twelfth poll
  // returns true. That poll falls in tokenization, so earlier stages finish normally. `checks` is
  // still 0 here, since `control` has not been used yet. The method depends on both runs polling
  // equally often, hence the same conversation and frontend.
  control.is_cancelled = [&checks, needed] { return ++checks >= needed; };
  try {
    frontend_with(4096).prepare(conversation(), control);
    FAIL();
  } catch (const RequestError& error) {
    EXPECT_EQ(error.kind(), RequestErrorKind::Cancelled);
    EXPECT_STREQ(error.what(), "inference request was cancelled during tokenization");
  }
}

TEST(Frontend, StopPolicyOrderAndChecks) {
  const auto& tokenizer = *resources().tokenizer;
  const TokenId eos = tokenizer.eos_token_ids().front();
  StopPolicy request;
  request.stop_token_ids = {7, 7, eos};
  request.stop_strings = {{"END", OutputChannel::Content, false},
                          {"END", OutputChannel::Reasoning, false},
                          {"END", OutputChannel::Content, false}};
  // Default ids come first, then the request's own in order, without repeats: {7, 7, eos} adds
  // only 7. Strings are equal only if the channel matches too, so the Reasoning entry stays and
  // the third entry is dropped.
  StopPolicy policy = build_stop_policy(tokenizer, request);
  std::vector<TokenId> expected = tokenizer.eos_token_ids();
  expected.push_back(7);
  EXPECT_EQ(policy.stop_token_ids, expected);
  EXPECT_EQ(policy.stop_strings.size(), 2u);
  EXPECT_TRUE(policy.default_stops);

  request.default_stops = false;
  // Without the defaults the request's order decides, so 7 now stands before eos.
  EXPECT_EQ(build_stop_policy(tokenizer, request).stop_token_ids, (std::vector<TokenId>{7, eos}));

  const std::string vocabulary = "stop token id is outside the checkpoint vocabulary: ";
  request.stop_token_ids = {-1};
  EXPECT_EQ(error_of([&] { build_stop_policy(tokenizer, request); }), vocabulary + "-1");
  // Ids run from 0 to token_count - 1, which makes token_count the first id outside.
  const auto past = static_cast<TokenId>(tokenizer.token_count());
  request.stop_token_ids = {past};
  EXPECT_EQ(error_of([&] { build_stop_policy(tokenizer, request); }), vocabulary + std::to_string(past));
  // The bad id is removed first so that the string checks are what gets reported.
  request.stop_token_ids.clear();
  request.stop_strings = {{"", OutputChannel::Content, false}};
  EXPECT_EQ(error_of([&] { build_stop_policy(tokenizer, request); }), "stop string must not be empty");
  // The byte 0xFF cannot occur in valid UTF-8.
  request.stop_strings = {{"\xFF", OutputChannel::Content, false}};
  EXPECT_NE(error_of([&] { build_stop_policy(tokenizer, request); }).find("invalid UTF-8 in stop string"),
            std::string::npos);
}

// Stop lists come from requests: a long one is checked in linear time.
TEST(Frontend, LongStopListsKeepFirstOccurrences) {
  const auto& tokenizer = *resources().tokenizer;
  constexpr int kCount = 600000;
  StopPolicy request;
  request.default_stops = false;
  for (int i = 0; i < kCount; ++i) {
    // Counting from 1000000 makes all strings distinct and equally long. Comparing each with all
    // earlier ones would take about 180 billion comparisons, which would show as a very slow test.
    request.stop_strings.push_back({"stop " + std::to_string(1000000 + i), OutputChannel::Content, false});
    // Gives the ids 0 to 199, each 3000 times, so 200 must remain.
    request.stop_token_ids.push_back(i % 200);
  }
  // The first addition repeats an entry exactly and is dropped. The second differs only in
  // include_in_output, which makes it a separate entry, hence kCount + 1 below.
  request.stop_strings.push_back(request.stop_strings.front());
  request.stop_strings.push_back({request.stop_strings.front().text, OutputChannel::Content, true});
  const StopPolicy policy = build_stop_policy(tokenizer, request);
  ASSERT_EQ(policy.stop_strings.size(), static_cast<std::size_t>(kCount) + 1);
  EXPECT_EQ(policy.stop_strings[1].text, "stop 1000001");
  EXPECT_TRUE(policy.stop_strings.back().include_in_output);
  ASSERT_EQ(policy.stop_token_ids.size(), 200u);
  EXPECT_EQ(policy.stop_token_ids[199], 199);
}

TEST(Frontend, OutputSessionCreation) {
  const Frontend& frontend = frontend_with(4096);
  const frontend::FrontendPrompt prompt = frontend.prepare(conversation(), {});
  DecodeOptions raw;
  raw.raw_output = true;
  const OutputSession session = create_output_session(frontend, prompt, StopPolicy{}, raw, 64);
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(session.thinking_summary().budget, 64u);
  // A default-constructed prompt holds no prepared record and is refused.
  EXPECT_EQ(error_of([&] { create_output_session(frontend, frontend::FrontendPrompt{}, {}, {}, {}); }),
            "prepared prompt is empty");
  // A budget of zero is an error and does not mean that there is no limit.
  EXPECT_EQ(error_of([&] { create_output_session(frontend, prompt, {}, {}, 0u); }),
            "thinking budget must be positive");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
