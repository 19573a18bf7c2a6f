// The web UI served by a real HttpServer on 127.0.0.1 (ephemeral port).
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "serve/http/http_server.h"
#include "serve/webui/webui_static.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace drelix::serve {
namespace {

namespace fs = std::filesystem;

// Served both for "/" and as the body for client routes that match no file, so the tests tell the
// page from other answers by comparing with this text.
constexpr const char* kIndex = "<!doctype html><title>chat</title>";

// Runs an HttpServer on its own thread for one test. Members are destroyed in reverse order of
// declaration: the server goes before the engine attached to it by reference, and the temporary
// directory goes last, after the server that reads from it.
class WebuiServer {
 public:
  explicit WebuiServer(const std::function<void(ServeOptions&, const fs::path&)>& configure) {
    drelix::testing::ScriptedEngineConfig config;
    config.model_info.name = "Qwen3.5-Test";
    auto created = drelix::testing::ScriptedEngine::create(config);
    engine_ = std::make_unique<Engine>(std::move(created.first));
    options_.host = "127.0.0.1";
    options_.port = 0;
    options_.artifact_path = (dir.path() / "model.drelix").string();
    options_.log_stats_interval_ms = 0;
    // Must come before the HttpServer is constructed: the constructor already refuses a web UI
    // directory without an index.html, so the files have to exist by then.
    configure(options_, dir.path());
    server_ = std::make_unique<HttpServer>(
        options_,
        std::make_shared<spdlog::logger>("webui-serving", std::make_shared<spdlog::sinks::null_sink_mt>()));
    // Binding happens before the thread starts, so bound_port() below has the port chosen for port
    // 0, and a throw here leaves no joinable thread behind.
    if (!server_->bind()) throw std::runtime_error("bind failed");
    server_->attach(nullptr, *engine_);
    thread_ = std::thread([this] { server_->listen(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server_->bound_port());
    client->set_read_timeout(10, 0);
  }
  ~WebuiServer() {
    // A stop() that comes before the thread has entered listen() may have no effect, so it is
    // repeated until a request gets no response. An answer with an error status still counts as a
    // running server.
    do {
      server_->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (client->Get("/health"));
    thread_.join();
  }

  drelix::testing::TempDir dir;
  std::unique_ptr<httplib::Client> client;

 private:
  ServeOptions options_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// A web UI directory with an asset, an icon, and links that point outside it.
void make_webui(ServeOptions& options, const fs::path& root) {
  // The served directory is one level below the temporary root, so secret.txt and outside/ are
  // real files that "..", or a link, could reach.
  const fs::path ui = root / "ui";
  fs::create_directories(ui / "_app");
  fs::create_directories(root / "outside");
  const auto write = [](const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the next step.
    std::ofstream(path, std::ios::binary) << text;
  };
  write(ui / "index.html", kIndex);
  write(ui / "_app" / "app.js", "console.log(1)");
  write(ui / "icon.svg", "<svg/>");
  write(root / "secret.txt", "SECRET");
  write(root / "outside" / "index.html", "SECRET INDEX");
  // Both links have names inside the served directory and targets outside it; one is a file, the
  // other a directory with its own index.html.
  fs::create_symlink(root / "secret.txt", ui / "leak.txt");
  fs::create_directory_symlink(root / "outside", ui / "linked");
  options.webui_dir = ui.string();
  options.api_key = "k";
}

TEST(WebuiServing, ServesFilesAndClientRoutes) {
  WebuiServer server(make_webui);
  httplib::Client& client = *server.client;

  auto start = client.Get("/");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200);  // open although an API key is set
  EXPECT_EQ(start->body, kIndex);
  EXPECT_EQ(start->get_header_value("Content-Type"), "text/html");

  // No file matches these paths, so they get the page with status 404. "/v1x" shares its first
  // characters with the API prefix but is not below "/v1/".
  for (const std::string path : {"/chat/abc", "/v1x"}) {
    auto route = client.Get(path);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->status, 404) << path;
    EXPECT_EQ(route->body, kIndex) << path;
    EXPECT_EQ(route->get_header_value("Content-Type"), "text/html") << path;
  }
  auto head = client.Head("/chat/abc");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/html");

  // A missing asset must not get the page as its body, or a browser would receive HTML where it
  // asked for a script.
  for (const std::string path : {"/_app/missing.js", "/missing.txt"}) {
    auto missing = client.Get(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << path;
    EXPECT_TRUE(missing->body.empty()) << path;
  }
  // The page fallback answers GET and HEAD; a POST to the same client route gets an empty 404.
  auto post = client.Post("/chat/abc", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  EXPECT_TRUE(post->body.empty());
  auto api = client.Get("/v1/nothing");
  ASSERT_TRUE(api);
  EXPECT_NE(api->body, kIndex);  // the API's own answer (here: the key is missing)

  struct Asset {
    std::string path, type, body;
  };
  for (const Asset& asset : {Asset{"/_app/app.js", "text/javascript", "console.log(1)"},
                             Asset{"/icon.svg", "image/svg+xml", "<svg/>"}}) {
    auto served = client.Get(asset.path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200) << asset.path;
    EXPECT_EQ(served->get_header_value("Content-Type"), asset.type) << asset.path;
    EXPECT_EQ(served->body, asset.body) << asset.path;
  }
}

TEST(WebuiServing, NothingOutsideTheDirectoryIsServed) {
  WebuiServer server(make_webui);
  // Covers the links, plain ".." segments and percent-encoded ones, where "%2e%2e" decodes to
  // "..".
  for (const std::string path : {"/leak.txt", "/linked/", "/linked/index.html", "/../secret.txt",
                                 "/_app/../../secret.txt", "/%2e%2e/secret.txt"}) {
    for (const bool head : {false, true}) {
      auto answer = head ? server.client->Head(path) : server.client->Get(path);
      ASSERT_TRUE(answer) << path;
      EXPECT_NE(answer->status, 200) << path;
      EXPECT_EQ(answer->body.find("SECRET"), std::string::npos) << path;
      // A HEAD answer has no body to search, so its length could still reveal the file: "SECRET"
      // is 6 bytes long.
      EXPECT_NE(answer->get_header_value("Content-Length"), "6") << path;
    }
  }
}

TEST(WebuiServing, UnknownPathsWithoutWebuiGetAnEmptyNotFound) {
  // Without a web UI the status is the same 404 as for a client route, so the empty body is what
  // makes the difference.
  WebuiServer server([](ServeOptions&, const fs::path&) {});
  auto answer = server.client->Get("/chat/abc");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_TRUE(answer->body.empty());
}

TEST(WebuiServing, ConstructionRefusesADirectoryWithoutItsIndex) {
  drelix::testing::TempDir dir;
  ServeOptions options;
  options.request_log_path.clear();
  options.webui_dir = dir.path().string();
  // Captures options by reference, so the second call sees the changed directory in both the
  // constructor and the expected message. FAIL() returns from the lambda, not from the test.
  const auto expect_refusal = [&] {
    try {
      HttpServer server(options, nullptr);
      FAIL();
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "webui dir has no index.html: " + options.webui_dir);
    }
  };
  expect_refusal();
  // An index.html that is a link out of the directory counts as missing.
  dir.write("real.html", "x");
  fs::create_directories(dir.path() / "ui");
  // The link's target exists, so a check that merely follows the link would accept this directory.
  fs::create_symlink(dir.path() / "real.html", dir.path() / "ui" / "index.html");
  options.webui_dir = (dir.path() / "ui").string();
  expect_refusal();
}

TEST(WebuiServing, RecognisesClientRoutes) {
  // The first segment must equal "v1" to belong to the API: "v1x" and "v12" do not.
  for (const std::string path : {"/chat", "/chat/abc", "/v1x", "/v12/a", "/settings/"}) {
    EXPECT_TRUE(is_webui_route(path)) << path;
  }
  // Rejected are the root, paths without a leading slash, API endpoints, and names with a dot,
  // even when the dot is in an earlier segment as in "/a.b/c".
  for (const std::string path : {"/", "", "chat", "/v1", "/v1/models", "/props", "/health", "/slots",
                                 "/tools", "/v1/streams/lookup", "/_app/x", "/favicon.ico", "/a.b/c"}) {
    EXPECT_FALSE(is_webui_route(path)) << path;
  }
}

}  // namespace
}  // namespace drelix::serve
