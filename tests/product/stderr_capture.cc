/*
 * Forks a child that runs the body with descriptor 2 on a pipe or a pseudo-terminal, while the
 * parent reads the other end.
 */
#include "stderr_capture.h"

#include <cstdio>
#include <cstdlib>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace drelix::product::testing {

std::string capture_stderr(StderrKind kind, const std::function<void()>& body) {
  int read_fd = -1;
  int write_fd = -1;
  if (kind == StderrKind::Terminal) {
    termios raw{};
    // Raw mode stops the terminal from turning a newline into carriage return plus newline.
    cfmakeraw(&raw);
    if (::openpty(&read_fd, &write_fd, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  } else {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_fd = fds[0];
    write_fd = fds[1];
  }
  // Text still buffered here would be copied into the child and land in the capture.
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(read_fd);
    ::dup2(write_fd, 2);
    ::close(write_fd);
    body();
    // Needed because _exit does not flush stdio buffers.
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(write_fd);
  std::string out;
  char buffer[4096];
  // Reads before waiting, since a child facing a full pipe would block and never exit.
  for (;;) {
    const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
    if (n <= 0) break;  // EOF on a pipe, EIO on a pty whose slave closed
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(read_fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("capture child failed");
  return out;
}

}  // namespace drelix::product::testing
