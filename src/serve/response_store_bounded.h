// The HTTP server's store of finished OpenAI Responses: process memory only,
// bounded by a record count and by a byte estimate of the records and of the
// conversation nodes they reach, evicting the least recently used response.
// Shared conversation nodes are reference-counted and charged once however
// many stored responses reach them. Owned by the HTTP server; every operation
// runs on HTTP worker threads and takes mutex_ for its whole critical part.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "serve/response_store.h"

namespace drelix::serve {

// Envelope bytes of a response: id, compact body, session key, 128, and for
// every input item 16 + its compact serialisation.
std::uint64_t estimate_envelope_bytes(const StoredOpenAIResponse& response);

// The 500 "server_error" ApiException "response_store_capacity_exceeded".
[[noreturn]] void throw_store_capacity_exceeded();

class ResponseStore final : public ResponseStoreInterface {
 public:
  // Both limits must be positive: std::invalid_argument otherwise.
  ResponseStore(std::uint64_t max_records, std::uint64_t max_bytes);
  ResponseStore(const ResponseStore&) = delete;
  ResponseStore& operator=(const ResponseStore&) = delete;

  // Validation and the size estimate happen before the lock; a put that fails
  // before eviction leaves the store as it was. Evicts least recently used
  // responses, never the one being stored.
  void put(StoredOpenAIResponse response) override;
  StoredResponsePtr find(const std::string& id) override;
  bool remove(const std::string& id) override;

  // Observers for tests and diagnostics.
  std::uint64_t size() const;
  std::uint64_t total_bytes() const;
  std::uint64_t active_context_nodes() const;

 private:
  struct Entry {
    StoredResponsePtr response;
    std::list<std::string>::iterator recency;
    std::uint64_t envelope_bytes = 0;
  };

  // All three require mutex_.
  void erase(const std::string& id);
  void activate_context(const ContextNodePtr& node);
  void release_context(ContextNodePtr node);

  const std::uint64_t max_records_;
  const std::uint64_t max_bytes_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  std::list<std::string> recency_;                  // guarded by mutex_; front = newest
  std::unordered_map<const OpenAIResponseContextNode*, std::uint64_t> context_refs_;  // guarded by mutex_
  std::uint64_t total_bytes_ = 0;                                                     // guarded by mutex_
};

}  // namespace drelix::serve
