/*
 * Drives SseWriter against an in-memory sink with hand-picked time points, so no test sleeps or
 * opens a socket. The writer reports a lost client in three ways that must agree: the caller's
 * flag turns true, poll returns true, and writing a frame throws ClientDisconnected.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "serve/http/http_transport.h"

namespace drelix::serve {
namespace {

using namespace std::chrono_literals;
using Clock = SseWriter::Clock;

// Counts an attempt before deciding whether to refuse it, so calls includes refused writes while
// written holds accepted ones only. The lambdas capture this, so the object must stay where it was
// built.
struct FakeSink {
  FakeSink() {
    sink.write = [this](const char* data, std::size_t size) {
      ++calls;
      if (!accept) return false;
      written.emplace_back(data, size);
      return true;
    };
    sink.is_writable = [this] { return writable; };
  }
  httplib::DataSink sink;
  std::vector<std::string> written;
  int calls = 0;
  bool accept = true;
  bool writable = true;
};

TEST(SseWriter, HeartbeatsFollowSilenceAndFramesRestartTheCount) {
  FakeSink fake;
  bool gone = false;
  const Clock::time_point t0{};
  SseWriter writer(fake.sink, &gone, 5s, t0);
  EXPECT_FALSE(writer.poll(t0 + 4999ms));
  EXPECT_TRUE(fake.written.empty());
  EXPECT_FALSE(writer.poll(t0 + 5s));  // exactly one interval: the heartbeat goes out
  writer.write_frame("data: x\n\n", t0 + 7s);
  // Only 4 s have passed since the frame at 7 s. Counted from the heartbeat at 5 s it would be 6
  // s, and one would go out here. The next two are due at 12 s and 17 s.
  EXPECT_FALSE(writer.poll(t0 + 11s));
  EXPECT_FALSE(writer.poll(t0 + 12s));
  EXPECT_FALSE(writer.poll(t0 + 17s));
  EXPECT_EQ(fake.written, (std::vector<std::string>{": keep-alive\n\n", "data: x\n\n", ": keep-alive\n\n",
                                                    ": keep-alive\n\n"}));
}

TEST(SseWriter, AGoneClientIsNoticedOnceAndNeverWrittenAgain) {
  FakeSink fake;
  bool gone = false;
  SseWriter writer(fake.sink, &gone, 5s, Clock::time_point{});
  fake.writable = false;
  EXPECT_TRUE(writer.poll(Clock::time_point{} + 1ms));
  EXPECT_TRUE(gone);
  const int calls = fake.calls;
  EXPECT_THROW(writer.write_frame("data: y\n\n", Clock::time_point{}), ClientDisconnected);
  EXPECT_EQ(fake.calls, calls);
  writer.write_frames({}, Clock::time_point{});  // an empty list does nothing, even now
  EXPECT_THROW(writer.write_frames({"a", "b"}, Clock::time_point{}), ClientDisconnected);
  EXPECT_EQ(fake.calls, calls);
}

TEST(SseWriter, ARefusedWriteOrHeartbeatMarksTheClientGone) {
  FakeSink fake;
  bool gone = false;
  SseWriter writer(fake.sink, &gone, 5s, Clock::time_point{});
  writer.write_frames({"a", "b"}, Clock::time_point{});
  fake.accept = false;
  // Calls 1 and 2 carried "a" and "b"; call 3 is the refused "c", and the throw has to leave
  // before "d".
  EXPECT_THROW(writer.write_frames({"c", "d"}, Clock::time_point{}), ClientDisconnected);
  EXPECT_EQ(fake.calls, 3);  // "d" was never attempted
  EXPECT_TRUE(gone);

  FakeSink quiet;
  bool quiet_gone = false;
  SseWriter heartbeat(quiet.sink, &quiet_gone, 5s, Clock::time_point{});
  // writable stays true, so poll can learn of the loss only from the refused heartbeat, which is
  // due because 6 s exceeds the 5 s interval.
  quiet.accept = false;
  EXPECT_TRUE(heartbeat.poll(Clock::time_point{} + 6s));
  EXPECT_TRUE(quiet_gone);
}

TEST(SseWriter, RefusesANonPositiveInterval) {
  FakeSink fake;
  bool gone = false;
  EXPECT_THROW(SseWriter(fake.sink, &gone, 0s, Clock::time_point{}), std::invalid_argument);
}

TEST(SseWriter, RenderStepKeepsTransportFailuresApart) {
  EXPECT_THROW(render_step([] { throw ClientDisconnected(); }), ClientDisconnected);
  // Any other exception must arrive as ResponseRenderFailure with its text kept; FAIL catches the
  // case where nothing is thrown.
  try {
    render_step([] { throw std::logic_error("renderer state"); });
    FAIL();
  } catch (const ResponseRenderFailure& failure) {
    EXPECT_STREQ(failure.what(), "renderer state");
  }
  EXPECT_EQ(
      sse_data_frame(ApiError{500, "server_error", "m", "", ""}),
      "data: {\"error\":{\"code\":null,\"message\":\"m\",\"param\":null,\"type\":\"server_error\"}}\n\n");
}

}  // namespace
}  // namespace drelix::serve
