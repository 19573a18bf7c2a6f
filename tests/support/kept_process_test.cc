// The kept helper process of the Python oracles: it answers many requests,
// and a helper that dies or hangs fails the request that met it (with its
// exit status, or after the time limit) instead of hanging the test.
#include "support/kept_process.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace drelix::testing {
namespace {

using namespace std::chrono_literals;

KeptProcess shell(const std::string& script, std::chrono::milliseconds limit = 10s) {
  return KeptProcess({"/bin/sh", "-c", script}, limit);
}

// The message of the failure `ask` throws, or "" when it answers.
std::string failure(KeptProcess& process, const std::string& request) {
  try {
    process.ask(request);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(KeptProcess, OneProcessAnswersEveryRequestInTurn) {
  KeptProcess echo = shell("while read -r line; do echo \"$$ $line\"; done");
  const std::string first = echo.ask("a b");
  const std::string pid = first.substr(0, first.find(' '));
  EXPECT_EQ(first, pid + " a b");
  EXPECT_EQ(echo.ask(""), pid + " ");
  EXPECT_EQ(echo.ask(std::string(100000, 'x')), pid + " " + std::string(100000, 'x'));
  EXPECT_THROW(echo.ask("two\nlines"), std::invalid_argument);
}

TEST(KeptProcess, AHelperThatDiesOrHangsFailsTheRequestAndTheNextStartsAfresh) {
  struct Case {
    const char* script;
    std::chrono::milliseconds limit;
    const char* message;
  };
  const Case cases[] = {
      {"read -r line; exit 3", 10s, "ended without answering (end of its output); exit status 3"},
      {"read -r line; kill -9 $$", 10s, "signal 9"},
      {"read -r line; printf partial; exit 0", 10s, "partial answer: partial"},
      {"read -r line; exec sleep 60", 300ms, "no answer within 300 ms; it was killed"},
      {"read -r line; printf 'one\\ntwo\\n'; exec sleep 60", 10s, "answered more than one line"},
      {"exec sleep 60", 300ms, "no answer within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    KeptProcess helper = shell(c.script, c.limit);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto begin = std::chrono::steady_clock::now();
      const std::string message = failure(helper, "request");
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    }
  }
  KeptProcess missing({"/nonexistent/helper"}, 1s);
  EXPECT_NE(failure(missing, "request"), "");
}

// The helper outlives the request that started it, so it must not keep the
// test's descriptors: a pipe whose write end it held would never end.
TEST(KeptProcess, TheHelperHoldsNoneOfTheTestsDescriptors) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // inheritable, as descriptors of code under test may be
  KeptProcess echo = shell("while read -r line; do echo \"$line\"; done");
  EXPECT_EQ(echo.ask("started"), "started");
  ::close(ends[1]);
  pollfd end{ends[0], POLLIN, 0};
  ASSERT_EQ(::poll(&end, 1, 1000), 1) << "the pipe did not end";
  char byte;
  EXPECT_EQ(::read(ends[0], &byte, 1), 0);  // the end of the pipe
  ::close(ends[0]);
}

}  // namespace
}  // namespace drelix::testing
