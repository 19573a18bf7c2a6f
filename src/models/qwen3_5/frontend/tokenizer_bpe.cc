#include "models/qwen3_5/frontend/tokenizer_bpe.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <stdexcept>
#include <string>

#include "models/qwen3_5/frontend/tokenizer.h"
#include "text/utf8.h"

namespace drelix::models::qwen3_5::frontend {
namespace {

// One symbol per byte of the pre-token, indexed by the byte where it starts;
// a symbol ends where its successor starts. 12 bytes per input byte.
struct Symbol {
  TokenId id;  // kDead once merged into its left neighbour
  std::int32_t prev;
  std::int32_t next;
};

constexpr TokenId kDead = -1;

// A candidate merge of the symbol at `left` with its successor. It carries no
// snapshot of the pair: at pop time the pair is looked up again, and since a
// rank names exactly one merge, an equal rank means the very pair it was
// pushed for. 8 bytes per candidate.
struct Candidate {
  std::int32_t rank;
  std::int32_t left;
};

// Min-heap order: lowest rank first, leftmost first among equal ranks.
struct LaterCandidate {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept {
    return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
  }
};

[[noreturn]] void byte_outside_vocabulary() {
  throw std::invalid_argument("Tokenizer::encode produced byte symbol outside vocabulary");
}

// Merges one pre-token by rank; storage is reused across pre-tokens. Memory
// stays near 20 bytes per input byte: stale candidates are dropped whenever
// they outnumber the live symbols.
class PretokenMerger {
 public:
  explicit PretokenMerger(const BpeModel& model) : model_(model) {}

  // Leaves the merged symbols reachable from symbol 0 through next.
  const std::vector<Symbol>& merge(std::string_view bytes) {
    const auto n = static_cast<std::int32_t>(bytes.size());
    symbols_.resize(bytes.size());
    for (std::int32_t k = 0; k < n; ++k) {
      const TokenId id =
          model_.byte_token_ids[static_cast<unsigned char>(bytes[static_cast<std::size_t>(k)])];
      if (id < 0) byte_outside_vocabulary();
      symbols_[static_cast<std::size_t>(k)] = Symbol{id, k - 1, k + 1 < n ? k + 1 : -1};
    }
    heap_.clear();
    for (std::int32_t k = 0; k + 1 < n; ++k) {
      const MergeSlot* slot = pair_at(k);
      if (slot != nullptr) heap_.push_back(Candidate{slot->rank, k});
    }
    std::make_heap(heap_.begin(), heap_.end(), LaterCandidate{});
    std::size_t live = bytes.size();
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), LaterCandidate{});
      const Candidate c = heap_.back();
      heap_.pop_back();
      const MergeSlot* slot = pair_at(c.left);
      if (slot == nullptr || slot->rank != c.rank) continue;
      Symbol& left = symbols_[static_cast<std::size_t>(c.left)];
      Symbol& right = symbols_[static_cast<std::size_t>(left.next)];
      left.id = slot->merged_id;
      left.next = right.next;
      right.id = kDead;
      if (right.next >= 0) symbols_[static_cast<std::size_t>(right.next)].prev = c.left;
      --live;
      if (left.prev >= 0) push(left.prev);
      if (left.next >= 0) push(c.left);
      if (heap_.size() > 2 * live + 64) drop_stale();
    }
    return symbols_;
  }

 private:
  // The merge of the live symbol at `left` with its successor, if any.
  const MergeSlot* pair_at(std::int32_t left) const noexcept {
    const Symbol& l = symbols_[static_cast<std::size_t>(left)];
    if (l.id == kDead || l.next < 0) return nullptr;
    return model_.merges.find(l.id, symbols_[static_cast<std::size_t>(l.next)].id);
  }

  void push(std::int32_t left) {
    const MergeSlot* slot = pair_at(left);
    if (slot == nullptr) return;
    heap_.push_back(Candidate{slot->rank, left});
    std::push_heap(heap_.begin(), heap_.end(), LaterCandidate{});
  }

  void drop_stale() {
    std::erase_if(heap_, [this](const Candidate& c) {
      const MergeSlot* slot = pair_at(c.left);
      return slot == nullptr || slot->rank != c.rank;
    });
    std::make_heap(heap_.begin(), heap_.end(), LaterCandidate{});
  }

  const BpeModel& model_;
  std::vector<Symbol> symbols_;
  std::vector<Candidate> heap_;
};

}  // namespace

bool encode_pretokens(std::vector<TokenId>& ids, std::string_view text, const BpeModel& model,
                      std::uint64_t max_tokens, PretokenTrace* trace) {
  if (text.empty()) return true;
  if (ids.size() >= max_tokens) return false;
  PretokenMerger merger(model);
  std::uint64_t a = 0;
  while (a < text.size()) {
    const std::uint64_t b = Tokenizer::pretokenize(text, a);
    const std::string_view bytes = text.substr(a, b - a);
    if (bytes.size() > static_cast<std::uint64_t>(INT32_MAX)) {
      // Symbol indices are 32-bit; only an unlimited encode can get here.
      throw std::invalid_argument("Tokenizer::encode input pre-token is too long");
    }
    const std::uint64_t remaining = max_tokens - ids.size();
    const std::uint64_t lower_bound =
        (bytes.size() + model.longest_token_bytes - 1) / model.longest_token_bytes;
    if (lower_bound > remaining) {
      // The pre-token cannot fit: report the limit without merging.
      for (std::uint64_t k = 0; k < remaining; ++k) {
        const TokenId id = model.byte_token_ids[static_cast<unsigned char>(bytes[k])];
        if (id < 0) byte_outside_vocabulary();
        ids.push_back(id);
      }
      return false;
    }
    if (bytes.size() == 1) {
      const TokenId id = model.byte_token_ids[static_cast<unsigned char>(bytes[0])];
      if (id < 0) byte_outside_vocabulary();
      ids.push_back(id);
      if (trace != nullptr) trace->token_ends.push_back(b);
      if (ids.size() >= max_tokens) return false;
    } else {
      const std::vector<Symbol>& symbols = merger.merge(bytes);
      for (std::int32_t k = 0; k >= 0; k = symbols[static_cast<std::size_t>(k)].next) {
        const Symbol& symbol = symbols[static_cast<std::size_t>(k)];
        ids.push_back(symbol.id);
        if (trace != nullptr)
          trace->token_ends.push_back(a + (symbol.next >= 0 ? symbol.next : bytes.size()));
        if (ids.size() >= max_tokens) return false;
      }
    }
    if (trace != nullptr) trace->pretoken_ends.emplace_back(b, ids.size());
    a = b;
  }
  return true;
}

bool encode_plain_segment(TokenizedText& out, std::string_view segment, std::uint64_t segment_start,
                          std::span<const RequestedPosition> positions, const BpeModel& model,
                          std::uint64_t max_tokens) {
  const std::uint64_t v = out.ids.size();
  if (segment.empty()) {
    for (const RequestedPosition& p : positions) out.boundaries[p.index] = TokenBoundary{v, true, v};
    return true;
  }
  const std::string normalized = text::normalize_nfc(segment);
  const std::uint64_t segment_end = segment_start + segment.size();
  const bool has_interior = std::any_of(positions.begin(), positions.end(), [&](const RequestedPosition& p) {
    return p.offset != segment_start && p.offset != segment_end;
  });
  PretokenTrace trace;
  if (!encode_pretokens(out.ids, normalized, model, max_tokens, has_interior ? &trace : nullptr))
    return false;
  const std::uint64_t g = out.ids.size();
  if (!has_interior) {
    for (const RequestedPosition& p : positions) {
      out.boundaries[p.index] =
          p.offset == segment_start ? TokenBoundary{v, true, v} : TokenBoundary{g, true, g};
    }
    return true;
  }

  // Map the positions into the normalised text by normalising the pieces
  // between them; composition across a position makes the mapping impossible.
  std::vector<std::uint64_t> mapped;
  mapped.reserve(positions.size());
  std::string pieces;
  pieces.reserve(normalized.size());
  std::uint64_t cut = 0;
  for (const RequestedPosition& p : positions) {
    const std::uint64_t relative = p.offset - segment_start;
    pieces += text::normalize_nfc(segment.substr(cut, relative - cut));
    mapped.push_back(pieces.size());
    cut = relative;
  }
  pieces += text::normalize_nfc(segment.substr(cut));
  if (pieces != normalized) {
    for (const RequestedPosition& p : positions) {
      if (p.offset == segment_start) {
        out.boundaries[p.index] = TokenBoundary{v, true, v};
      } else if (p.offset == segment_end) {
        out.boundaries[p.index] = TokenBoundary{g, true, g};
      } else {
        out.boundaries[p.index] = TokenBoundary{0, false, v};
      }
    }
    return true;
  }
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::uint64_t j = mapped[k];
    const auto ends_before = std::upper_bound(trace.token_ends.begin(), trace.token_ends.end(), j);
    const auto i = static_cast<std::uint64_t>(ends_before - trace.token_ends.begin());
    const bool exact = j == 0 || (i > 0 && trace.token_ends[i - 1] == j);
    const auto pretoken =
        std::upper_bound(trace.pretoken_ends.begin(), trace.pretoken_ends.end(), j,
                         [](std::uint64_t value, const auto& end) { return value < end.first; });
    const std::uint64_t safe = pretoken == trace.pretoken_ends.begin() ? v : std::prev(pretoken)->second;
    out.boundaries[positions[k].index] = TokenBoundary{exact ? v + i : 0, exact, safe};
  }
  return true;
}

}  // namespace drelix::models::qwen3_5::frontend
