// Server overhead per streamed token: a real HttpServer on 127.0.0.1 over the
// scripted engine (no model work), eight clients streaming Chat Completions at
// once, each reply one token per round with no delay. Prints the wall time per
// token of one stream and the tokens per second of all streams together.
//   stream_overhead_benchmark [tokens-per-stream] [streams]
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "serve/generation_service.h"
#include "serve/http/http_server.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace {

using drelix::testing::ScriptedEngine;
using drelix::testing::ScriptedReply;
using drelix::testing::ScriptedRound;
using Clock = std::chrono::steady_clock;

// Each round carries a single "a", so the number of rounds equals the number of tokens and every
// token passes through the server separately.
ScriptedReply one_token_rounds(int tokens) {
  ScriptedReply reply;
  for (int k = 0; k < tokens; ++k) reply.rounds.push_back(ScriptedRound{{"a"}, {}, {}, {}, false});
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  const int tokens = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 8;
  drelix::testing::ScriptedEngineConfig config;
  config.model_info.name = "bench";
  // Holds the one token text that the scripted rounds emit.
  config.vocabulary = {"a"};
  // Two handles come back: engine is moved into the service below, while scripted stays here to
  // queue replies between rounds.
  auto [engine, scripted] = ScriptedEngine::create(config);
  drelix::testing::TempDir dir;
  drelix::serve::ServeOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system choose a free port, so the real number is known only after bind and is
  // read from bound_port.
  options.port = 0;
  options.artifact_path = (dir.path() / "model.drelix").string();
  options.log_stats_interval_ms = 0;
  // Admits as many requests at once as there are clients, so the measured time is not spent
  // waiting for a slot.
  options.max_concurrency = static_cast<std::uint32_t>(streams);
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  drelix::serve::HttpServer server(options, logger);
  if (!server.bind()) return 1;
  drelix::serve::GenerationService service(options, std::move(engine));
  server.attach(service);
  std::thread listener([&] { server.listen(); });
  const int port = server.bound_port();

  // The token limit stays 16 above the script's length, for example 2016 for 2000, so the reply
  // ends by itself and is not cut off by the limit.
  const std::string body = nlohmann::json{{"model", "bench"},
                                          {"stream", true},
                                          {"max_tokens", tokens + 16},
                                          {"messages", {{{"role", "user"}, {"content", "hi"}}}}}
                               .dump();
  for (int round = 0; round < 2; ++round) {  // the first round warms up
    // One reply per client is queued before any client starts. They are identical, so it does not
    // matter which request takes which.
    for (int s = 0; s < streams; ++s) scripted->push_reply(one_token_rounds(tokens));
    // Sized before the threads start: each client writes only its own slot, so no lock is needed,
    // and the main thread reads the slots after joining.
    std::vector<double> seconds(static_cast<std::size_t>(streams));
    std::vector<std::size_t> events(static_cast<std::size_t>(streams));
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int s = 0; s < streams; ++s) {
      // s is captured by value because the loop changes it while the threads run; the rest
      // outlives them, since they are joined within the round.
      clients.emplace_back([&, s] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        const auto begin = Clock::now();
        std::size_t count = 0;
        httplib::Request request;
        request.method = "POST";
        request.path = "/v1/chat/completions";
        request.body = body;
        request.set_header("Content-Type", "application/json");
        request.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
          // Counts newlines, not events or tokens. An event ends with a blank line, so one with a
          // single data line adds two.
          count += static_cast<std::size_t>(std::count(data, data + length, '\n'));
          return true;
        };
        httplib::Response response;
        httplib::Error error = httplib::Error::Success;
        client.send(request, response, error);
        if (s == 0 && response.status != 200)
          std::fprintf(stderr, "status %d %s\n", response.status, response.body.c_str());
        seconds[static_cast<std::size_t>(s)] = std::chrono::duration<double>(Clock::now() - begin).count();
        events[static_cast<std::size_t>(s)] = count;
      });
    }
    for (std::thread& c : clients) c.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (round == 0) continue;
    // The slowest stream stands for all, so one that lags cannot hide in an average. With 2000
    // tokens in 0.1 s it gives 50 us per token.
    const double slowest = *std::max_element(seconds.begin(), seconds.end());
    std::printf("streams: %d, tokens per stream: %d, lines of the first stream: %zu\n", streams, tokens,
                events[0]);
    std::printf("per token of one stream: %.1f us (slowest stream)\n", slowest / tokens * 1e6);
    // Uses the wall time of the whole round, thread start included: 8 streams of 2000 tokens in
    // 0.1 s make 160000 tokens/s.
    std::printf("all streams: %.0f tokens/s\n", streams * tokens / wall);
  }
  // Must come before the join, because the listener thread stays inside listen until the server is
  // stopped.
  server.stop();
  listener.join();
  return 0;
}
