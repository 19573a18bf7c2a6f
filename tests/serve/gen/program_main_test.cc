// drelix-serve's start-up and shutdown: usage errors, the failures of each
// start-up step with their exit codes, and a clean stop by SIGINT.
#include "serve/main/program_main.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "gen_harness.h"

namespace drelix::serve {
namespace {
namespace program_main_test {

using namespace gen_test;

// Owns a listening socket on an ephemeral port of 127.0.0.1.
class PortHolder {
 public:
  // Binds with port 0 so that the kernel picks the port, then reads the number back with
  // getsockname, since bind itself does not report it.
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot reserve a port");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PortHolder() { release(); }
  // Can run twice: the descriptor becomes -1 after the first close, so the destructor cannot close
  // a number that has since been reused. The port number is kept, and the tests read it after
  // releasing.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct MainRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs program_main to its return on the calling thread and collects the exit code and both
// streams. The argv pointers refer to the strings of the by-value `args`, which therefore have to
// stay unchanged until the call is over. A null factory selects the overload without one.
MainRun run_main(std::vector<std::string> args, const ServiceFactory* factory = nullptr) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  MainRun run;
  // Counts the strings, not argv's entries: for {"drelix-serve", "--help"} argc is 2 while argv
  // holds 3 pointers, the last one null.
  const int argc = static_cast<int>(args.size());
  run.code = factory != nullptr ? program_main(argc, argv.data(), *factory) : program_main(argc, argv.data());
  // Each read also ends its capture; gtest allows one capturer per stream, so the next run_main
  // could not start its own otherwise.
  run.out = ::testing::internal::GetCapturedStdout();
  run.err = ::testing::internal::GetCapturedStderr();
  return run;
}

// A factory over a scripted engine that records whether it was called.
ServiceFactory scripted_factory(bool* called, bool unavailable = false) {
  // The lambda keeps the bare pointer, so the caller's flag has to outlive the factory and each
  // run that uses it.
  return [called, unavailable](const ServeOptions& options, StartupObserver) {
    *called = true;
    std::shared_ptr<ScriptedEngine> scripted;
    auto service = make_service(options, &scripted);
    // Done before the service is handed over, so the factory itself succeeds and the failure shows
    // up only when the engine is first used.
    if (unavailable) scripted->set_unavailable();
    return service;
  };
}

TEST(ProgramMain, HelpAndUsageErrors) {
  const MainRun help = run_main({"drelix-serve", "--help"});
  EXPECT_EQ(help.code, 0);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(help.out.rfind("usage: drelix-serve", 0), 0u) << help.out;
  EXPECT_TRUE(help.err.empty());

  const MainRun missing = run_main({"drelix-serve"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.rfind("drelix-serve: artifact path is required\nusage: drelix-serve", 0), 0u)
      << missing.err;
  EXPECT_TRUE(missing.out.empty());
}

TEST(ProgramMain, StartUpFailuresExitWithOneBeforeOrAfterLoading) {
  drelix::testing::TempDir dir;
  const std::string artifact = (dir.path() / "model.drelix").string();
  const std::string log = (dir.path() / "requests.jsonl").string();

  // The model loader of this build refuses: a failed start-up, not a crash.
  PortHolder free_port;
  // Frees the port so that this run gets past binding and fails in the loader instead.
  free_port.release();
  const MainRun load = run_main({"drelix-serve", artifact, "--port", std::to_string(free_port.port())});
  EXPECT_EQ(load.code, 1);
  EXPECT_NE(load.err.find("server failed during startup | "), std::string::npos) << load.err;

  bool called = false;
  const ServiceFactory factory = scripted_factory(&called);
  // Keeps listening until the test ends, which makes the server's own bind to the same port fail.
  PortHolder busy;
  const MainRun bind = run_main({"drelix-serve", artifact, "--port", std::to_string(busy.port())}, &factory);
  EXPECT_EQ(bind.code, 1);
  EXPECT_NE(bind.err.find("cannot bind 127.0.0.1:" + std::to_string(busy.port())), std::string::npos)
      << bind.err;
  // An untouched flag shows that the port is bound before the factory is asked for a service.
  EXPECT_FALSE(called);

  const std::string webui = (dir.path() / "webui").string();
  // The directory exists but is empty, so only the missing index.html can cause the refusal.
  std::filesystem::create_directories(webui);
  const MainRun no_index = run_main({"drelix-serve", artifact, "--webui-dir", webui}, &factory);
  EXPECT_EQ(no_index.code, 1);
  EXPECT_NE(no_index.err.find("server failed during startup | --webui-dir must be a directory containing "
                              "index.html: " +
                              webui),
            std::string::npos)
      << no_index.err;
  EXPECT_FALSE(called);

  // A separate flag, because this run is the one that has to reach the factory: the exit code is 1
  // again, but the failure comes after loading.
  bool warm_called = false;
  const ServiceFactory broken = scripted_factory(&warm_called, true);
  PortHolder warm_port;
  warm_port.release();
  const MainRun warm = run_main(
      {"drelix-serve", artifact, "--port", std::to_string(warm_port.port()), "--request-log-jsonl", log},
      &broken);
  EXPECT_EQ(warm.code, 1);
  EXPECT_TRUE(warm_called) << warm.err;
  EXPECT_NE(warm.err.find("warmup failed | "), std::string::npos) << warm.err;
}

TEST(ProgramMain, SigintStopsTheServerCleanly) {
  drelix::testing::TempDir dir;
  PortHolder reserved;
  const int port = reserved.port();
  reserved.release();
  bool called = false;
  const ServiceFactory factory = scripted_factory(&called);
  std::vector<std::string> args = {"drelix-serve",
                                   (dir.path() / "model.drelix").string(),
                                   "--port",
                                   std::to_string(port),
                                   "--log-level",
                                   "debug",
                                   "--log-stats-interval-ms",
                                   "0",
                                   "--request-log-jsonl",
                                   (dir.path() / "requests.jsonl").string()};
  // Built by hand because run_main returns only once the server has stopped, leaving no thread to
  // send the signal.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::testing::internal::CaptureStderr();
  // The async policy forces a new thread; a deferred call would not start until get(), and the
  // polling below would find no server. The lambda refers to locals declared before `result`,
  // whose destructor waits for the thread before they go.
  auto result = std::async(std::launch::async,
                           [&] { return program_main(static_cast<int>(args.size()), argv.data(), factory); });
  httplib::Client client("127.0.0.1", port);
  bool healthy = false;
  // Up to 500 tries 10 ms apart, so about 5 s for start-up. The signal has to wait for a healthy
  // answer, since SIGINT's default action would end the test process.
  for (int i = 0; i < 500 && !healthy; ++i) {
    auto health = client.Get("/health");
    healthy = health && health->status == 200;
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(healthy);
  std::raise(SIGINT);
  // Bounds the wait for shutdown, so a server that ignores the signal fails here rather than
  // blocking in get().
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const int code = result.get();
  // Read after program_main has returned, so that the shutdown messages are in the text as well.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0);
  EXPECT_NE(err.find("warmup complete"), std::string::npos) << err;
  EXPECT_NE(err.find("listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  EXPECT_NE(err.find("server stopped"), std::string::npos) << err;
  // With no server listening, the handler leaves a later signal alone.
  stop_signal_handler(SIGINT);
}

}  // namespace program_main_test
}  // namespace
}  // namespace drelix::serve
