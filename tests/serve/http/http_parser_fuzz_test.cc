// Randomised robustness of the HTTP layer's parsers of outside input: the
// command line, the Authorization header, the preflight header list and the
// stored-response queries either succeed or refuse with their documented
// exception, never crash or throw anything else. Deterministic seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "serve/error_body.h"
#include "serve/http/http_errors.h"
#include "serve/http/http_host_check.h"
#include "serve/http/http_request_frame.h"
#include "serve/http/http_stored_responses.h"
#include "serve/serve_options.h"

namespace drelix::serve {
namespace {

// Mixes real options with awkward values: 2147483648 is one past the largest signed 32-bit
// integer, 18446744073709551616 is one past the largest unsigned 64-bit one, and "\xff" is not
// valid UTF-8. Options and values are drawn independently, so many lines lack a value or pair an
// option with the wrong one.
const std::vector<std::string> kWords = {"SECRET",
                                         "m.drelix",
                                         "--port",
                                         "--kv-capacity",
                                         "auto",
                                         "--max-context",
                                         "--api-key",
                                         "--spec",
                                         "mtp",
                                         "--draft-tokens",
                                         "--temperature",
                                         "--top-k",
                                         "--no-prefix-reuse",
                                         "--host-kv-mib",
                                         "--max-request-mib",
                                         "--seed",
                                         "--log-level",
                                         "-1",
                                         "0",
                                         "1",
                                         "128",
                                         "2147483648",
                                         "18446744073709551616",
                                         "1e9",
                                         "nan",
                                         "",
                                         "--help",
                                         "Bearer",
                                         "\xff"};

// Returns 0 to max_length bytes, both ends included, each with any value from 0 to 255. Zero bytes
// and invalid UTF-8 are therefore among the inputs.
std::string random_bytes(std::mt19937& rng, std::size_t max_length) {
  std::string text(rng() % (max_length + 1), '\0');
  for (char& c : text) c = static_cast<char>(rng() % 256);
  return text;
}

TEST(HttpParserFuzz, CommandLinesParseOrRefuse) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> args{"drelix-serve"};
    const std::size_t count = rng() % 10;
    for (std::size_t i = 0; i < count; ++i) {
      // About one argument in five is random bytes; the rest come from the word list, so that
      // parsing often gets beyond the first argument.
      args.push_back(rng() % 5 == 0 ? random_bytes(rng, 12) : kWords[rng() % kWords.size()]);
    }
    std::vector<const char*> argv;
    // The pointers borrow from args, which must not change until parsing is done. A random
    // argument with a zero byte inside reaches the parser cut off at that byte.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    try {
      const ServeOptions options = parse_serve_options(static_cast<int>(argv.size()), argv.data());
      // The key, typed once, never appears in the recorded command line.
      if (options.api_key == "SECRET" && std::count(args.begin(), args.end(), "SECRET") == 1) {
        // The single-occurrence condition matters: in "SECRET --api-key SECRET" the first word is
        // an ordinary argument, and its presence in the record would say nothing about the key.
        for (const std::string& arg : options.argv) EXPECT_NE(arg, "SECRET");
      }
    } catch (const std::invalid_argument& error) {
      // A refusal never quotes a key given on the command line.
      bool key_given = false;
      // The bound keeps i + 1 inside the list, so a trailing "--api-key" without a value does not
      // count. With three entries, only i = 1 is tried, comparing entries 1 and 2.
      for (std::size_t i = 1; i + 1 < args.size(); ++i)
        key_given |= args[i] == "--api-key" && args[i + 1] == "SECRET";
      // Without this condition, a message quoting SECRET as a stray argument would fail the test
      // although no key was given.
      if (key_given) {
        EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
      }
    }
  }
}

// Scans the same bytes once as a whole and once as growing prefixes through a second scanner, then
// requires the same status and length. A result must therefore not depend on how the network
// splits the data.
TEST(HttpParserFuzz, RequestFramingIsTheSameWhateverTheArrival) {
  const std::vector<std::string> pieces = {"GET / HTTP/1.1\r\n",
                                           "POST /x HTTP/1.1\r\n",
                                           "Host: a\r\n",
                                           "Content-Length: 5\r\n",
                                           "Content-Length: 99999\r\n",
                                           "Transfer-Encoding: chunked\r\n",
                                           "Expect: 100-continue\r\n",
                                           "\r\n",
                                           "5\r\n",
                                           "0\r\n",
                                           "ff;e=1\r\n",
                                           "hello",
                                           "\n",
                                           " x\r\n"};
  std::mt19937 rng(99);
  // The body limit of 64 is low enough for the pieces to pass it: "Content-Length: 99999" does,
  // and so does the chunk size ff, which is 255.
  const FrameLimits limits{512, 8, 64};
  for (int round = 0; round < 3000; ++round) {
    std::string data;
    const std::size_t count = rng() % 12;
    for (std::size_t i = 0; i < count; ++i) {
      data += rng() % 6 == 0 ? random_bytes(rng, 16) : pieces[rng() % pieces.size()];
    }
    RequestFrameScanner whole(limits);
    const RequestFrame at_once = whole.scan(data);
    RequestFrameScanner parts(limits);
    RequestFrame piecewise;
    // Each call gets the data from its beginning, not just the new bytes. Steps are 1 to 7 bytes,
    // and scanning goes on after a final status, which later bytes must not alter.
    for (std::size_t end = 0; end <= data.size(); end += 1 + rng() % 7) {
      piecewise = parts.scan(std::string_view(data).substr(0, end));
    }
    // The loop can step over the end: with 10 bytes and steps of 7 it scans 0 and 7 bytes, then
    // stops. This call makes sure both scanners have seen everything.
    piecewise = parts.scan(data);
    EXPECT_EQ(piecewise.status, at_once.status) << data;
    EXPECT_EQ(piecewise.request_bytes, at_once.request_bytes) << data;
    EXPECT_LE(at_once.request_bytes, data.size());
    // The result is ignored, since only a crash or an exception would matter. Even rounds use a
    // loopback address, for which the host is really examined.
    host_header_allowed(random_bytes(rng, 20), round % 2 == 0 ? "127.0.0.1" : random_bytes(rng, 10));
  }
}

TEST(HttpParserFuzz, HeadersAndQueriesNeverThrowUnexpectedly) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const std::string value = random_bytes(rng, 24);
    // These three calls stand outside the try blocks, so any exception from them fails the test.
    parse_bearer_token(value, "key");
    merge_requested_headers(value);
    lossy_utf8(value);
    httplib::Request request;
    const char* names[] = {"limit",         "order", "after", "include", "stream", "include_obfuscation",
                           "starting_after"};
    // One name in four is random and the rest are known ones, so most rounds get as far as
    // checking a random value.
    request.params.emplace(rng() % 4 == 0 ? value : names[rng() % 7], value);
    StoredOpenAIResponse stored;
    // The second id is the first byte of the value, or empty if there is none. A value of at most
    // one byte therefore equals a stored id, which lets "after" find an item.
    stored.input_items = {SortedJson{{"id", "a"}}, SortedJson{{"id", value.substr(0, 1)}}};
    try {
      list_input_items(request, stored);
    } catch (const ApiException& error) {
      // Rendering is tested too, because query bytes that reach the error may not be valid UTF-8,
      // which nlohmann's dump rejects by default.
      EXPECT_NO_THROW(render_openai_error(error.error()));
    }
    try {
      check_retrieve_query(request);
    } catch (const ApiException&) {
    }
  }
}

}  // namespace
}  // namespace drelix::serve
