/*
 * Runs host_header_allowed over pairs of configured address and Host header. A loopback server
 * takes loopback names and addresses, with or without a port, and refuses other names, while a
 * server on another address takes whatever host it is sent.
 */
#include "serve/http/http_host_check.h"

#include <gtest/gtest.h>

namespace drelix::serve {
namespace {

TEST(HostCheck, LoopbackServersAcceptOnlyLoopbackNamesOrTheirOwnHost) {
  const struct {
    const char* configured;
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8080", true},
      {"127.0.0.1", "localhost:8080", true},
      {"127.0.0.1", "LocalHost", true},
      {"127.0.0.1", "127.1.2.3", true},
      {"127.0.0.1", "[::1]:8080", true},
      {"127.0.0.1", "", true},  // no Host header: not a browser
      {"127.0.0.1", "rebind.attacker.example", false},
      {"127.0.0.1", "rebind.attacker.example:8080", false},
      {"127.0.0.1", "localhost.attacker.example", false},
      {"127.0.0.1", "127.0.0.1.attacker.example", false},
      {"127.0.0.1", "127.0.0.1:80:80", false},
      {"127.0.0.1", "[::1", false},
      {"127.0.0.1", "10.0.0.5", false},
      {"localhost", "localhost", true},
      {"localhost", "evil.example", false},
      {"::1", "[::1]:9000", true},
      {"::1", "[::2]:9000", false},
      {"0.0.0.0", "rebind.attacker.example", true},  // not a loopback server
      {"192.168.1.7", "anything.example", true},
  };
  for (const auto& c : cases) {
    // The host comes first here but second in the table. Both are strings, so swapping them would
    // still compile.
    EXPECT_EQ(host_header_allowed(c.host, c.configured), c.allowed) << c.configured << " / " << c.host;
  }
}

}  // namespace
}  // namespace drelix::serve
