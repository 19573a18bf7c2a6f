// An in-memory twin of the response store for tests: an unbounded map with
// a record of lookups, no eviction.
#pragma once

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "serve/response_store.h"

namespace drelix::serve::testing {

class FakeResponseStore final : public ResponseStoreInterface {
 public:
  void put(StoredOpenAIResponse response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = response.id;
    auto stored = std::make_shared<const StoredOpenAIResponse>(std::move(response));
    if (!entries_.emplace(id, std::move(stored)).second) {
      throw std::logic_error("duplicate response id in response store");
    }
  }
  StoredResponsePtr find(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lookups_.push_back(id);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second;
  }
  bool remove(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.erase(id) != 0;
  }
  std::vector<std::string> lookups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookups_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, StoredResponsePtr> entries_;  // guarded by mutex_
  std::vector<std::string> lookups_;                  // guarded by mutex_
};

}  // namespace drelix::serve::testing
