// Access to the real mail servers started by `scripts/peers start` (dovecot POP3 and exim SMTP
// on 127.0.0.1), for tests that talk to a real peer.
//
// Contract:
//  - GetPeers() reads QVMAIL_PEERS_DIR, QVMAIL_POP3_PORT and QVMAIL_SMTP_PORT once; it returns
//    null when any of them is absent or a port is not a number in 1..65535. The object lives
//    until the process ends.
//  - QV_REQUIRE_PEERS() at the top of a test body skips the test when the peers are absent, or
//    fails it instead when QVMAIL_REQUIRE_PEERS=1 (CI, where the peers must be there).
//  - The helpers below run `scripts/peers` from the source tree; they return false / -1 when
//    the peers are absent or the script fails, and never throw.
//  - Users: alice/alicepw, bob/bobpw, carol/carolpw, dave/davepw, erin/erinpw, and frank,
//    grace, heidi (password: the name and "pw"; the benchmark's mailboxes) (test.example).
#ifndef QVMAIL_TESTS_SUPPORT_PEERS_H_
#define QVMAIL_TESTS_SUPPORT_PEERS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvmail {
namespace test {

struct Peers {
  std::string dir;     // the instance directory (QVMAIL_PEERS_DIR)
  uint16_t pop3_port;  // dovecot POP3 on 127.0.0.1 (and ::1, 127.0.0.2-5), with STLS
  uint16_t smtp_port;  // exim SMTP on 127.0.0.1 (and ::1, 127.0.0.3-5), with STARTTLS
  // TLS: 0 when the environment does not name them. 127.0.0.3, .4 and .5 present an
  // untrusted, an expired and a wrong-name certificate on every port.
  uint16_t pop3s_port = 0;       // dovecot, implicit TLS (QVMAIL_POP3S_PORT)
  uint16_t submission_port = 0;  // exim, STARTTLS (QVMAIL_SUBMISSION_PORT)
  uint16_t smtps_port = 0;       // exim, implicit TLS (QVMAIL_SMTPS_PORT)
  std::string tls_ca;            // the PEM file of the CA to trust (QVMAIL_TLS_CA)
};

// The running peers, or null when the environment does not name them.
const Peers* GetPeers();

// True when QVMAIL_REQUIRE_PEERS=1: absent peers fail a test rather than skip it.
bool PeersRequired();

// Puts `content` (a complete message, taken byte for byte) into `user`'s mailbox. A POP3
// session sees it only when it logs in after the delivery. `path`, when given, receives the
// file's path in the Maildir's new/ folder (the server later moves it to cur/ and appends
// flags after a ':').
bool DeliverMessage(const std::string& user, const std::string& content,
                    std::string* path = nullptr);

// Waits up to `timeout_s` seconds until `user`'s mailbox holds at least `count` messages.
bool WaitForMail(const std::string& user, int count, double timeout_s = 10);

// The number of messages in `user`'s mailbox (new and seen), or -1 when it cannot be read.
int CountMail(const std::string& user);

// A dovecot (and, unless `pop_only`, an exim) of the calling test alone, started with
// `scripts/peers start` and stopped by the destructor: for tests that need known mailbox
// contents, or whose effects must not reach the shared instance (a failed login slows every
// later login from its address). ok() is false when the start failed (or on a platform without
// the script); error() says why.
class PrivatePeers {
 public:
  explicit PrivatePeers(bool pop_only = false);
  ~PrivatePeers();
  PrivatePeers(const PrivatePeers&) = delete;
  PrivatePeers& operator=(const PrivatePeers&) = delete;

  bool ok() const { return !peers_.dir.empty(); }
  const std::string& error() const { return error_; }
  const Peers& peers() const { return peers_; }
  const std::string& dir() const { return peers_.dir; }
  uint16_t pop3_port() const { return peers_.pop3_port; }
  uint16_t smtp_port() const { return peers_.smtp_port; }

  bool Deliver(const std::string& user, const std::string& content);
  bool WaitMail(const std::string& user, int count, double timeout_s = 10);
  // The messages in `user`'s mailbox, in delivery order.
  std::vector<std::string> Mailbox(const std::string& user) const;

 private:
  Peers peers_{};
  std::string error_;
};

}  // namespace test
}  // namespace qvmail

// Skips the current test (or fails it under QVMAIL_REQUIRE_PEERS=1) when the peers are absent.
#define QV_REQUIRE_PEERS()                                                               \
  do {                                                                                   \
    if (::qvmail::test::GetPeers() == nullptr) {                                         \
      if (::qvmail::test::PeersRequired()) {                                             \
        FAIL() << "QVMAIL_REQUIRE_PEERS=1 but the peers are not set up "                 \
                  "(eval \"$(scripts/peers start)\")";                                   \
      } else {                                                                           \
        GTEST_SKIP() << "no peers: run eval \"$(scripts/peers start)\" to include this"; \
      }                                                                                  \
    }                                                                                    \
  } while (0)

#endif  // QVMAIL_TESTS_SUPPORT_PEERS_H_
