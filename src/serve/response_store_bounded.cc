#include "serve/response_store_bounded.h"

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "serve/api_error.h"

namespace drelix::serve {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > kMax - b; }

}  // namespace

std::uint64_t estimate_envelope_bytes(const StoredOpenAIResponse& response) {
  std::uint64_t bytes =
      response.id.size() + dump_compact(response.body).size() + response.session_key.size() + 128;
  for (const SortedJson& item : response.input_items) bytes += 16 + dump_compact(item).size();
  return bytes;
}

void throw_store_capacity_exceeded() {
  throw ApiException(ApiError{500, "server_error",
                              "response exceeds the configured local response store capacity", "",
                              "response_store_capacity_exceeded"});
}

ResponseStore::ResponseStore(std::uint64_t max_records, std::uint64_t max_bytes)
    : max_records_(max_records), max_bytes_(max_bytes) {
  if (max_records == 0 || max_bytes == 0)
    throw std::invalid_argument("response store limits must be positive");
}

void ResponseStore::put(StoredOpenAIResponse response) {
  if (response.id.empty() || response.session_key.empty() || response.session_key.size() > 256 ||
      !response.body.is_object()) {
    throw std::invalid_argument("stored response must have an id, bounded session key and object body");
  }
  const std::uint64_t envelope = estimate_envelope_bytes(response);
  const std::uint64_t chain = response.context ? response.context->total_bytes : 0;
  if (envelope > max_bytes_ || chain > max_bytes_ - envelope) throw_store_capacity_exceeded();

  const std::string id = response.id;
  auto stored = std::make_shared<const StoredOpenAIResponse>(std::move(response));
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.count(id) != 0) throw std::logic_error("duplicate response id in response store");
  recency_.push_front(id);
  entries_.emplace(id, Entry{stored, recency_.begin(), envelope});
  bool envelope_added = false;
  try {
    if (add_overflows(total_bytes_, envelope))
      throw std::overflow_error("response store byte accounting overflowed");
    total_bytes_ += envelope;
    envelope_added = true;
    activate_context(stored->context);
  } catch (...) {
    if (envelope_added) total_bytes_ -= envelope;
    entries_.erase(id);
    recency_.pop_front();
    throw;
  }
  while (entries_.size() > max_records_ || total_bytes_ > max_bytes_) {
    if (recency_.empty()) throw std::logic_error("response store LRU is empty");
    auto victim = std::prev(recency_.end());
    if (*victim == id) {
      if (victim == recency_.begin()) throw_store_capacity_exceeded();
      victim = std::prev(victim);
    }
    erase(*victim);
  }
}

StoredResponsePtr ResponseStore::find(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  if (it->second.recency != recency_.begin()) recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.response;
}

bool ResponseStore::remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.count(id) == 0) return false;
  erase(id);
  return true;
}

std::uint64_t ResponseStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::uint64_t ResponseStore::total_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_bytes_;
}

std::uint64_t ResponseStore::active_context_nodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return context_refs_.size();
}

void ResponseStore::erase(const std::string& id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  if (total_bytes_ < it->second.envelope_bytes) {
    throw std::logic_error("response envelope byte accounting underflowed");
  }
  total_bytes_ -= it->second.envelope_bytes;
  release_context(it->second.response->context);
  // The id string lives in recency_; unlink only after the map entry is gone.
  const auto position = it->second.recency;
  entries_.erase(it);
  recency_.erase(position);
}

void ResponseStore::activate_context(const ContextNodePtr& node) {
  if (!node) return;
  if (const auto it = context_refs_.find(node.get()); it != context_refs_.end()) {
    if (it->second == kMax) throw std::overflow_error("response context reference count overflowed");
    ++it->second;
    return;
  }
  std::vector<const OpenAIResponseContextNode*> fresh;
  const OpenAIResponseContextNode* anchor = nullptr;
  for (const OpenAIResponseContextNode* walk = node.get(); walk != nullptr; walk = walk->parent.get()) {
    if (context_refs_.count(walk) != 0) {
      anchor = walk;
      break;
    }
    fresh.push_back(walk);
  }
  std::size_t inserted = 0;
  try {
    for (const OpenAIResponseContextNode* fresh_node : fresh) {
      if (add_overflows(total_bytes_, fresh_node->own_bytes)) {
        throw std::overflow_error("response store byte accounting overflowed");
      }
      if (!context_refs_.emplace(fresh_node, 1).second) {
        throw std::logic_error("response context activation raced itself");
      }
      total_bytes_ += fresh_node->own_bytes;
      ++inserted;
    }
    if (anchor != nullptr) {
      const auto it = context_refs_.find(anchor);
      if (it == context_refs_.end())
        throw std::logic_error("response context activation lost its live parent");
      if (it->second == kMax) throw std::overflow_error("response context reference count overflowed");
      ++it->second;
    }
  } catch (...) {
    while (inserted > 0) {
      --inserted;
      total_bytes_ -= fresh[inserted]->own_bytes;
      context_refs_.erase(fresh[inserted]);
    }
    throw;
  }
}

void ResponseStore::release_context(ContextNodePtr node) {
  // `node` keeps the chain alive while it is walked.
  for (const OpenAIResponseContextNode* walk = node.get(); walk != nullptr; walk = walk->parent.get()) {
    const auto it = context_refs_.find(walk);
    if (it == context_refs_.end() || it->second == 0) {
      throw std::logic_error("response context release lost its live node");
    }
    if (it->second > 1) {
      --it->second;
      return;
    }
    if (total_bytes_ < walk->own_bytes)
      throw std::logic_error("response context byte accounting underflowed");
    total_bytes_ -= walk->own_bytes;
    context_refs_.erase(it);
  }
}

}  // namespace drelix::serve
