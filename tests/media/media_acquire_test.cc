/*
 * Drives acquire() with sources that need no network: inline bytes, data URIs, and file or URL
 * sources that are refused. Two helpers turn the outcome into plain values: invalid_message covers
 * requests rejected with std::invalid_argument, and error_kind covers the module's own Error, used
 * for byte limits, deadlines and cancellation. Several tests give a source more than one reason to
 * fail, so the reported reason also fixes the order of the checks.
 */
#include "media/media_acquire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drelix::product::media_acquire {
namespace {

using Bytes = std::vector<std::uint8_t>;

MediaAcquisitionOptions options_with_limit(std::uint64_t limit) {
  MediaAcquisitionOptions options;
  options.byte_limit = limit;
  return options;
}

MediaSource data_uri(const std::string& text) {
  MediaSource source;
  source.kind = MediaSource::kDataUri;
  source.location = text;
  return source;
}

// Other exception types are not caught here and fail the calling test, so a limit error cannot
// pass for a bad argument.
std::string invalid_message(const MediaSource& source, const MediaAcquisitionOptions& options) {
  try {
    acquire(source, options);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no invalid_argument>";
}

// Returns -1 when the acquisition succeeds. The message is written only when an Error is caught,
// so a string reused between calls otherwise keeps its old text.
std::int32_t error_kind(const MediaSource& source, const MediaAcquisitionOptions& options,
                        std::string* message = nullptr) {
  try {
    acquire(source, options);
  } catch (const Error& e) {
    if (message) *message = e.what();
    return e.kind;
  }
  return -1;
}

TEST(MediaAcquire, ZeroByteLimitIsRefusedBeforeTheSourceIsRead) {
  MediaSource empty;
  // This source is also empty and of an unknown kind, so the message shows that the limit is
  // examined before either.
  empty.kind = 99;
  EXPECT_EQ(invalid_message(empty, options_with_limit(0)), "media byte limit must be positive");
}

TEST(MediaAcquire, InlineBytesRespectTheLimitExactly) {
  MediaSource source;
  source.kind = MediaSource::kInlineBytes;
  source.bytes = Bytes{1, 2, 3};
  EXPECT_EQ(acquire(source, options_with_limit(3)), source.bytes);
  std::string message;
  EXPECT_EQ(error_kind(source, options_with_limit(2), &message), Error::kByteLimit);
  EXPECT_EQ(message, "media bytes exceed byte limit");
  // No bytes at all is a bad request, not a successful result of length zero.
  source.bytes.clear();
  EXPECT_EQ(invalid_message(source, options_with_limit(3)), "media source is empty");
}

TEST(MediaAcquire, UnknownKindsAndDisabledSourcesAreRefused) {
  MediaSource source;
  source.location = "/etc/hostname";
  source.kind = 7;
  EXPECT_EQ(invalid_message(source, options_with_limit(100)), "media source kind is not supported");
  source.kind = -1;
  EXPECT_EQ(invalid_message(source, options_with_limit(100)), "media source kind is not supported");
  source.kind = MediaSource::kFilePath;  // file sources are off unless asked for
  EXPECT_EQ(invalid_message(source, options_with_limit(100)), "media file sources are disabled");
  // File sources are still disabled here, yet the answer changes: an empty location is reported
  // before the disabled source.
  source.location.clear();
  EXPECT_EQ(invalid_message(source, options_with_limit(100)), "media source is empty");
  source.kind = MediaSource::kUrl;
  // The text is not a URL, so the message shows that the switch for remote sources is consulted
  // before the text is parsed.
  source.location = "not a url";
  EXPECT_EQ(invalid_message(source, options_with_limit(100)), "remote media URLs are disabled");
}

TEST(MediaAcquire, CancellationWinsOverAnExpiredDeadline) {
  MediaSource source;
  source.kind = MediaSource::kInlineBytes;
  source.bytes = Bytes{1};
  MediaAcquisitionOptions options = options_with_limit(10);
  // The source itself is valid and within the limit, so the expired deadline is the only reason to
  // stop.
  options.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  std::string message;
  EXPECT_EQ(error_kind(source, options, &message), Error::kDeadline);
  EXPECT_EQ(message, "media acquisition exceeded request deadline");
  // Both reasons now hold, and the cancellation is the one reported.
  options.cancelled = [] { return true; };
  EXPECT_EQ(error_kind(source, options, &message), Error::kCancelled);
  EXPECT_EQ(message, "media acquisition was cancelled");
  EXPECT_TRUE(acquisition_should_stop(options));
  // An exception from the callback must not leave acquisition_should_stop, which answers true
  // instead.
  options.cancelled = []() -> bool { throw std::runtime_error("boom"); };
  EXPECT_TRUE(acquisition_should_stop(options));
}

TEST(MediaAcquire, DataUris) {
  struct Case {
    std::string uri;
    std::string expected;  // decoded text, or the invalid_argument message after "!"
  };
  // Padding may be left out and white space is skipped, even inside the data, but a vertical tab
  // does not count as white space. The marker ";base64" must come before the first comma. The
  // URL-safe characters - and _ are refused. Five characters, as in aGkxa, leave one over after a
  // group of four, and its six bits cannot form a byte.
  const Case cases[] = {
      {"data:image/png;base64,aGk=", "hi"},
      {"data:;base64,aGk", "hi"},
      {"data:image/png;base64,aGk=\r\n", "hi"},
      {"data:x;base64, a G k = ", "hi"},
      {"data:image/png,aGk=", "!media data source must be a base64 data URI"},
      {"DATA:image/png;base64,aGk=", "!media data source must be a base64 data URI"},
      {"data:image/png;base64", "!media data source must be a base64 data URI"},
      {"data", "!media data source must be a base64 data URI"},
      {"data:x,;base64", "!media data source must be a base64 data URI"},
      {"data:;base64,aG=k", "!malformed base64 media data"},
      {"data:;base64,aGk=a", "!malformed base64 media data"},
      {"data:;base64,aGk-", "!malformed base64 media data"},
      {"data:;base64,aGk_", "!malformed base64 media data"},
      {"data:;base64,aGk\v", "!malformed base64 media data"},
      {"data:;base64,aGkxa", "!malformed base64 media padding"},
      {"data:;base64,====", "!media source is empty"},
      {"data:;base64,", "!media source is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // The leading "!" only marks a row that expects a failure and is cut off before the
    // comparison.
    if (c.expected.starts_with("!")) {
      EXPECT_EQ(invalid_message(data_uri(c.uri), options_with_limit(100)), c.expected.substr(1));
    } else {
      const Bytes bytes = acquire(data_uri(c.uri), options_with_limit(100));
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected);
    }
  }
}

TEST(MediaAcquire, DataUriByteLimitBeforeAndAfterDecoding) {
  const MediaAcquisitionOptions limit3 = options_with_limit(3);
  std::string message;
  // 9 alphabet characters > 3 / 3 * 4 + 4: refused before decoding (the
  // trailing "!" would otherwise fail as malformed).
  EXPECT_EQ(error_kind(data_uri("data:;base64,aGVsbG8hI!"), limit3, &message), Error::kByteLimit);
  EXPECT_EQ(message, "media data exceeds byte limit");
  EXPECT_EQ(acquire(data_uri("data:;base64,aGk="), limit3).size(), 2u);
  // Eight characters just pass the pre-check, 3 / 3 * 4 + 4 = 8, but they decode to six bytes, so
  // the check after decoding refuses them.
  EXPECT_EQ(error_kind(data_uri("data:;base64,aGVsbG8h"), limit3, &message), Error::kByteLimit);
  // White space does not count towards the pre-check.
  EXPECT_EQ(acquire(data_uri("data:;base64,a G k =\n\n\n\n\n\n\n\n\n\n"), limit3).size(), 2u);
  // The largest limits must not wrap the pre-check into a tiny one.
  for (const std::uint64_t limit : {UINT64_MAX, std::uint64_t{3} << 62}) {
    // With 3 << 62, limit / 3 * 4 is 2^64, which wraps to 0 in 64 bits; adding 4 would leave a
    // bound of 4 characters and refuse this valid input of 11 bytes.
    EXPECT_EQ(acquire(data_uri("data:;base64,aGVsbG8gd29ybGQ="), options_with_limit(limit)).size(), 11u);
  }
}

TEST(MediaAcquire, Base64DecodesAllGroupSizes) {
  // Twenty bytes are six groups of three and a rest of two, so the last group has three
  // characters. The second spelling omits its "=" and must decode to the same text.
  const std::string text = "any carnal pleasure.";
  const char* encoded[] = {"YW55IGNhcm5hbCBwbGVhc3VyZS4=", "YW55IGNhcm5hbCBwbGVhc3VyZS4"};
  for (const char* e : encoded) {
    const Bytes bytes = decode_base64_media(e);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  }
  // The data counts up from 0 to 47 and then ends in "+/8=", so the last two characters of the
  // alphabet are covered as well: they yield 0xFB 0xFF.
  const Bytes all = decode_base64_media("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v+/8=");
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[47], 47);
  EXPECT_EQ(all[48], 0xFB);
  EXPECT_EQ(all[49], 0xFF);
}

}  // namespace
}  // namespace drelix::product::media_acquire
