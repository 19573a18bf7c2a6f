/*
 * Checks how the scanner finds where one HTTP request ends in a buffer that may hold less or more
 * than that request. A table covers complete, unfinished, oversized and ambiguous input with a new
 * scanner for each case. A second test keeps one scanner and hands it ever longer prefixes of one
 * request, as a connection would while bytes arrive.
 */
#include "serve/http/http_request_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace drelix::serve {
namespace {

RequestFrame scan_whole(const std::string& data, const FrameLimits& limits) {
  RequestFrameScanner scanner(limits);
  return scanner.scan(data);
}

TEST(RequestFrame, FindsTheEndOfEachRequestOrRefusesAmbiguousFraming) {
  // In order these bound the head's bytes, its lines and the body's bytes. The table shows the
  // line limit: a request line with five headers makes six and passes, a sixth header is refused.
  const FrameLimits limits{200, 6, 10};
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string post = "POST / HTTP/1.1\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string with_length = post + "Content-Length: 3\r\n\r\n";
  const std::string over = post + "Content-Length: 11\r\n\r\n";
  const std::string far_over = post + "Content-Length: 21\r\n\r\n";
  // The extension after the semicolon is skipped and the size is hexadecimal, so "15" in the table
  // means 21 bytes and exceeds the limit of 10. Chunks are added up: 6 and then 5 make 11, which
  // is also too much.
  const std::string chunks = chunked + "3;x=y\r\nabc\r\n0\r\n\r\n";
  const struct {
    std::string data;
    FrameStatus status;
    // For an oversized body this is the length of the head alone, since the body is not waited
    // for.
    std::uint64_t request_bytes;
  } cases[] = {
      {get, FrameStatus::Complete, get.size()},
      {get + "GET / HTTP/1.1\r\n", FrameStatus::Complete, get.size()},  // pipelined
      {"GET / HTTP/1.1\r\nHost: a\r\n", FrameStatus::NeedMore, 0},
      {with_length + "ab", FrameStatus::NeedMore, 0},
      {with_length + "abcGET", FrameStatus::Complete, with_length.size() + 3},
      {over, FrameStatus::BodyTooLarge, over.size()},  // refused before its body is read
      {far_over, FrameStatus::BodyTooLarge, far_over.size()},
      {chunks + "GET", FrameStatus::Complete, chunks.size()},
      {chunked + "3\r\nab", FrameStatus::NeedMore, 0},
      {chunked + "15\r\n", FrameStatus::BodyTooLarge, chunked.size()},
      {chunked + "6\r\nabcdef\r\n5\r\n", FrameStatus::BodyTooLarge, chunked.size()},  // passes it in the 2nd
      {chunked + "3\r\nabcX\r\n", FrameStatus::BadFraming, 0},
      {chunked + "0\r\nTrailer: x\r\n\r\n", FrameStatus::BadFraming, 0},
      {chunked + "0x3\r\n", FrameStatus::BadFraming, 0},
      {post + "Content-Length: 1\r\nContent-Length: 1\r\n\r\na", FrameStatus::BadFraming, 0},
      {post + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", FrameStatus::BadFraming, 0},
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", FrameStatus::BadFraming, 0},
      {post + "Content-Length: +1\r\n\r\na", FrameStatus::BadFraming, 0},
      {post + "Content-Length : 1\r\n\r\na", FrameStatus::BadFraming, 0},
      {post + "X: 1\r\n folded\r\n\r\n", FrameStatus::BadFraming, 0},
      {post + "Content-Length: 1\n\r\n", FrameStatus::BadFraming, 0},
      {"GET / HTTP/1.1\r\n" + std::string(200, 'x'), FrameStatus::HeadTooLarge, 0},
      {"GET / HTTP/1.1\r\na:1\r\nb:1\r\nc:1\r\nd:1\r\ne:1\r\n\r\n", FrameStatus::Complete, 43},
      {"GET / HTTP/1.1\r\na:1\r\nb:1\r\nc:1\r\nd:1\r\ne:1\r\nf:1\r\n\r\n", FrameStatus::HeadTooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const RequestFrame frame = scan_whole(c.data, limits);
    EXPECT_EQ(frame.status, c.status);
    // The other statuses give no usable length, so the zeros in their rows are placeholders and
    // are not compared.
    if (c.status == FrameStatus::Complete || c.status == FrameStatus::BodyTooLarge) {
      EXPECT_EQ(frame.request_bytes, c.request_bytes);
    }
  }
}

TEST(RequestFrame, BytesArrivingOneByOneGiveTheSameFrame) {
  const FrameLimits limits{1024, 16, 100};
  const std::string request =
      "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nwxyz\r\n2\r\nab\r\n0\r\n\r\n";
  RequestFrameScanner scanner(limits);
  bool invited = false;
  // Stops one byte short of the full request, so every prefix tried is incomplete, including the
  // one that lacks only the last newline.
  for (std::size_t n = 1; n < request.size(); ++n) {
    const RequestFrame frame = scanner.scan(std::string_view(request).substr(0, n));
    // A fatal check, because once one prefix goes wrong the same scanner's later answers mean
    // little.
    ASSERT_EQ(frame.status, FrameStatus::NeedMore) << n;
    // Remembers whether any prefix asked for the interim reply. The client may hold back its body
    // until it gets one, so the request must surface before the body is complete.
    invited = invited || frame.expects_continue;
  }
  EXPECT_TRUE(invited);
  const RequestFrame whole = scanner.scan(request);
  EXPECT_EQ(whole.status, FrameStatus::Complete);
  EXPECT_EQ(whole.request_bytes, request.size());
  // With the whole body already received there is nothing left to invite, so the flag must be off
  // again.
  EXPECT_FALSE(whole.expects_continue);
}

}  // namespace
}  // namespace drelix::serve
