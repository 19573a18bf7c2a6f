/*
 * Exchanges single lines with one child process over a Unix socket pair. ask() holds the mutex
 * throughout, starts a child if none is running, sends the request and polls until a newline or
 * the deadline. When an exchange fails, the child is reaped and pid_ and fd_ return to -1 before
 * the exception leaves, so the next ask() starts afresh. The private methods take no lock
 * themselves and rely on the caller's.
 */
#include "support/kept_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace drelix::testing {
namespace {

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
  return "wait status " + std::to_string(status);
}

// Waits for `pid` to end, for at most `grace` before killing it; returns its
// wait status.
int reap(pid_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    // waitpid has no timeout of its own, so it is polled every 5 ms until the grace period is
    // over.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;  // not our child any more (a forked copy of this object)
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait may block; it is repeated when a signal
  // interrupts it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

}  // namespace

KeptProcess::KeptProcess(std::vector<std::string> argv, std::chrono::milliseconds limit)
    : argv_(std::move(argv)), limit_(limit) {
  // start() and fail() both read argv_[0]. No process is started until the first ask().
  if (argv_.empty()) throw std::invalid_argument("KeptProcess needs a command");
}

KeptProcess::~KeptProcess() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop(false);
}

void KeptProcess::start() {
  int ends[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts. The copies made
  // by dup2 below lack the flag, so the helper keeps them as its input and output.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error("helper process: socketpair: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  // The helper outlives the call that started it: it must not hold the
  // test's other descriptors (a pipe's write end kept open would hide its end).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // Otherwise the helper would inherit the signals blocked in the calling thread. The mask takes
  // effect only with the flag set on the next line.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  // The pointers refer to the strings in argv_ itself, which must stay unchanged until the spawn
  // returns.
  for (std::string& arg : argv_) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number instead of setting errno, and does not search PATH, so the command
  // must be a path.
  const int error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  // The helper's end is closed here by now; were it still open, recv() would not see the end of
  // the stream when the helper dies.
  if (error != 0) {
    ::close(ends[0]);
    throw std::runtime_error("helper process " + argv_[0] + ": cannot start: " + std::strerror(error));
  }
  pid_ = pid;
  fd_ = ends[0];
}

void KeptProcess::stop(bool kill_now) {
  if (fd_ >= 0) ::close(fd_);  // its input ends: a helper waiting for a request exits
  fd_ = -1;
  if (pid_ > 0) {
    if (kill_now) ::kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

// Closing the socket first lets a helper that still waits for input finish. The state is reset
// before fail() throws, and the status is kept for the message, which stop() would discard.
void KeptProcess::ended(const std::string& why) {
  ::close(fd_);
  fd_ = -1;
  const int status = reap(pid_, std::chrono::seconds(5));
  pid_ = -1;
  fail(why + "; " + describe_status(status));
}

void KeptProcess::fail(const std::string& why) {
  // With an interpreter the second argument usually says more: {"/bin/sh", "-c", ...} is reported
  // as "-c", a lone command by its own path.
  const std::string name = argv_.size() > 1 ? argv_[1] : argv_[0];
  throw std::runtime_error("helper process " + name + ": " + why);
}

std::string KeptProcess::ask(const std::string& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second line would draw a second answer and put later requests out of step.
  if (request.find('\n') != std::string::npos) throw std::invalid_argument("a request is one line");
  if (pid_ < 0) start();
  const std::string line = request + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    // May accept just part of a long line, hence the loop. MSG_NOSIGNAL turns a write to a dead
    // helper into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ended("cannot take the request: " + std::string(std::strerror(errno)));
    sent += static_cast<std::size_t>(n);
  }
  // Set once for the whole answer, so a helper that sends it in small pieces gains no extra time.
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  std::string answer;
  char buffer[1 << 16];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast truncates, so less than 1 ms left counts as expired and poll() never gets a
    // negative timeout, which would wait without limit.
    if (left.count() <= 0) {
      stop(true);
      fail("no answer within " + std::to_string(limit_.count()) + " ms; it was killed");
    }
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) {
      // Copied before stop(), whose system calls may change errno.
      const std::string error = std::strerror(errno);
      stop(true);
      fail("poll: " + error);
    }
    if (polled == 0) continue;  // the deadline check above ends it
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended("ended without answering (" + std::string(n < 0 ? std::strerror(errno) : "end of its output") + ")" +
            (answer.empty() ? std::string() : "; partial answer: " + answer.substr(0, 200)));
    }
    answer.append(buffer, static_cast<std::size_t>(n));
    const std::size_t newline = answer.find('\n');
    if (newline == std::string::npos) continue;
    // The first newline must be the last byte. For "one\ntwo\n" it is at index 3 and 4 differs
    // from 8, so the helper is killed before the rest can pass for the next answer.
    if (newline + 1 != answer.size()) {
      stop(true);
      fail("answered more than one line to one request");
    }
    answer.pop_back();
    return answer;
  }
}

}  // namespace drelix::testing
