#include "util/web_address.h"

#include <gtest/gtest.h>

#include <string>

namespace latchkey {
namespace {

TEST(WebAddressProblem, TrickyAddresses) {
  const std::string https_only = "must use https, or http on localhost, 127.0.0.1 or [::1]";
  struct Case {
    const char* uri;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"https://app.test/cb", ""},
      {"https://app.test:8443/cb?x=1", ""},
      {"http://localhost/cb", ""},
      {"http://localhost:3000/callback", ""},
      {"http://127.0.0.1:8000/cb", ""},
      {"http://[::1]/cb", ""},
      {"http://[::1]:9000", ""},
      // Hosts that only begin, end or read like loopback.
      {"http://127.0.0.1.evil.example/cb", "has a malformed host or port"},
      {"https://127.0.0.1.evil.example/cb", "has a malformed host or port"},
      {"http://127.0.0.1:8080.evil.example/cb", "has a malformed host or port"},
      {"http://localhost.evil.example/cb", https_only},
      {"http://evil.example.localhost/cb", https_only},
      {"http://evil-localhost/cb", https_only},
      {"http://localhost./cb", https_only},
      {"http://127.0.0.1./cb", "has a malformed host or port"},
      {"http://LOCALHOST/cb", https_only},
      {"http://127.1/cb", https_only},
      {"http://2130706433/cb", https_only},
      {"http://0x7f.0.0.1/cb", https_only},
      {"http://[0:0:0:0:0:0:0:1]/cb", https_only},
      {"http://[::ffff:127.0.0.1]/cb", https_only},
      {"http://0.0.0.0/cb", https_only},
      // User names and passwords that put a loopback name before the host.
      {"http://localhost@evil.example/cb", "must not carry a user name or password"},
      {"http://127.0.0.1:80@evil.example/cb", "must not carry a user name or password"},
      {"https://user:pass@app.test/cb", "must not carry a user name or password"},
      {"http://evil.example@localhost/cb", "must not carry a user name or password"},
      // Backslashes, which some readers take for a slash.
      {"http://localhost\\@evil.example/cb", "is not an absolute address"},
      {"http://evil.example\\.localhost/cb", "is not an absolute address"},
      {"https:\\\\app.test/cb", "is not an absolute address"},
      // Escaped dots and zones.
      {"http://127%2e0%2e0%2e1/cb", "has an escaped or zoned host"},
      {"http://localhost%2eevil.example/cb", "has an escaped or zoned host"},
      {"http://127.0.0.1%2eevil.example/cb", "has a malformed host or port"},
      {"http://[::1%25eth0]/cb", "is not an absolute address"},
      {"http://[fe80::1%25lo]/cb", "is not an absolute address"},
      // Ports.
      {"http://localhost:/cb", "has no valid port"},
      {"http://localhost:0/cb", "has no valid port"},
      {"http://localhost:65536/cb", "has no valid port"},
      {"http://localhost:0000080/cb", "has no valid port"},
      {"http://localhost:80x/cb", "has a malformed host or port"},
      {"http://localhost:80?x=1", ""},
      // Other shapes.
      {"http:/localhost/cb", "is not an absolute address"},
      {"http:localhost/cb", "is not an absolute address"},
      {"//localhost/cb", "is not an absolute address"},
      {"/cb", "is not an absolute address"},
      {"http://localhost/cb#x", "has a fragment"},
      {"http://localhost /cb", "is not an absolute address"},
      {"HTTP://localhost/cb", https_only},
      {"javascript://localhost/%0aalert(1)", https_only},
      {"", "is not an absolute address"},
  };
  for (const Case& c : cases) EXPECT_EQ(WebAddressProblem(c.uri), c.want) << c.uri;
}

}  // namespace
}  // namespace latchkey
