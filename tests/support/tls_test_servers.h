// The TLS test servers that tests/support/with-tls-test-servers starts around a test program
// (tests/support/tls_test_server.py), as its environment names them: QVMAIL_TLS_TEST_PKI (the
// PKI directory, in the path form of the platform the test runs on) and QVMAIL_TLS_TEST_PORTS
// ("good:PORT untrusted:PORT ...").
#ifndef QVMAIL_TESTS_SUPPORT_TLS_TEST_SERVERS_H_
#define QVMAIL_TESTS_SUPPORT_TLS_TEST_SERVERS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace qvmail {
namespace test {

struct TlsTestServers {
  std::string pki;
  std::map<std::string, uint16_t> ports;

  // A file of the PKI directory.
  std::string File(const std::string& name) const {
    return pki + (pki.find('\\') != std::string::npos ? "\\" : "/") + name;
  }
};

// The servers, or null when the environment does not name them. Read once.
inline const TlsTestServers* GetTlsTestServers() {
  static const TlsTestServers* servers = []() -> const TlsTestServers* {
    const char* pki = std::getenv("QVMAIL_TLS_TEST_PKI");
    const char* ports = std::getenv("QVMAIL_TLS_TEST_PORTS");
    if (pki == nullptr || ports == nullptr || *pki == '\0') return nullptr;
    auto* found = new TlsTestServers{pki, {}};
    std::istringstream words(ports);
    std::string word;
    while (words >> word) {
      const size_t colon = word.find(':');
      if (colon == std::string::npos) continue;
      found->ports[word.substr(0, colon)] =
          static_cast<uint16_t>(std::atoi(word.c_str() + colon + 1));
    }
    return found;
  }();
  return servers;
}

}  // namespace test
}  // namespace qvmail

// Skips the current test when the TLS test servers are absent (the program was run without
// its wrapper).
#define QV_REQUIRE_TLS_TEST_SERVERS()                                                       \
  do {                                                                                      \
    if (::qvmail::test::GetTlsTestServers() == nullptr) {                                   \
      GTEST_SKIP() << "no TLS test servers: run under tests/support/with-tls-test-servers"; \
    }                                                                                       \
  } while (0)

#endif  // QVMAIL_TESTS_SUPPORT_TLS_TEST_SERVERS_H_
