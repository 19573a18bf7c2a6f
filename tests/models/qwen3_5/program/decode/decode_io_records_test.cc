#include "models/qwen3_5/program/decode/decode_io_records.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace drelix::models::qwen3_5 {
namespace {

// Word offsets of the record fields the index helpers address.
constexpr std::uint32_t kMtpDraftWord = offsetof(MtpDecodeIngress, drafts) / 4;
constexpr std::uint32_t kMtpRopeWord = offsetof(MtpDecodeIngress, rope_position) / 4;
constexpr std::uint32_t kNextDraftWord = offsetof(MtpDecodeEgress, next_drafts) / 4;
constexpr std::uint32_t kDFlashRopeWord = offsetof(DFlashDecodeIngress, rope_position) / 4;

TEST(DecodeIoRecords, SpeculativeFieldsPackRowsByTheDraftWindow) {
  // K = 3: row 2's drafts occupy words 46..48 and its RoPE positions 88..91.
  EXPECT_EQ(kMtpDraftWord + mtp_draft_index(2, 3, 0), 46u);
  EXPECT_EQ(kMtpDraftWord + mtp_draft_index(2, 3, 2), 48u);
  EXPECT_EQ(kMtpRopeWord + mtp_rope_index(2, 3, 0), 88u);
  EXPECT_EQ(kMtpRopeWord + mtp_rope_index(2, 3, 3), 91u);
  // Next drafts use the batch capacity as stride: 4 lanes, draft 1 of row 2.
  EXPECT_EQ(kNextDraftWord + next_draft_index(2, 1, 4), 64u + 2u + 4u);
  EXPECT_EQ(kDFlashRopeWord + dflash_rope_index(1, 15, 0), 48u + 16u);

  // The largest windows still fit the fixed capacities.
  EXPECT_LT(mtp_draft_index(7, 5, 4), sizeof(MtpDecodeIngress::drafts) / 4);
  EXPECT_LT(mtp_rope_index(7, 5, 5), sizeof(MtpDecodeIngress::rope_position) / 4);
  EXPECT_LT(round_token_index(7, 5, 5), sizeof(MtpDecodeEgress::tokens) / 4);
  EXPECT_LT(next_draft_index(7, 4, 8), sizeof(MtpDecodeEgress::next_drafts) / 4);
  EXPECT_LT(dflash_rope_index(7, 15, 15), sizeof(DFlashDecodeIngress::rope_position) / 4);
  EXPECT_LT(round_token_index(7, 15, 15), sizeof(DFlashDecodeEgress::tokens) / 4);
}

TEST(DecodeIoRecords, CheckedNonnegativeNarrowsWithTheCallersMessage) {
  EXPECT_EQ(checked_nonnegative(0, "x"), 0u);
  EXPECT_EQ(checked_nonnegative(2147483647, "x"), 2147483647u);
  for (const std::int64_t bad : {std::int64_t{-1}, std::int64_t{2147483648}}) {
    try {
      checked_nonnegative(bad, "ordinary batch position");
      ADD_FAILURE() << bad;
    } catch (const std::overflow_error& e) {
      EXPECT_EQ(std::string(e.what()), "ordinary batch position");
    }
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
