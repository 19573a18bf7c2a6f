/*
 * Checks how token ids turn back into bytes, one id at a time and as whole sequences, using a tiny
 * vocabulary that the fixture loads through the real loader. Sequence decoding also validates the
 * joined bytes and can leave out special or trailing ids. The replaced global operator new counts
 * allocations, which lets the last test compare the count before and after a decoding loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tokenizer_fixture.h"

// Counts heap allocations so the per-token decode can be shown allocation-free.
// GCC cannot see that the replaced operator new allocates with malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Replaces the allocator for the whole test binary, so allocations by the library and by
// containers count too. A request for zero bytes asks malloc for one, because malloc(0) may return
// null and operator new must not.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace drelix::models::qwen3_5::frontend::testing {
namespace {

// The merges get ids 256 and 257 and the added tokens 300 and 301, which leaves 258 to 299
// unassigned.
MiniVocabulary vocabulary() {
  MiniVocabulary v;
  v.merges = {{"\xC3", "\xA9"}, {" ", "a"}};
  v.added = {{300, "<|im_end|>", true}, {301, "<think>", false}};
  return v;
}

// Catches the named exception type alone. Another type escapes and fails the test, so each use
// checks the type as well as the text.
template <typename Error, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no exception>";
}

TEST(TokenizerDecode, SingleTokens) {
  const MiniVocabulary v = vocabulary();
  const Tokenizer t = load_mini(v);
  EXPECT_EQ(t.decode(' ').bytes, " ");
  EXPECT_EQ(t.decode(mini_id(v, " a")).bytes, " a");
  EXPECT_EQ(t.decode(mini_id(v, "\xC3\xA9")).bytes, "\xC3\xA9");
  EXPECT_FALSE(t.decode(' ').special);
  EXPECT_EQ(t.decode(300).bytes, "<|im_end|>");
  EXPECT_TRUE(t.decode(300).special);
  EXPECT_FALSE(t.decode(301).special);
  EXPECT_EQ(t.decode_piece(300, true), "");
  EXPECT_EQ(t.decode_piece(300, false), "<|im_end|>");
  EXPECT_EQ(t.decode_piece(301, true), "<think>");

  EXPECT_EQ(message_of<std::invalid_argument>([&] { t.decode(-1); }),
            "Tokenizer::decode received negative token id -1");
  EXPECT_EQ(message_of<std::out_of_range>([&] { t.decode(302); }),
            "Tokenizer::decode token id 302 is outside loaded vocabulary");
  // Id 290 is below the highest id, 301, but falls in the gap, so comparing against the maximum
  // would not be enough to reject it.
  EXPECT_EQ(message_of<std::out_of_range>([&] { t.decode_piece(290, false); }),
            "Tokenizer::decode token id 290 is outside loaded vocabulary");
}

TEST(TokenizerDecode, SequencesMustFormUtf8) {
  const MiniVocabulary v = vocabulary();
  const Tokenizer t = load_mini(v);
  // 0xC3 opens a two-byte character and nothing follows it. The next check splits the same
  // character over two tokens and passes, since validation sees the joined bytes.
  const std::vector<TokenId> split = {'a', 0xC3};
  EXPECT_EQ(message_of<std::invalid_argument>([&] { t.decode(split, {}); }),
            "invalid UTF-8 in Tokenizer::decode reconstructed output: Invalid UTF-8 string");
  EXPECT_EQ(t.decode(std::vector<TokenId>{'a', 0xC3, 0xA9}, {}), "a\xC3\xA9");
  EXPECT_EQ(t.decode(std::vector<TokenId>{}, {}), "");

  // The stop list drops an id at the end only: with 300 listed, the first 300 stays and the last
  // goes, while 'h' in the middle is kept.
  const std::vector<TokenId> ids = {300, 'h', 'i', 301, 300};
  EXPECT_EQ(t.decode(ids, {}), "<|im_end|>hi<think><|im_end|>");
  EXPECT_EQ(t.decode(ids, {true, {}}), "hi<think>");
  EXPECT_EQ(t.decode(ids, {false, {300}}), "<|im_end|>hi<think>");
  EXPECT_EQ(t.decode(ids, {false, {'h'}}), "<|im_end|>hi<think><|im_end|>");
  EXPECT_EQ(t.decode(std::vector<TokenId>{301}, {false, {301}}), "");
}

TEST(TokenizerDecode, PerTokenDecodeAllocatesNothing) {
  const MiniVocabulary v = vocabulary();
  const Tokenizer t = load_mini(v);
  const TokenId ids[] = {'a', mini_id(v, " a"), 300, 301};
  std::uint64_t bytes = 0;
  // The ids are looked up before this reading because mini_id allocates.
  const std::uint64_t before = allocations.load();
  for (int round = 0; round < 1000; ++round) {
    for (const TokenId id : ids) {
      bytes += t.decode(id).bytes.size() + t.decode_piece(id, true).size();
    }
  }
  EXPECT_EQ(allocations.load(), before);
  EXPECT_GT(bytes, 0u);
}

}  // namespace
}  // namespace drelix::models::qwen3_5::frontend::testing
