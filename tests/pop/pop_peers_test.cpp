// CQVPOPCtrl against the real POP3 server started by scripts/peers. Each test works on its own
// mailbox and finds its messages by a token in the subject, so other deliveries do not
// disturb it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "pop/pop_ctrl.h"
#include "tests/pop/pop_test_util.h"
#include "tests/support/peers.h"

namespace qvmail {
namespace test {
namespace {

using Log = std::vector<std::string>;

std::string Token() {
  std::random_device seed;
  return "tok" + std::to_string(getpid()) + "x" + std::to_string(seed());
}

// The message as the server sends it: LF line ends become CR LF, lines starting with a dot get
// another one.
std::string OnTheWire(const std::string& lf_text) {
  std::string out;
  bool line_start = true;
  for (char ch : lf_text) {
    if (line_start && ch == '.') out += '.';
    if (ch == '\n') out += '\r';
    out += ch;
    line_start = ch == '\n';
  }
  return out;
}

std::string Crlf(const std::string& lf_text) {
  std::string out;
  for (char ch : lf_text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

class PopPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PEERS();
    peers_ = GetPeers();
    ctrl().SetHostName("localhost");
    ctrl().SetHostAddress("");
    ctrl().SetMailPort(static_cast<int16_t>(peers_->pop3_port));
    ctrl().SetRecvTimeout(1500);
  }

  CQVPOPCtrl& ctrl() { return c.ctrl; }
  Journal& journal() { return *c.journal; }

  // Connects and logs in; true when both USER and PASS were accepted. After a wrong password
  // from this address (any test's, run in parallel) the server delays logins by some seconds,
  // so the login waits longer than the other commands; a prompt reply costs no more.
  bool Login(const std::string& user, const std::string& password) {
    const int32_t timeout = ctrl().GetRecvTimeout();
    ctrl().SetRecvTimeout(kLoginTimeoutMs);
    bool ok = ctrl().ConnectToPOPServer() != 0;
    ctrl().SetUserName(user);
    ctrl().SetPassword(password);
    ok = ok && ctrl().USER() == 0 && ctrl().PASS() == 0;
    ctrl().SetRecvTimeout(timeout);
    return ok;
  }

  static constexpr int32_t kLoginTimeoutMs = 12000;

  // Retrieves messages from the newest down (at most `limit`) and calls `found` for each;
  // stops when `found` returns true for the last one wanted.
  template <class Found>
  void ScanDown(int limit, Found found) {
    ASSERT_EQ(ctrl().STAT(), 0);
    for (int n = ctrl().GetTotalMessages(), tries = 0; n >= 1 && tries < limit; --n, ++tries) {
      ctrl().SetMessageNumber(std::to_string(n));
      ASSERT_EQ(ctrl().RETR(), 0) << n;
      if (found(n)) return;
    }
  }

  const Peers* peers_ = nullptr;
  JournaledControl c;
};

TEST_F(PopPeers, LoginCountListAndQuit) {
  ctrl().SetRecvTimeout(kLoginTimeoutMs);
  ASSERT_NE(ctrl().ConnectToPOPServer(), 0);
  EXPECT_EQ(ctrl().GetHostAddress(), "127.0.0.1") << "filled in by the look-up of localhost";
  EXPECT_EQ(ctrl().greeting_status(), 0);
  EXPECT_EQ(journal().log, (Log{"PacketReceived", "sound:connect.wav"}));
  ctrl().SetUserName("alice");
  ctrl().SetPassword("alicepw");
  EXPECT_EQ(ctrl().USER(), 0);
  EXPECT_EQ(ctrl().PASS(), 0);
  ctrl().SetRecvTimeout(1500);

  journal().Clear();
  EXPECT_EQ(ctrl().STAT(), 0);
  EXPECT_EQ(journal().log.back(), "sound:stat.wav");
  const int total = ctrl().GetTotalMessages();
  EXPECT_GE(total, 0);

  journal().Clear();
  ctrl().SetMessageNumber("");
  EXPECT_EQ(ctrl().LIST(), 0);
  const std::string listing = journal().Packets();
  ASSERT_GE(listing.size(), 3u);
  EXPECT_EQ(listing.substr(listing.size() - 3), ".\r\n");
  int lines = 0;
  for (char ch : listing) lines += ch == '\n';
  EXPECT_EQ(lines, total + 2) << "status line, one line per message, the dot line";

  ctrl().SetMessageNumber("1000000");
  EXPECT_EQ(ctrl().LIST(), 222);
  EXPECT_EQ(ctrl().NOOP(), 0);
  EXPECT_EQ(ctrl().RSET(), 0);
  journal().Clear();
  EXPECT_EQ(ctrl().QUIT(), 0);
  EXPECT_EQ(journal().log,
            (Log{"PacketSent", "PacketReceived", "SocketClosed", "sound:closed.wav"}));
}

TEST_F(PopPeers, WrongPasswordIsRefused) {
  // A dovecot of its own: after a failed login the server slows down every later login from
  // this address until a good one, which would hold up the other tests on the shared server.
  PrivatePeers own(/*pop_only=*/true);
  ASSERT_TRUE(own.ok()) << own.error();
  ctrl().SetMailPort(static_cast<int16_t>(own.peers().pop3_port));
  ctrl().SetRecvTimeout(kLoginTimeoutMs);
  ASSERT_NE(ctrl().ConnectToPOPServer(), 0);
  ctrl().SetUserName("dave");
  ctrl().SetPassword("not-davepw");
  EXPECT_EQ(ctrl().USER(), 0);
  EXPECT_EQ(ctrl().PASS(), 224);
  EXPECT_EQ(ctrl().QUIT(), 0);

  EXPECT_TRUE(Login("dave", "davepw"));
  EXPECT_EQ(ctrl().QUIT(), 0);
}

struct Seeded {
  const char* kind;
  std::string content;  // LF line ends, as stored in the mailbox
  std::string sender, date, subject;
  bool found = false;
};

TEST_F(PopPeers, RetrievesSeededMessagesExactly) {
  const std::string user = "erin";
  const std::string tok = Token();
  std::string big = "Subject: big " + tok + "\nFrom: big@test.example\n\n";
  for (int i = 0; big.size() < 900 * 1024; ++i) {
    big += (i % 1000 == 0 ? "." : "") + std::string(98, static_cast<char>('a' + i % 26)) + "\n";
  }
  std::vector<Seeded> seeded = {
      {"dots",
       "From: Dot Sender <dots@test.example>\nDate: Tue, 2 Jan 2024 08:00:00 +0000\n"
       "Subject: dots " +
           tok + "\n\n.leading dot\n..two dots\n.\nend\n",
       "Dot Sender <dots@test.example>", "Tue, 2 Jan 2024 08:00:00 +0000", "dots " + tok},
      {"long line", "Subject: long " + tok + "\n\n" + std::string(10000, 'x') + "\n", "", "",
       "long " + tok},
      {"900 KB", big, "big@test.example", "", "big " + tok},
      {"folded and cased",
       "FROM: Folded <folded@test.example>\ndate: Wed, 3 Jan 2024\n  09:00:00 +0000\n"
       "SUBJECT: folded\n\t" +
           tok + "\nX-Other: y\n\nbody\n",
       "Folded <folded@test.example>", "Wed, 3 Jan 2024  09:00:00 +0000", "folded\t" + tok},
  };
  for (const Seeded& s : seeded) ASSERT_TRUE(DeliverMessage(user, s.content)) << s.kind;
  ASSERT_TRUE(Login(user, "erinpw"));

  std::vector<int> numbers;
  size_t left = seeded.size();
  ScanDown(20, [&](int n) {
    for (Seeded& s : seeded) {
      if (s.found || ctrl().GetMessageSubject() != s.subject) continue;
      s.found = true;
      numbers.push_back(n);
      const std::string wire = OnTheWire(s.content);
      const size_t blank = s.content.find("\n\n");
      EXPECT_EQ(ctrl().GetMessage(), "\r\n" + wire.substr(0, wire.size() - 2)) << s.kind;
      EXPECT_EQ(ctrl().GetMessageHeader(), "\r\n" + Crlf(s.content.substr(0, blank))) << s.kind;
      EXPECT_EQ(ctrl().GetMessageBody(), Crlf(s.content.substr(blank + 1))) << s.kind;
      EXPECT_EQ(ctrl().GetSender(), s.sender) << s.kind;
      EXPECT_EQ(ctrl().GetMessageDate(), s.date) << s.kind;
      EXPECT_FALSE(ctrl().truncated()) << s.kind;
      --left;
    }
    return left == 0;
  });
  EXPECT_EQ(left, 0u) << "not every seeded message was found";
  for (int n : numbers) {
    ctrl().SetMessageNumber(std::to_string(n));
    EXPECT_EQ(ctrl().DELE(), 0);
  }
  EXPECT_EQ(ctrl().QUIT(), 0);
}

// True when `maildir` (new/ or cur/) still holds the message delivered as `path`.
bool StillStored(const std::string& maildir, const std::string& path) {
  std::string base = path.substr(path.rfind('/') + 1);
  for (const char* sub : {"/new", "/cur"}) {
    DIR* dir = opendir((maildir + sub).c_str());
    if (dir == nullptr) continue;
    bool hit = false;
    while (const dirent* e = readdir(dir)) {
      if (std::string(e->d_name).compare(0, base.size(), base) == 0) hit = true;
    }
    closedir(dir);
    if (hit) return true;
  }
  return false;
}

TEST_F(PopPeers, DeleteResetAndQuitCommitTheDeletion) {
  const std::string user = "carol";
  const std::string subject = "delete me " + Token();
  std::string path;
  ASSERT_TRUE(DeliverMessage(user, "Subject: " + subject + "\n\nbye\n", &path));
  ASSERT_TRUE(Login(user, "carolpw"));
  int number = 0;
  ScanDown(20, [&](int n) {
    if (ctrl().GetMessageSubject() == subject) number = n;
    return number != 0;
  });
  ASSERT_NE(number, 0);
  ctrl().SetMessageNumber(std::to_string(number));
  EXPECT_EQ(ctrl().DELE(), 0);
  EXPECT_EQ(ctrl().DELE(), 226) << "already deleted";
  EXPECT_EQ(ctrl().RSET(), 0);
  EXPECT_EQ(ctrl().DELE(), 0) << "RSET undid the deletion";
  EXPECT_EQ(ctrl().RETR(), 227) << "a deleted message cannot be retrieved";
  EXPECT_EQ(ctrl().NOOP(), 0);
  EXPECT_TRUE(StillStored(peers_->dir + "/mail/" + user, path)) << "nothing happens before QUIT";
  EXPECT_EQ(ctrl().QUIT(), 0);
  EXPECT_FALSE(StillStored(peers_->dir + "/mail/" + user, path));
}

}  // namespace
}  // namespace test
}  // namespace qvmail
