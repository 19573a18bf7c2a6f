// A helper process kept for many requests, so that a test that asks a
// Python oracle several times pays its start-up once: each request is one
// line written to the process's standard input, each answer the one line it
// writes back on its standard output (both ends of one socket pair); its
// standard error is the test's. Requests are answered one at a time, from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace drelix::testing {

class KeptProcess {
 public:
  // `argv` is run as is (no shell); no answer may take longer than `limit`.
  KeptProcess(std::vector<std::string> argv, std::chrono::milliseconds limit);
  // Closes the process's input and waits for it to end (killed if it has not
  // after a few seconds).
  ~KeptProcess();
  KeptProcess(const KeptProcess&) = delete;
  KeptProcess& operator=(const KeptProcess&) = delete;

  // Sends `request` (a line without its newline) and returns the answer line
  // without its newline. Starts the process when none is running. Throws
  // std::runtime_error when it cannot start, when it ends without answering
  // (with its exit status or signal) and when it gives no whole answer within
  // the limit (it is then killed); the next request starts a new process.
  std::string ask(const std::string& request);

 private:
  void start();
  void stop(bool kill_now);
  [[noreturn]] void fail(const std::string& why);
  // The process stopped talking: reaps it and fails with its exit status.
  [[noreturn]] void ended(const std::string& why);

  std::vector<std::string> argv_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;  // guards pid_ and fd_: held for a whole request
  pid_t pid_ = -1;    // the running process, or -1
  int fd_ = -1;       // this side of its socket pair, or -1
};

// A run of a command-line Python script: its exit status and what it printed
// (standard output and error together, as `2>&1` gives them).
struct ScriptRun {
  int status = 0;
  std::string output;
};

// Runs the project venv's Python script `script` (a path) with `args` as a
// one-shot run would, but in a process kept for the script's later runs by
// this test process (script_server.py runs its main() once per request).
// Throws std::runtime_error as KeptProcess::ask does.
ScriptRun run_kept_script(const std::string& script, const std::vector<std::string>& args);

}  // namespace drelix::testing
