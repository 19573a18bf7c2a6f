/*
 * Exercises the bounded response store through put, find, remove and its counters: eviction order,
 * byte accounting, refusals, threads and teardown. Small helpers build a message, a stored
 * response and a conversation turn; a turn chains onto a parent, so several responses can share
 * context nodes. The accounting checks compare total_bytes with envelope estimates plus the newest
 * node's own total, so a change in what is charged shows up here. Each test has its own store.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serve/api_error.h"
#include "serve/response_store_bounded.h"

namespace drelix::serve {
namespace {

RequestMessage text_message(const std::string& text) {
  RequestMessage message;
  ContentPart part;
  part.text = text;
  message.content.push_back(part);
  return message;
}

// The id doubles as the session key, which put insists on; the refusal test clears or lengthens
// that key to get an invalid record.
StoredOpenAIResponse response(const std::string& id, ContextNodePtr context = nullptr) {
  StoredOpenAIResponse stored;
  stored.id = id;
  stored.session_key = id;
  stored.body = SortedJson{{"id", id}, {"object", "response"}};
  stored.input_items = {SortedJson{{"id", "msg_" + id}, {"type", "message"}}};
  stored.context = std::move(context);
  return stored;
}

// One turn adds two nodes to the chain, so two turns in a row account for the four active nodes
// expected below.
ContextNodePtr turn(ContextNodePtr parent, const std::string& text) {
  return make_response_context(std::move(parent), {text_message(text)}, {text_message("answer to " + text)});
}

TEST(ResponseStore, EvictsTheLeastRecentlyUsedRecord) {
  ResponseStore store(2, 1 << 20);
  store.put(response("a"));
  store.put(response("b"));
  ASSERT_TRUE(store.find("a"));  // b is now the oldest
  // With room for two records the third put must evict; the lookup above counted as a use, so b
  // goes although a was stored first.
  store.put(response("c"));
  EXPECT_TRUE(store.find("a"));
  EXPECT_FALSE(store.find("b"));
  EXPECT_TRUE(store.find("c"));
  EXPECT_EQ(store.size(), 2u);
}

TEST(ResponseStore, SharedConversationNodesAreChargedOnce) {
  ResponseStore store(10, 1 << 20);
  const ContextNodePtr first = turn(nullptr, "hello");
  const ContextNodePtr second = turn(first, "again");
  const StoredOpenAIResponse r1 = response("r1", first);
  const StoredOpenAIResponse r2 = response("r2", second);
  const std::uint64_t envelopes = estimate_envelope_bytes(r1) + estimate_envelope_bytes(r2);
  store.put(r1);
  store.put(r2);
  EXPECT_EQ(store.active_context_nodes(), 4u);
  // The newest node's total covers its ancestors too, so the nodes that r1 also holds must not be
  // added a second time.
  EXPECT_EQ(store.total_bytes(), envelopes + second->total_bytes);

  // The first response goes, its nodes stay: the second one reaches them.
  EXPECT_TRUE(store.remove("r1"));
  // A repeated removal reports false and must not release r1's charge again, which the next two
  // counts check.
  EXPECT_FALSE(store.remove("r1"));
  EXPECT_EQ(store.active_context_nodes(), 4u);
  EXPECT_EQ(store.total_bytes(), estimate_envelope_bytes(r2) + second->total_bytes);
  EXPECT_TRUE(store.remove("r2"));
  EXPECT_EQ(store.active_context_nodes(), 0u);
  EXPECT_EQ(store.total_bytes(), 0u);
}

TEST(ResponseStore, ByteLimitEvictsButNeverTheNewRecord) {
  const std::uint64_t one = estimate_envelope_bytes(response("x1"));
  // Room for two and a half records of equal-length ids: the third put goes over the limit and the
  // oldest, x1, pays for it.
  ResponseStore store(100, 2 * one + one / 2);
  store.put(response("x1"));
  store.put(response("x2"));
  store.put(response("x3"));
  EXPECT_FALSE(store.find("x1"));
  EXPECT_TRUE(store.find("x3"));
  EXPECT_LE(store.total_bytes(), 2 * one + one / 2);
}

TEST(ResponseStore, OversizedResponseIsRefusedAndLeavesTheStoreAlone) {
  // The turn carries the 4096 characters twice, in the message and in its answer, against a limit
  // of 2048 bytes. Evicting "small" could not make room, so the refusal must come before any
  // eviction.
  const ContextNodePtr chain = turn(nullptr, std::string(4096, 'x'));
  ResponseStore store(10, 2048);
  store.put(response("small"));
  const std::uint64_t before = store.total_bytes();
  try {
    store.put(response("big", chain));
    FAIL() << "accepted";
  } catch (const ApiException& error) {
    EXPECT_EQ(error.error().status, 500);
    EXPECT_EQ(error.error().type, "server_error");
    EXPECT_EQ(error.error().code, "response_store_capacity_exceeded");
  }
  EXPECT_TRUE(store.find("small"));
  EXPECT_EQ(store.total_bytes(), before);
}

TEST(ResponseStore, RefusesInvalidRecordsAndDuplicates) {
  EXPECT_THROW(ResponseStore(0, 1), std::invalid_argument);
  EXPECT_THROW(ResponseStore(1, 0), std::invalid_argument);
  ResponseStore store(10, 1 << 20);
  StoredOpenAIResponse no_key = response("k");
  no_key.session_key.clear();
  EXPECT_THROW(store.put(no_key), std::invalid_argument);
  StoredOpenAIResponse long_key = response("k");
  long_key.session_key.assign(257, 'k');
  EXPECT_THROW(store.put(long_key), std::invalid_argument);
  StoredOpenAIResponse array_body = response("k");
  array_body.body = SortedJson::array();
  EXPECT_THROW(store.put(array_body), std::invalid_argument);

  store.put(response("dup", turn(nullptr, "a")));
  const std::uint64_t bytes = store.total_bytes();
  // The duplicate brings a chain of its own; charging it before noticing the id would leave four
  // active nodes instead of two.
  EXPECT_THROW(store.put(response("dup", turn(nullptr, "b"))), std::logic_error);
  EXPECT_EQ(store.total_bytes(), bytes);
  EXPECT_EQ(store.active_context_nodes(), 2u);
  EXPECT_EQ(store.size(), 1u);
}

TEST(ResponseStore, ConcurrentUseKeepsTheAccountingExact) {
  ResponseStore store(16, 1 << 20);
  const ContextNodePtr root = turn(nullptr, "shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, &root, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
        store.put(response(id, turn(root, id)));
        // Every thread looks up thread 0's ids, so lookups race with puts, evictions and removals.
        // A hit or a miss is equally fine.
        store.find("t0_" + std::to_string(i / 2));
        if (i % 3 == 0) store.remove(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(store.size(), 16u);
  for (int t = 0; t < 4; ++t) {
    // Removing every id ever used, evicted or not, must bring the counters to zero. The test still
    // holds root then, so the node count covers what stored records reach, not what is alive.
    for (int i = 0; i < 200; ++i) store.remove("t" + std::to_string(t) + "_" + std::to_string(i));
  }
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.total_bytes(), 0u);
  EXPECT_EQ(store.active_context_nodes(), 0u);
}

TEST(ResponseStore, LongConversationsAreFreedWithoutRecursion) {
  // A million nodes would overflow the stack if each freed its parent
  // recursively; a shared prefix must survive the teardown of one branch.
  ContextNodePtr shared;
  for (int i = 0; i < 1000; ++i)
    shared = std::make_shared<const OpenAIResponseContextNode>(shared, std::vector<RequestMessage>{});
  ContextNodePtr branch = shared;
  for (int i = 0; i < 1000000; ++i)
    branch = std::make_shared<const OpenAIResponseContextNode>(branch, std::vector<RequestMessage>{});
  ResponseStore store(4, std::uint64_t{1} << 40);
  store.put(response("long", branch));
  // Leaves the stored record as the last owner of the million-node branch, so the remove below
  // triggers the teardown.
  branch.reset();
  EXPECT_TRUE(store.remove("long"));
  std::uint64_t length = 0;
  for (const OpenAIResponseContextNode* node = shared.get(); node != nullptr; node = node->parent.get())
    ++length;
  EXPECT_EQ(length, 1000u);
}

}  // namespace
}  // namespace drelix::serve
