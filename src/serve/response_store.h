// Stored OpenAI Responses: the immutable stored record, the shared chain of
// conversation nodes that `previous_response_id` continuations replay, and
// the store's interface (put, find, remove) as the Responses code uses it.
// The bounded LRU store of the HTTP server implements the interface; tests
// use an in-memory twin. Records and nodes never change after construction,
// so a pointer returned by `find` is read without any lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serve/generation_request.h"
#include "serve/json_text.h"

namespace drelix::serve {

// One link of a conversation chain. Holds its parent alive.
struct OpenAIResponseContextNode {
  // Moves both in and computes the byte estimate and the counts; throws
  // std::overflow_error when a chain total would pass 2^64 - 1.
  OpenAIResponseContextNode(std::shared_ptr<const OpenAIResponseContextNode> parent,
                            std::vector<RequestMessage> messages);
  // Frees the part of the chain that only this node held, one node after
  // another: a conversation of any length is torn down without recursion.
  ~OpenAIResponseContextNode();
  OpenAIResponseContextNode(const OpenAIResponseContextNode&) = delete;
  OpenAIResponseContextNode& operator=(const OpenAIResponseContextNode&) = delete;

  // Mutable only for the teardown, which takes the parent of a node that no
  // one else can reach any more; never changed while the node is shared.
  mutable std::shared_ptr<const OpenAIResponseContextNode> parent;
  std::vector<RequestMessage> messages;
  std::uint64_t own_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_messages = 0;
};

using ContextNodePtr = std::shared_ptr<const OpenAIResponseContextNode>;

// The store's byte estimate of one message.
std::uint64_t estimate_message_bytes(const RequestMessage& message);

// The input node on `parent`, then the output node on it; returns the
// output node.
ContextNodePtr make_response_context(ContextNodePtr parent, std::vector<RequestMessage> input,
                                     std::vector<RequestMessage> output);

struct StoredOpenAIResponse {
  std::string id;
  std::string session_key;  // 1 to 256 bytes
  SortedJson body;
  std::vector<SortedJson> input_items;
  ContextNodePtr context;
  std::optional<bool> preserve_thinking;
};

using StoredResponsePtr = std::shared_ptr<const StoredOpenAIResponse>;

// Thread-safe: every operation may run on any HTTP worker at once.
class ResponseStoreInterface {
 public:
  virtual ~ResponseStoreInterface() = default;
  // Stores the response or throws (capacity: a 500 ApiException).
  virtual void put(StoredOpenAIResponse response) = 0;
  // The stored response, or empty; a hit becomes the most recently used.
  virtual StoredResponsePtr find(const std::string& id) = 0;
  // True when the id was stored and is now gone.
  virtual bool remove(const std::string& id) = 0;
};

}  // namespace drelix::serve
