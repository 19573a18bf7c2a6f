// Benchmark (not a test): renders a 100-message conversation with tools
// through the real Qwen3 chat template with this engine and with Python's
// jinja2 in the same run, and prints both times and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "jinja/conversations.h"
#include "jinja/template.h"
#include "test_paths.h"

namespace {

using drelix::jinja::testing::make_conversation;
using nlohmann::ordered_json;

// Fills the list to exactly 100 messages from many generated conversations. The one system message
// is pushed here and those of the generated conversations are dropped, so it stays unique and in
// front.
ordered_json long_conversation() {
  ordered_json messages = ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a helpful assistant."}});
  // The argument runs through 1, 4, 7 up to 49 and then repeats, as i % 17 wraps. The loop ends
  // only once 100 messages are held, so the conversations must keep yielding messages that are not
  // system ones.
  for (int i = 0; messages.size() < 100; ++i) {
    const ordered_json conversation = make_conversation(1 + 3 * (i % 17), false);
    for (const auto& m : conversation["messages"]) {
      if (m["role"] == "system" || messages.size() >= 100) continue;
      messages.push_back(m);
    }
  }
  // A fresh conversation supplies the other context keys; only its messages are replaced.
  ordered_json context = make_conversation(1, false);
  context["messages"] = messages;
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  // Any second argument, whatever its text, leaves Python out; its time and the ratio then print
  // as 0.
  const bool skip_python = argc > 2;
  std::ifstream in(std::string(DRELIX_SHARED_DATA_DIR) + "/qwen3-tokenizer/tokenizer_config.json");
  const std::string source = nlohmann::json::parse(in)["chat_template"].get<std::string>();
  const ordered_json context = long_conversation();
  const drelix::text::JinjaTemplate compiled(source, "qwen3");
  // One render before the clock starts keeps first-use costs out of the average.
  std::size_t bytes = compiled.render(context, {}).text.size();
  const auto start = std::chrono::steady_clock::now();
  // Using each result's size in a value printed later keeps the renders from being unused work.
  for (int i = 0; i < iterations; ++i) bytes += compiled.render(context, {}).text.size() & 1;
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations;

  const auto dir = std::filesystem::temp_directory_path() / ("drelix-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the child process opens them.
  std::ofstream(dir / "template.jinja") << source;
  std::ofstream(dir / "context.json") << context.dump();
  const std::string command = std::string("cd '") + DRELIX_SOURCE_DIR + "/tests/jinja' && '" + DRELIX_VENV_PYTHON +
                              "' bench_render.py '" + (dir / "template.jinja").string() + "' '" +
                              (dir / "context.json").string() + "' " + std::to_string(iterations);
  double python = 0;
  if (FILE* pipe = skip_python ? nullptr : popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf", &python) != 1) python = 0;
    pclose(pipe);
  }
  // Removal must follow pclose, which waits for the script that reads these files.
  std::filesystem::remove_all(dir);
  std::cout << "messages: " << context["messages"].size() << ", output bytes: " << bytes << "\n"
            << "drelix: " << ours * 1e3 << " ms per render\n"
            << "jinja2: " << python * 1e3 << " ms per render\n"
            << "speed-up: " << (ours > 0 ? python / ours : 0) << "x\n";
  return 0;
}
