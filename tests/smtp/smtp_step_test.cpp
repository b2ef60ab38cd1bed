// The SMTP control with FastReply against a scripted server that answers late: a reply that
// stopped before its last line is still owed, and its rest, like anything the server sends
// unasked, never becomes the next command's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "smtp/smtp_ctrl.h"
#include "smtp/smtp_text.h"
#include "tests/smtp/smtp_test_util.h"
#include "tests/support/script_server.h"

namespace qvmail {
namespace {

using test::RecordingListBox;
using test::ScriptServer;
using test::TestControl;
using Ctrl = CQVSMTPCtrl;
using Strings = std::vector<std::string>;

constexpr char kGreeting[] = "220 script ESMTP\r\n";
constexpr int32_t kRecvMs = 3000;  // also how long a command waits for what is owed
constexpr int kLatePauseMs = 800;  // longer than the quiet period
constexpr int kLoose = 15000;      // only to catch a hang

// Reads the lines of the message that Session composes, through the terminating line.
void ExpectMessageLines(ScriptServer& server) {
  for (int i = 0; i < 8; ++i) server.ExpectLine();  // 5 header lines, empty, body, "."
}

// A control with FastReply on its own scripted server, with a list box and a one-line message.
struct Session {
  explicit Session(bool fast_reply = true) : t(server.mail_port(), PlatformSocketLayer(), kRecvMs) {
    t.ctrl.SetFastReply(fast_reply);
    t.ctrl.SetListBoxName(box);
    t.ctrl.SetMailList("team");
    t.ctrl.SetSender("s@x");
    t.ctrl.SetRecipient("r@x");
    t.ctrl.SetMessageSubject("S");
    t.ctrl.SetMessageBody("b");
  }
  ~Session() { t.ctrl.CleanupConnection(); }
  bool Connect() {
    if (!server.listening()) return false;
    server.Start();
    return t.ctrl.ConnectToSMTPServer() != 0;
  }
  void ExpectScriptDone() {
    EXPECT_TRUE(server.WaitDone(kLoose));
    EXPECT_EQ(server.errors(), Strings{});
  }

  ScriptServer server;
  std::shared_ptr<RecordingListBox> box = std::make_shared<RecordingListBox>();
  TestControl t;
};

// An EXPN reply that pauses after its continuation lines: EXPN ends there by the quiet rule,
// the last line is read before the next command, and the refusal of the empty address ends
// the recipient list, so "b@y" is never sent and QUIT gets its own 221.
TEST(SmtpStep, ExpnPauseThenRecipientListStaysInStep) {
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "FastReply" : "quiet rule");
    Session s(fast);
    s.server.Send(kGreeting).Expect("EXPN team\r\n").Send("250-First\r\n250-Second\r\n");
    s.server.Pause(kLatePauseMs).Send("250 Third\r\n").Pause(100);
    s.server.Expect("RCPT TO: <a@x>\r\n").Send("250 ok\r\n");
    s.server.Expect("RCPT TO: <>\r\n").Send("501 empty address\r\n");
    s.server.Expect("QUIT\r\n").Send("221 bye\r\n");
    ASSERT_TRUE(s.Connect());
    EXPECT_EQ(s.t.ctrl.EXPN(), 0);
    EXPECT_EQ(s.box->items, (Strings{"First", "Second"}));
    s.t.ctrl.SetRecipient("a@x,,b@y");
    EXPECT_EQ(s.t.ctrl.RCPT(), 501);
    EXPECT_EQ(s.t.ctrl.QUIT(), 0);
    s.ExpectScriptDone();
  }
}

// A late rest after every kind of command: it is announced right before the next text goes
// out and taken as no command's reply, so two NOOPs then get their own 550 and 250.
struct LateReply {
  const char* name;
  int16_t (Ctrl::*method)();  // null: the greeting
  std::string sent;
  std::string first;  // the reply up to the pause: the quiet rule's own status is the same
  std::string rest;
  int16_t status;
  bool data = false;  // DATA: the go-ahead then the answer to the message, one of them late
};

void PrintTo(const LateReply& r, std::ostream* os) { *os << r.name; }

class SmtpLateReply : public ::testing::TestWithParam<LateReply> {};

TEST_P(SmtpLateReply, RestIsReadBeforeTheNextTextAndTakenByNone) {
  const LateReply& r = GetParam();
  Session s;
  if (r.method != nullptr) s.server.Send(kGreeting).Expect(r.sent);
  const bool late_go_ahead = r.data && r.first.compare(0, 3, "354") == 0;
  if (r.data && !late_go_ahead) {
    s.server.Send("354 go ahead\r\n");
    ExpectMessageLines(s.server);
  }
  s.server.Send(r.first).Pause(kLatePauseMs).Send(r.rest);
  if (late_go_ahead) {
    ExpectMessageLines(s.server);
    s.server.Send("250 queued\r\n");
  }
  s.server.Expect("NOOP\r\n").Send("550 busy\r\n").Expect("NOOP\r\n").Send("250 OK\r\n");
  ASSERT_TRUE(s.Connect());
  if (r.method != nullptr) {
    EXPECT_EQ((s.t.ctrl.*r.method)(), r.status);
  }
  EXPECT_EQ(s.t.ctrl.NOOP(), 550);
  EXPECT_EQ(s.t.ctrl.NOOP(), 0);
  const Strings& log = s.t.log->events;
  const auto rest = std::find(log.begin(), log.end(), "PacketReceived:" + r.rest);
  ASSERT_NE(rest, log.end());
  ASSERT_NE(rest + 1, log.end());
  EXPECT_EQ(rest[1], "PacketSent");
  s.ExpectScriptDone();
}

const LateReply kLateReplies[] = {
    {"Greeting", nullptr, "", "220-script\r\n", "220 ESMTP\r\n", 0},
    {"Helo", &Ctrl::HELO, "HELO client.test\r\n", "250-mail.test\r\n", "250 HELP\r\n", 0},
    {"Mail", &Ctrl::MAIL, "MAIL FROM: <s@x>\r\n", "250-sender\r\n", "250 ok\r\n", 0},
    {"Rcpt", &Ctrl::RCPT, "RCPT TO: <r@x>\r\n", "550-no\r\n", "550 such user\r\n", 550},
    {"Vrfy", &Ctrl::VRFY, "VRFY r@x\r\n", "252-cannot\r\n", "252 verify\r\n", 252},
    {"Noop", &Ctrl::NOOP, "NOOP\r\n", "250-a\r\n", "250 b\r\n", 0},
    {"Rset", &Ctrl::RSET, "RSET\r\n", "250 Re", "set OK\r\n", 0},
    {"DataGoAhead", &Ctrl::DATA, "DATA\r\n", "354-go\r\n", "354 ahead\r\n", 0, true},
    {"DataAnswer", &Ctrl::DATA, "DATA\r\n", "250-queued\r\n", "250 as 1234\r\n", 0, true},
    {"Expn", &Ctrl::EXPN, "EXPN team\r\n", "250-<a@x>\r\n250-<b@x>\r\n", "250 <c@x>\r\n", 0},
};

INSTANTIATE_TEST_SUITE_P(AfterEveryCommand, SmtpLateReply, ::testing::ValuesIn(kLateReplies),
                         [](const ::testing::TestParamInfo<LateReply>& info) {
                           return std::string(info.param.name);
                         });

// Bytes the server sends unasked, between two commands, are announced and belong to no reply.
TEST(SmtpStep, UnaskedBytesAreNoCommandsReply) {
  Session s;
  s.server.Send(kGreeting).Expect("NOOP\r\n").Send("250 OK\r\n").Pause(100);
  s.server.Send("421 unasked\r\n").Expect("NOOP\r\n").Send("250 OK\r\n");
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.t.ctrl.NOOP(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  s.t.log->events.clear();
  EXPECT_EQ(s.t.ctrl.NOOP(), 0);
  EXPECT_EQ(s.t.log->events,
            (Strings{"PacketReceived:421 unasked\r\n", "PacketSent", "PacketReceived:250 OK\r\n"}));
  s.ExpectScriptDone();
}

// A server that closes the connection after part of a reply: nothing more can come, so the
// next command does not wait for the rest.
TEST(SmtpStep, ClosedConnectionEndsTheWaitForTheRest) {
  Session s;
  s.server.Send(kGreeting).Expect("NOOP\r\n").Send("250-a\r\n").Pause(700).Close();
  s.t.ctrl.SetRecvTimeout(10000);
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.t.ctrl.NOOP(), 0);
  ASSERT_TRUE(s.server.WaitDone(kLoose));
  s.t.ctrl.SetRecvTimeout(1000);
  const auto start = std::chrono::steady_clock::now();
  s.t.ctrl.RSET();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  EXPECT_LT(elapsed, 1000 + 800) << "waited for the rest after the close";
}

// --- Random pauses never shift a status ---

struct Exchange {
  int16_t (Ctrl::*method)();
  std::string sent;
  std::string positive;
  std::string negative;
  int32_t success;  // the code that gives 0; 0: the command always returns 0
};

const Exchange kSession[] = {
    {&Ctrl::HELO, "HELO client.test\r\n", "250-mail.test\r\n250 HELP\r\n", "501 bad\r\n", 250},
    {&Ctrl::MAIL, "MAIL FROM: <s@x>\r\n", "250 sender ok\r\n", "550 no\r\n", 250},
    {&Ctrl::RCPT, "RCPT TO: <r@x>\r\n", "250 recipient ok\r\n", "550 no such user\r\n", 250},
    {&Ctrl::VRFY, "VRFY r@x\r\n", "250 <r@x>\r\n", "252 cannot verify\r\n", 250},
    {&Ctrl::NOOP, "NOOP\r\n", "250 OK\r\n", "500 what?\r\n", 250},
    {&Ctrl::EXPN, "EXPN team\r\n", "250-<a@x>\r\n250-<b@x>\r\n250 <c@x>\r\n", "550 no list\r\n",
     250},
    {&Ctrl::RSET, "RSET\r\n", "250 Reset OK\r\n", "500 no\r\n", 0},
    {&Ctrl::MAIL, "MAIL FROM: <s@x>\r\n", "250 sender ok\r\n", "452 later\r\n", 250},
    {&Ctrl::DATA, "DATA\r\n", "354 go ahead\r\n", "554 no\r\n", 354},
    {&Ctrl::NOOP, "NOOP\r\n", "250 OK\r\n", "421 closing\r\n", 250},
    {&Ctrl::QUIT, "QUIT\r\n", "221 bye\r\n", "500 no\r\n", 221},
};

int16_t StatusOf(const std::string& text, int32_t success) {
  if (success == 0) return 0;
  const int32_t code = ParseReplyCode(text);
  return code == success ? 0 : static_cast<int16_t>(code);
}

class SmtpRandomPauses : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SmtpRandomPauses, NeverShiftAStatus) {
  std::mt19937 random(GetParam());
  const auto pick = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  constexpr int kShortMs = 30;
  constexpr int kLongMs = 900;  // ends a reply by the quiet rule

  Session s;
  std::string everything;  // every byte the server sends
  // Sends `reply` in up to three pieces; returns the statuses a command may give it: the one
  // of the whole reply, or the quiet rule's own, of a part that a long pause ends.
  const auto script_reply = [&](const std::string& reply, int32_t success, bool may_end_early) {
    std::vector<int16_t> allowed = {StatusOf(reply, success)};
    std::vector<size_t> cuts;
    for (uint32_t n = pick(3); n > 0; --n) cuts.push_back(1 + pick(reply.size() - 1));
    std::sort(cuts.begin(), cuts.end());
    size_t from = 0;
    for (const size_t cut : cuts) {
      const bool long_pause = may_end_early && pick(5) < 2;
      s.server.Send(reply.substr(from, cut - from)).Pause(long_pause ? kLongMs : kShortMs);
      if (long_pause) allowed.push_back(StatusOf(reply.substr(0, cut), success));
      from = cut;
    }
    s.server.Send(reply.substr(from));
    everything += reply;
    return allowed;
  };

  script_reply(kGreeting, 0, true);
  std::vector<std::vector<int16_t>> allowed;
  for (const Exchange& e : kSession) {
    s.server.Expect(e.sent);
    if (pick(4) == 0) s.server.Pause(static_cast<int>(pick(300)));  // a slow start
    const bool negative = pick(3) == 0;
    const bool data = e.method == &Ctrl::DATA;
    // A go-ahead that ended early would leave the message unsent, and QUIT closes the
    // connection at once: neither is cut by a long pause.
    allowed.push_back(script_reply(negative ? e.negative : e.positive, e.success,
                                   !data && e.method != &Ctrl::QUIT));
    if (data && !negative) {
      // DATA's status is then the answer to the message.
      ExpectMessageLines(s.server);
      const bool refused = pick(3) == 0;
      allowed.back() = script_reply(refused ? "552 full\r\n" : "250 queued\r\n", 250, true);
    }
  }
  ASSERT_TRUE(s.Connect());
  size_t i = 0;
  for (const Exchange& e : kSession) {
    SCOPED_TRACE(e.sent);
    const int16_t status = (s.t.ctrl.*e.method)();
    EXPECT_NE(std::find(allowed[i].begin(), allowed[i].end(), status), allowed[i].end())
        << "status " << status << ", the reply's own " << allowed[i][0];
    ++i;
  }
  EXPECT_EQ(s.t.log->Received(), everything);
  s.ExpectScriptDone();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SmtpRandomPauses, ::testing::Range(1u, 9u));

}  // namespace
}  // namespace qvmail
