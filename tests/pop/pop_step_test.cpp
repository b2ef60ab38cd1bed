// CQVPOPCtrl with FastReply against a scripted server that answers late: a reply that stopped
// before its end is still owed, and its rest, like anything the server sends unasked, never
// becomes the next command's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pop/pop_ctrl.h"
#include "pop/pop_text.h"
#include "tests/pop/pop_test_util.h"
#include "tests/support/script_server.h"

namespace qvmail {
namespace test {
namespace {

using Ctrl = CQVPOPCtrl;
using Log = std::vector<std::string>;

constexpr int32_t kRecvMs = 3000;  // also how long a command waits for what is owed
constexpr int kLatePauseMs = 700;  // longer than the quiet period

// A control on its own scripted server.
class StepSession {
 public:
  explicit StepSession(bool fast_reply = true) {
    ctrl().SetHostName("");
    ctrl().SetHostAddress("127.0.0.1");
    ctrl().SetMailPort(server.mail_port());
    ctrl().SetRecvTimeout(kRecvMs);
    ctrl().SetFastReply(fast_reply);
  }
  ~StepSession() { ctrl().CleanupConnection(); }
  Ctrl& ctrl() { return c.ctrl; }
  Journal& journal() { return *c.journal; }
  bool Connect() {
    if (!server.listening()) return false;
    server.Start();
    return ctrl().ConnectToPOPServer() != 0;
  }
  void ExpectScriptDone() {
    EXPECT_TRUE(server.WaitDone(10000));
    EXPECT_EQ(server.errors(), Log{});
  }

  ScriptServer server;
  JournaledControl c;
};

// "+OK", a pause, then the rest of the STAT line: the quiet rule ends STAT at "+OK", and every
// later command still reads its own reply, with FastReply as without.
TEST(PopStep, LateRestOfAStatReplyShiftsNoLaterStatus) {
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "FastReply" : "quiet rule");
    StepSession s(fast);
    s.server.Send("+OK ready\r\n").Expect("STAT\r\n").Send("+OK").Pause(kLatePauseMs);
    // The pause keeps the rest and DELE's answer apart, as TCP may.
    s.server.Send(" 2 320\r\n").Pause(100).Expect("DELE 1\r\n").Send("-ERR no such message\r\n");
    s.server.Expect("RSET\r\n").Send("+OK\r\n").Expect("NOOP\r\n").Send("+OK\r\n");
    s.server.Expect("QUIT\r\n").Send("+OK bye\r\n");
    ASSERT_TRUE(s.Connect());
    EXPECT_EQ(s.ctrl().STAT(), 0);
    s.ctrl().SetMessageNumber("1");
    EXPECT_EQ(s.ctrl().DELE(), 226);
    EXPECT_EQ(s.ctrl().RSET(), 0);
    EXPECT_EQ(s.ctrl().NOOP(), 0);
    s.journal().Clear();
    EXPECT_EQ(s.ctrl().QUIT(), 0);
    EXPECT_EQ(s.journal().packets, Log{"+OK bye\r\n"}) << "QUIT returned before its own reply";
    s.ExpectScriptDone();
  }
}

// A late rest after every kind of command: it is announced before the next command goes out
// and taken as no command's reply, so DELE then RSET get their own statuses.
struct LateReply {
  const char* name;
  std::function<void(Ctrl&)> set;
  int16_t (Ctrl::*method)();  // null: the greeting
  std::string sent;
  std::string first;  // the reply up to the pause: the quiet rule's own status is the same
  std::string rest;
  int16_t status;
  int32_t recv_ms = kRecvMs;  // RETR only ends early when a whole pass brings nothing
  int pause_ms = kLatePauseMs;
};

void PrintTo(const LateReply& r, std::ostream* os) { *os << r.name; }

class PopLateReply : public ::testing::TestWithParam<LateReply> {};

TEST_P(PopLateReply, RestIsReadBeforeTheNextCommandAndTakenByNone) {
  const LateReply& r = GetParam();
  StepSession s;
  if (r.method != nullptr) s.server.Send("+OK ready\r\n").Expect(r.sent);
  s.server.Send(r.first).Pause(r.pause_ms).Send(r.rest);
  s.server.Expect("DELE 9\r\n").Send("-ERR busy\r\n").Expect("RSET\r\n").Send("+OK\r\n");
  s.ctrl().SetRecvTimeout(r.recv_ms);
  ASSERT_TRUE(s.Connect());
  if (r.method != nullptr) {
    r.set(s.ctrl());
    EXPECT_EQ((s.ctrl().*r.method)(), r.status);
  }
  s.ctrl().SetRecvTimeout(kRecvMs);
  s.ctrl().SetMessageNumber("9");
  s.journal().Clear();
  EXPECT_EQ(s.ctrl().DELE(), 226);
  EXPECT_EQ(s.journal().log, (Log{"PacketReceived", "PacketSent", "PacketReceived"}));
  EXPECT_EQ(s.journal().packets, (Log{r.rest, "-ERR busy\r\n"}));
  EXPECT_EQ(s.ctrl().RSET(), 0);
  s.ExpectScriptDone();
}

const LateReply kLateReplies[] = {
    {"Greeting", nullptr, nullptr, "", "+OK", " ready\r\n", 0},
    {"User", [](Ctrl& c) { c.SetUserName("alice"); }, &Ctrl::USER, "USER alice\r\n", "+OK",
     " hello\r\n", 0},
    {"Pass", [](Ctrl& c) { c.SetPassword("pw"); }, &Ctrl::PASS, "PASS pw\r\n", "-ERR",
     " [AUTH] failed\r\n", 224},
    {"Stat", [](Ctrl&) {}, &Ctrl::STAT, "STAT\r\n", "+OK 2", " 320\r\n", 0},
    {"ListOne", [](Ctrl& c) { c.SetMessageNumber("2"); }, &Ctrl::LIST, "LIST 2\r\n", "+OK 2",
     " 200\r\n", 0},
    {"ListAll", [](Ctrl& c) { c.SetMessageNumber(""); }, &Ctrl::LIST, "LIST \r\n",
     "+OK\r\n1 120\r\n", "2 200\r\n.\r\n", 0},
    {"ListRefused", [](Ctrl& c) { c.SetMessageNumber(""); }, &Ctrl::LIST, "LIST \r\n", "-ERR",
     " locked\r\n", 222},
    // Its passes end before the terminating line: a message cut short, 227.
    {"Retr", [](Ctrl& c) { c.SetMessageNumber("1"); }, &Ctrl::RETR, "RETR 1\r\n",
     "+OK\r\nSubject: Hi\r\n\r\nline1\r\n", "line2\r\n.\r\n", 227, 300, 1300},
    {"Dele", [](Ctrl& c) { c.SetMessageNumber("1"); }, &Ctrl::DELE, "DELE 1\r\n", "+OK",
     " marked\r\n", 0},
    {"Rset", [](Ctrl&) {}, &Ctrl::RSET, "RSET\r\n", "-ERR", " not now\r\n", 228},
    {"Noop", [](Ctrl&) {}, &Ctrl::NOOP, "NOOP\r\n", "+OK", "\r\n", 0},
};

INSTANTIATE_TEST_SUITE_P(AfterEveryCommand, PopLateReply, ::testing::ValuesIn(kLateReplies),
                         [](const ::testing::TestParamInfo<LateReply>& info) {
                           return std::string(info.param.name);
                         });

// Bytes the server sends unasked, between two commands, are announced and belong to no reply.
TEST(PopStep, UnaskedBytesAreNoCommandsReply) {
  StepSession s;
  s.server.Send("+OK ready\r\n").Expect("NOOP\r\n").Send("+OK\r\n").Pause(100);
  s.server.Send("-ERR unasked\r\n").Expect("RSET\r\n").Send("+OK\r\n");
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.ctrl().NOOP(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  s.journal().Clear();
  EXPECT_EQ(s.ctrl().RSET(), 0);
  EXPECT_EQ(s.journal().packets, (Log{"-ERR unasked\r\n", "+OK\r\n"}));
  s.ExpectScriptDone();
}

// A reply that never reaches its end costs the next command one wait of its time-out, no more,
// and no command after it is out of step.
TEST(PopStep, ReplyThatNeverEndsIsGivenUpAfterOneDeadline) {
  StepSession s;
  s.server.Send("+OK ready\r\n").Expect("STAT\r\n").Send("+OK 2 320");
  s.server.Expect("DELE 1\r\n").Send("-ERR no\r\n").Expect("RSET\r\n").Send("+OK\r\n");
  s.ctrl().SetRecvTimeout(600);
  ASSERT_TRUE(s.Connect());
  EXPECT_EQ(s.ctrl().STAT(), 0);
  s.ctrl().SetMessageNumber("1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.ctrl().DELE(), 226);
  EXPECT_LT(ElapsedMs(start), 600 + 500 + 1500);
  EXPECT_EQ(s.ctrl().RSET(), 0);
  s.ExpectScriptDone();
}

// --- Random pauses never shift a status ---

struct Exchange {
  int32_t code;  // kPopUSER, ...
  std::function<void(Ctrl&)> set;
  int16_t (Ctrl::*method)();
  std::string sent;
  std::string positive;
  std::string negative;  // empty: the reply is always the positive one
};

const Exchange kSession[] = {
    {kPopUSER, [](Ctrl& c) { c.SetUserName("alice"); }, &Ctrl::USER, "USER alice\r\n",
     "+OK hello\r\n", "-ERR who?\r\n"},
    {kPopPASS, [](Ctrl& c) { c.SetPassword("pw"); }, &Ctrl::PASS, "PASS pw\r\n",
     "+OK logged in\r\n", "-ERR [AUTH] no\r\n"},
    {kPopSTAT, [](Ctrl&) {}, &Ctrl::STAT, "STAT\r\n", "+OK 2 320\r\n", "-ERR busy\r\n"},
    {kPopLIST, [](Ctrl& c) { c.SetMessageNumber("1"); }, &Ctrl::LIST, "LIST 1\r\n", "+OK 1 120\r\n",
     "-ERR no such message\r\n"},
    {kPopLIST, [](Ctrl& c) { c.SetMessageNumber(""); }, &Ctrl::LIST, "LIST \r\n",
     "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n", "-ERR locked\r\n"},
    {kPopRETR, [](Ctrl& c) { c.SetMessageNumber("2"); }, &Ctrl::RETR, "RETR 2\r\n",
     "+OK 200 octets\r\nSubject: s\r\n\r\nline\r\n..dot\r\n.\r\n", "-ERR gone\r\n"},
    {kPopDELE, [](Ctrl& c) { c.SetMessageNumber("1"); }, &Ctrl::DELE, "DELE 1\r\n",
     "+OK marked\r\n", "-ERR already\r\n"},
    {kPopRSET, [](Ctrl&) {}, &Ctrl::RSET, "RSET\r\n", "+OK\r\n", "-ERR no\r\n"},
    {kPopNOOP, [](Ctrl&) {}, &Ctrl::NOOP, "NOOP\r\n", "+OK\r\n", ""},
    {kPopDELE, [](Ctrl& c) { c.SetMessageNumber("2"); }, &Ctrl::DELE, "DELE 2\r\n",
     "+OK marked\r\n", "-ERR already\r\n"},
    {kPopQUIT, [](Ctrl&) {}, &Ctrl::QUIT, "QUIT\r\n", "+OK bye\r\n", ""},
};

// The status that a command gives a reply of `text` alone.
int16_t StatusOf(int32_t code, const std::string& text) {
  return IsPositiveReply(text) ? 0 : POPErrorCode(code);
}

// One reply cut into pieces, each followed by a pause.
struct Piece {
  std::string bytes;
  int pause_ms;
};

class PopRandomPauses : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PopRandomPauses, NeverShiftAStatus) {
  std::mt19937 random(GetParam());
  const auto pick = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  constexpr int kShortMs = 30;
  constexpr int kLongMs = 900;  // ends a reply by the quiet rule

  StepSession s;
  std::string everything;  // every byte the server sends
  // Sends `reply` in up to three pieces; returns the statuses a command may give it: the one
  // of the whole reply, or the quiet rule's own, of a part that a long pause ends.
  const auto script_reply = [&](const std::string& reply, int32_t code, bool may_end_early) {
    std::vector<int16_t> allowed = {StatusOf(code, reply)};
    std::vector<size_t> cuts;
    for (uint32_t n = pick(3); n > 0; --n) cuts.push_back(1 + pick(reply.size() - 1));
    std::sort(cuts.begin(), cuts.end());
    size_t from = 0;
    for (const size_t cut : cuts) {
      const bool long_pause = may_end_early && pick(5) < 2;
      s.server.Send(reply.substr(from, cut - from)).Pause(long_pause ? kLongMs : kShortMs);
      if (long_pause) allowed.push_back(StatusOf(code, reply.substr(0, cut)));
      from = cut;
    }
    s.server.Send(reply.substr(from));
    everything += reply;
    return allowed;
  };

  script_reply("+OK ready\r\n", kPopNOOP, true);
  std::vector<std::vector<int16_t>> allowed;
  for (const Exchange& e : kSession) {
    s.server.Expect(e.sent);
    if (pick(4) == 0) s.server.Pause(static_cast<int>(pick(300)));  // a slow start
    const bool negative = !e.negative.empty() && pick(2) == 0;
    // QUIT closes the connection at once: a rest after it would not be announced.
    allowed.push_back(script_reply(negative ? e.negative : e.positive, e.code, e.code != kPopQUIT));
  }
  ASSERT_TRUE(s.Connect());
  for (size_t i = 0; i < sizeof kSession / sizeof kSession[0]; ++i) {
    const Exchange& e = kSession[i];
    SCOPED_TRACE(e.sent);
    e.set(s.ctrl());
    const int16_t status = (s.ctrl().*e.method)();
    EXPECT_NE(std::find(allowed[i].begin(), allowed[i].end(), status), allowed[i].end())
        << "status " << status << ", the reply's own " << allowed[i][0];
  }
  EXPECT_EQ(s.journal().Packets(), everything);
  s.ExpectScriptDone();
}

INSTANTIATE_TEST_SUITE_P(Seeds, PopRandomPauses, ::testing::Range(1u, 9u));

}  // namespace
}  // namespace test
}  // namespace qvmail
