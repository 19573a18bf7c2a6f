/*
 * Checks how stored responses are listed, how their query parameters are refused, and how a
 * finished response enters the store. The listing tests share one three-item fixture and build
 * requests by hand, so no server runs. Refusals are turned into plain ApiError values, which lets
 * tables of bad queries be compared field by field. The last tests cover the store itself and the
 * mapping of errors to the names used by the Responses API.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "serve/http/http_stored_responses.h"
#include "serve/response_store_bounded.h"

namespace drelix::serve {
namespace {

httplib::Request query(std::vector<std::pair<std::string, std::string>> params) {
  httplib::Request request;
  for (auto& [name, value] : params) request.params.emplace(name, value);
  return request;
}

// Returns the error carried by an ApiException, or a marker with status 0 and the message
// "(accepted)" when the action completes. Other exception types pass through and fail the test.
ApiError refusal_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ApiException& error) {
    return error.error();
  }
  return ApiError{0, "", "(accepted)", "", ""};
}

// Images sit under "content" in i1 and under "output" in i2, so both places must be handled when
// URLs are removed. The content of i3 is a plain string, which the same code has to tolerate
// instead of walking it as an array.
StoredOpenAIResponse three_items() {
  StoredOpenAIResponse stored;
  stored.id = "resp_1";
  stored.session_key = "resp_1";
  stored.body = SortedJson{{"id", "resp_1"}};
  stored.input_items = {
      SortedJson{{"id", "i1"},
                 {"type", "message"},
                 {"content", {{{"type", "input_image"}, {"image_url", "data:x"}}, {{"type", "input_text"}}}}},
      SortedJson{{"id", "i2"},
                 {"type", "function_call_output"},
                 {"output", {{{"type", "input_image"}, {"image_url", "data:y"}}}}},
      SortedJson{{"id", "i3"}, {"type", "message"}, {"content", "plain"}},
  };
  return stored;
}

std::vector<std::string> ids(const SortedJson& listing) {
  std::vector<std::string> out;
  for (const SortedJson& item : listing["data"]) out.push_back(item["id"]);
  return out;
}

TEST(StoredResponses, ListingPagesInBothOrders) {
  const StoredOpenAIResponse stored = three_items();
  // Without an order parameter the newest item comes first, the reverse of the order in
  // input_items.
  const SortedJson all = list_input_items(query({}), stored);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"i3", "i2", "i1"}));
  EXPECT_EQ(all["first_id"], "i3");
  EXPECT_EQ(all["last_id"], "i1");
  EXPECT_EQ(all["has_more"], false);
  EXPECT_EQ(all["object"], "list");

  // Two of three items fit, so has_more is true; the next request, with after set to i2, yields
  // just i3.
  const SortedJson page = list_input_items(query({{"order", "asc"}, {"limit", "2"}}), stored);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"i1", "i2"}));
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(ids(list_input_items(query({{"order", "asc"}, {"after", "i2"}}), stored)),
            (std::vector<std::string>{"i3"}));

  // In the default descending order i1 is last, so nothing follows it. An empty page is a normal
  // answer with null ids, not an error. The limit also shows that leading zeros are accepted.
  const SortedJson tail = list_input_items(query({{"after", "i1"}, {"limit", "007"}}), stored);
  EXPECT_TRUE(tail["data"].empty());
  EXPECT_TRUE(tail["first_id"].is_null());
  EXPECT_TRUE(tail["last_id"].is_null());
  EXPECT_EQ(tail["has_more"], false);
}

TEST(StoredResponses, ImageUrlsAreListedOnlyOnRequest) {
  const StoredOpenAIResponse stored = three_items();
  const SortedJson plain = list_input_items(query({{"order", "asc"}}), stored);
  EXPECT_FALSE(plain["data"][0]["content"][0].contains("image_url"));
  EXPECT_FALSE(plain["data"][1]["output"][0].contains("image_url"));
  // The URL must still be in the stored item: the listing strips its own copy, or a later request
  // that includes image URLs would find them gone.
  EXPECT_TRUE(stored.input_items[0]["content"][0].contains("image_url"));
  const SortedJson kept =
      list_input_items(query({{"order", "asc"}, {"include", "message.input_image.image_url"}}), stored);
  EXPECT_EQ(kept["data"][0]["content"][0]["image_url"], "data:x");
}

TEST(StoredResponses, QueryRefusals) {
  const StoredOpenAIResponse stored = three_items();
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    const char* param;
    const char* code;
  };
  // The limits 0 and 101 lie just outside the accepted range, and "+5" shows that a sign is
  // refused even where the number itself would fit. Each case names the parameter at fault, so a
  // refusal for another reason fails too.
  const Case listing_cases[] = {
      {{{"foo", "1"}}, "foo", "unknown_parameter"},
      {{{"limit", "0"}}, "limit", "invalid_pagination"},
      {{{"limit", "101"}}, "limit", "invalid_pagination"},
      {{{"limit", "abc"}}, "limit", "invalid_pagination"},
      {{{"limit", "+5"}}, "limit", "invalid_pagination"},
      {{{"limit", ""}}, "limit", "invalid_pagination"},
      {{{"order", "up"}}, "order", "invalid_pagination"},
      {{{"after", ""}}, "after", "invalid_pagination"},
      {{{"include", "file_search_call.results"}}, "include", "include_not_supported"},
  };
  for (const Case& c : listing_cases) {
    const ApiError error = refusal_of([&] { list_input_items(query(c.params), stored); });
    EXPECT_EQ(error.status, 400) << c.param;
    EXPECT_EQ(error.param, c.param);
    EXPECT_EQ(error.code, c.code);
  }
  EXPECT_EQ(refusal_of([&] {
              list_input_items(query({{"foo", "1"}}), stored);
            }).message,
            "unknown query parameter: foo");

  // "true" is a valid value for an unsupported feature, while "yes" is no valid value at all, so
  // the two get different codes. limit is known to the listing but unknown here, because each
  // endpoint has its own set of parameters.
  const Case retrieve_cases[] = {
      {{{"stream", "true"}}, "stream", "retrieve_stream_not_supported"},
      {{{"stream", "yes"}}, "stream", "invalid_value"},
      {{{"include", "x"}}, "include", "include_not_supported"},
      {{{"starting_after", "3"}}, "starting_after", "stream_recovery_not_supported"},
      {{{"include_obfuscation", "1"}}, "include_obfuscation", "invalid_value"},
      {{{"limit", "1"}}, "limit", "unknown_parameter"},
  };
  for (const Case& c : retrieve_cases) {
    const ApiError error = refusal_of([&] { check_retrieve_query(query(c.params)); });
    EXPECT_EQ(error.param, c.param);
    EXPECT_EQ(error.code, c.code);
  }
  EXPECT_EQ(refusal_of([&] {
              check_retrieve_query(query({{"stream", "yes"}}));
            }).message,
            "stream must be 'true' or 'false'");
  EXPECT_EQ(
      refusal_of([&] {
        check_retrieve_query(query({{"stream", "false"}, {"include_obfuscation", "true"}, {"include", ""}}));
      }).message,
      "(accepted)");
}

TEST(StoredResponses, StoreResponseBuildsTheChainOrKeepsNothing) {
  ResponseStore store(10, 1 << 20);
  ResponseStoreContext skipped;
  skipped.session_key = "s";
  skipped.store = false;
  store_response(store, std::move(skipped), "resp_a", SortedJson{{"id", "resp_a"}}, {}, std::nullopt);
  EXPECT_EQ(store.size(), 0u);

  // A context that is to be stored but has no session key is a caller's error, so it raises
  // logic_error and not an ApiException meant for the client.
  ResponseStoreContext no_key;
  EXPECT_THROW(store_response(store, std::move(no_key), "resp_b", SortedJson::object(), {}, std::nullopt),
               std::logic_error);

  ResponseStoreContext context;
  context.session_key = "resp_c";
  // Two input messages plus one output message give total_messages 3. The context node reached
  // from the stored response holds only the one output message, so the total counts the whole
  // chain and messages just the last link.
  context.input_messages.resize(2);
  context.input_items = {SortedJson{{"id", "i"}}};
  store_response(store, std::move(context), "resp_c", SortedJson{{"id", "resp_c"}},
                 std::vector<RequestMessage>(1), true);
  const StoredResponsePtr stored = store.find("resp_c");
  // ASSERT and not EXPECT, since the lines below dereference the pointer and must not run on null.
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->context->total_messages, 3u);
  EXPECT_EQ(stored->context->messages.size(), 1u);
  EXPECT_EQ(stored->preserve_thinking, true);
}

// Shared code reports parameters under their Chat Completions names; a Responses client sent
// "input" and "reasoning.effort", so the error has to name those.
TEST(StoredResponses, ResponsesErrorsRenameSharedParams) {
  EXPECT_EQ(to_responses_error(ApiError{400, "invalid_request_error", "m", "messages", ""}).error().param,
            "input");
  EXPECT_EQ(
      to_responses_error(ApiError{400, "invalid_request_error", "m", "reasoning_effort", ""}).error().param,
      "reasoning.effort");
  EXPECT_EQ(make_server_error(std::runtime_error("boom")).type, "server_error");
}

}  // namespace
}  // namespace drelix::serve
