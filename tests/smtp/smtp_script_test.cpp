// The SMTP control against a scripted loopback server, for what a real server cannot be made to
// do: replies cut at every byte or paused, bare line feeds, unusual codes, silence, floods and a
// server that stops reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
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
using test::SendRecordingLayer;
using test::TestControl;
using Strings = std::vector<std::string>;

constexpr char kGreeting[] = "220 script ESMTP\r\n";
constexpr int kLoose = 15000;  // only to catch a hang

// The composed text of `ctrl`'s message with the date it used.
std::string ComposedText(const CQVSMTPCtrl& ctrl) {
  MessageFields f;
  f.recipient = ctrl.GetRecipient();
  f.cc = ctrl.GetCC();
  f.sender = ctrl.GetSender();
  f.date = ctrl.date_text();
  f.subject = ctrl.GetMessageSubject();
  f.x_mailer = ctrl.GetXMailer();
  f.body = ctrl.GetMessageBody();
  return ComposeMessage(f);
}

// Reads the lines of a composed message with a one-line body, through the terminating line.
void ExpectMessageLines(ScriptServer& server) {
  for (int i = 0; i < 8; ++i) server.ExpectLine();  // 5 header lines, empty, body, "."
}

struct Pieces {
  size_t length;              // composed characters
  int packet_sent;            // PacketSent events of DATA
  std::vector<size_t> sends;  // sizes of the send calls after the DATA line
};

// Names the case in test listings.
void PrintTo(const Pieces& c, std::ostream* os) { *os << c.length; }

class DataPieces : public testing::TestWithParam<Pieces> {};

TEST_P(DataPieces, CutAt500WithoutAddedLineEnd) {
  const Pieces& want = GetParam();
  ScriptServer server;
  server.Send(kGreeting).Expect("DATA\r\n").Send("354 go ahead\r\n");
  ExpectMessageLines(server);
  server.Send("250 OK queued\r\n").Start();

  SendRecordingLayer layer;
  TestControl t(server.mail_port(), layer);
  t.ctrl.SetRecipient("r@x");
  t.ctrl.SetSender("s@x");
  t.ctrl.SetMessageSubject("S");
  t.ctrl.SetXMailer("X");
  MessageFields probe;  // the same header with a date of the same (fixed) length
  probe.recipient = "r@x", probe.sender = "s@x", probe.subject = "S", probe.x_mailer = "X";
  probe.date = "Fri, 18 Dec 1998 14:03:09 -0500";
  t.ctrl.SetMessageBody(std::string(want.length - ComposeMessage(probe).size(), 'b'));

  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  const size_t calls_before = layer.calls().size();
  t.log->events.clear();
  EXPECT_EQ(t.ctrl.DATA(), 0);
  ASSERT_TRUE(server.WaitDone(kLoose));
  EXPECT_EQ(server.errors(), Strings{});

  const std::string text = ComposedText(t.ctrl);
  ASSERT_EQ(text.size(), want.length);
  EXPECT_EQ(server.received(), "DATA\r\n" + text + ".\r\n");  // exactly as composed
  EXPECT_EQ(t.log->Count("PacketSent"), want.packet_sent);
  std::vector<size_t> sends;
  const auto calls = layer.calls();
  for (size_t i = calls_before + 1; i < calls.size(); ++i) sends.push_back(calls[i].bytes.size());
  EXPECT_EQ(sends, want.sends);
  t.ctrl.CleanupConnection();
}

INSTANTIATE_TEST_SUITE_P(ComposedLengths, DataPieces,
                         testing::Values(Pieces{499, 1, {499, 3}},         // one send, no event
                                         Pieces{500, 2, {500, 3}},         // one full piece
                                         Pieces{501, 3, {500, 1, 3}},      // a short last piece
                                         Pieces{1000, 3, {500, 500, 3}}),  // two full pieces
                         [](const testing::TestParamInfo<Pieces>& info) {
                           return "Length" + std::to_string(info.param.length);
                         });

// DATA reads a long body in place while its pieces go out: a handler of PacketSent that
// replaces the message's properties (or resets them) changes neither the bytes of the
// message going out nor leaves them unreadable (the sanitizers' run sees every byte read).
TEST(ScriptedData, AHandlerReplacingTheMessageWhilePiecesGoOutChangesNothingSent) {
  std::string body;
  for (int i = 0; body.size() < 50000; ++i) body += i % 5 == 0 ? ".dot\n" : "a line\r\n";
  for (const bool source : {false, true}) {
    SCOPED_TRACE(source ? "MessageSource" : "MessageBody");
    class Replacer : public EventSink {
     public:
      explicit Replacer(CQVSMTPCtrl& ctrl) : ctrl_(ctrl) {}
      void OnEvent(int32_t dispid, const std::vector<Value>&) override {
        if (dispid != 3 || ++sent_ % 20 != 0) return;
        ctrl_.SetMessageBody(std::string(20000 + sent_, 'n'));
        ctrl_.SetMessageSource(std::string(30000 + sent_, 'm'));
        ctrl_.OnResetState();  // the defaults (empty) replace both
        ctrl_.SetRecvTimeout(1000);
      }

     private:
      CQVSMTPCtrl& ctrl_;
      int sent_ = 0;
    };
    // Again when a second passed between the composition expected and DATA's own.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ScriptServer server;
      server.Send(kGreeting).Expect("DATA\r\n").Send("354 go ahead\r\n");
      std::string expected;
      SendRecordingLayer layer;
      TestControl t(server.mail_port(), layer);
      t.ctrl.SetRecipient("r@x");
      t.ctrl.SetSender("s@x");
      if (source) {
        t.ctrl.SetMessageSource(body);
        ToDataText(body, &expected);
      } else {
        t.ctrl.SetMessageBody(body);
        t.ctrl.SetDataPieceSize(700);
      }
      if (!source) expected = t.ctrl.ComposeMessage();
      const std::string date = t.ctrl.date_text();
      server.Expect(expected + ".\r\n").Send("250 OK queued\r\n").Start();
      ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
      t.ctrl.AdviseEvents(std::make_shared<Replacer>(t.ctrl));
      const int16_t status = t.ctrl.DATA();
      ASSERT_TRUE(server.WaitDone(kLoose));
      t.ctrl.CleanupConnection();
      if (!source && date != t.ctrl.date_text()) continue;
      EXPECT_EQ(status, 0);
      EXPECT_EQ(server.errors(), Strings{});
      break;
    }
  }
}

TEST(ScriptedExpn, ReplyCutAtEveryByte) {
  const std::string kReply = "250-<a@x>\r\n250 <b c@x>\r\n";
  struct Outcome {
    int16_t status = 99;
    Strings items;
    std::string received;
    Strings errors;
  };
  std::vector<Outcome> outcomes(kReply.size());
  // Each cut costs two quiet periods; the cuts run side by side, each on its own connection.
  std::vector<std::thread> threads;
  for (size_t cut = 1; cut < kReply.size(); ++cut) {
    threads.emplace_back([&, cut] {
      ScriptServer server;
      server.Send(kGreeting).Expect("EXPN team\r\n").Send(kReply.substr(0, cut)).Pause(40);
      server.Send(kReply.substr(cut)).Start();
      TestControl t(server.mail_port());
      auto box = std::make_shared<RecordingListBox>();
      t.ctrl.SetListBoxName(box);
      t.ctrl.SetMailList("team");
      Outcome& out = outcomes[cut];
      if (t.ctrl.ConnectToSMTPServer() != 0) out.status = t.ctrl.EXPN();
      out.items = box->items;
      out.received = t.log->Received();
      server.WaitDone(kLoose);
      out.errors = server.errors();
      t.ctrl.CleanupConnection();
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t cut = 1; cut < kReply.size(); ++cut) {
    EXPECT_EQ(outcomes[cut].status, 0) << cut;
    EXPECT_EQ(outcomes[cut].items, (Strings{"<a@x>", "<b c@x>"})) << cut;
    EXPECT_EQ(outcomes[cut].received, kGreeting + kReply) << cut;
    EXPECT_EQ(outcomes[cut].errors, Strings{}) << cut;
  }
}

// The entries reach the list box as their lines arrive, so a list of any length is taken; a
// line of 1,000,000 characters or more, or a refusal after some entries, leaves the list box
// as empty as the command found it.
TEST(ScriptedExpn, ListsOfAnyLengthAreTakenAndFailuresLeaveTheBoxEmpty) {
  std::string big;  // 100,000 members, 3.2 MB
  for (int i = 0; i < 100000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "250-Member %06d <member%06d@example.org>\r\n", i, i);
    big += line;
  }
  big += "250 last@example.org\r\n";
  ASSERT_GT(big.size(), 3200000u);
  const std::string long_line = "250-" + std::string(1000000, 'x') + "\r\n250 last@x\r\n";
  struct Case {
    const char* name;
    std::string reply;
    int16_t status;
    size_t items;  // in the list box afterwards
  } cases[] = {
      {"3.2 MB list", big, 0, 100001},
      {"a line of a million characters", long_line, -1, 0},
      {"refused after some entries", "250-<a@x>\r\n250-<b@x>\r\n550 no more\r\n", 550, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server;
    server.Send(kGreeting).Expect("EXPN team\r\n").Send(c.reply).Start();
    TestControl t(server.mail_port(), PlatformSocketLayer(), 5000);
    auto box = std::make_shared<RecordingListBox>();
    t.ctrl.SetListBoxName(box);
    t.ctrl.SetMailList("team");
    ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
    EXPECT_EQ(t.ctrl.EXPN(), c.status);
    ASSERT_EQ(box->items.size(), c.items);
    EXPECT_EQ(t.log->Count("ListBoxPopulated"), c.status == 0 ? 1 : 0);
    if (c.items > 0) {
      EXPECT_EQ(box->items.front(), "Member 000000 <member000000@example.org>");
      EXPECT_EQ(box->items[99999], "Member 099999 <member099999@example.org>");
      EXPECT_EQ(box->items.back(), "last@example.org");
    }
    ASSERT_TRUE(server.WaitDone(kLoose));
    t.ctrl.CleanupConnection();
  }
}

TEST(ScriptedExpn, PausesInsideAndAfterLines) {
  // A pause in the middle of a line: EXPN waits again and takes every member.
  {
    ScriptServer server;
    server.Send(kGreeting).Expect("EXPN team\r\n").Send("250-<a@x>\r\n250-<b").Pause(800);
    server.Send("@x>\r\n250 <c@x>\r\n").Start();
    TestControl t(server.mail_port());
    auto box = std::make_shared<RecordingListBox>();
    t.ctrl.SetListBoxName(box);
    t.ctrl.SetMailList("team");
    ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
    EXPECT_EQ(t.ctrl.EXPN(), 0);
    EXPECT_EQ(box->items, (Strings{"<a@x>", "<b@x>", "<c@x>"}));
    EXPECT_EQ(t.log->Count("ListBoxPopulated"), 1);
    t.ctrl.CleanupConnection();
  }
  // A pause right after a complete continuation line ends the reply there; the rest comes
  // with the next command's reply, whose last line decides (the quiet rule: with FastReply
  // that reply would end at "250 <b@x>").
  {
    ScriptServer server;
    server.Send(kGreeting).Expect("EXPN team\r\n").Send("250-<a@x>\r\n").Pause(800);
    server.Send("250 <b@x>\r\n").Expect("NOOP\r\n").Send("502 not now\r\n").Start();
    TestControl t(server.mail_port());
    t.ctrl.SetFastReply(false);
    auto box = std::make_shared<RecordingListBox>();
    t.ctrl.SetListBoxName(box);
    t.ctrl.SetMailList("team");
    ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
    EXPECT_EQ(t.ctrl.EXPN(), 0);
    EXPECT_EQ(box->items, Strings{"<a@x>"});
    t.log->events.clear();
    EXPECT_EQ(t.ctrl.NOOP(), 502);
    EXPECT_EQ(t.log->Received(), "250 <b@x>\r\n502 not now\r\n");
    t.ctrl.CleanupConnection();
  }
}

TEST(ScriptedReplies, LateReplyIsCollectedByTheNextCommand) {
  ScriptServer server;
  server.Send(kGreeting).Expect("HELO client.test\r\n").Pause(1200).Send("250 late\r\n");
  server.Expect("NOOP\r\n").Send("550 no\r\n").Start();
  TestControl t(server.mail_port(), PlatformSocketLayer(), 400);
  t.ctrl.SetFastReply(false);  // the quiet rule joins the two replies; FastReply ends at the first
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  EXPECT_EQ(t.ctrl.HELO(), -1);  // nothing within 400 ms
  t.ctrl.SetRecvTimeout(3000);
  EXPECT_EQ(t.ctrl.NOOP(), 550);  // "250 late" and "550 no": the last line decides
  ASSERT_TRUE(server.WaitDone(kLoose));
  EXPECT_EQ(server.errors(), Strings{});
  t.ctrl.CleanupConnection();
}

TEST(ScriptedReplies, BareLineFeedsEndLines) {
  ScriptServer server;
  server.Send("220 lf only\n").Expect("HELO client.test\r\n").Send("250 hello\n");
  server.Expect("EXPN team\r\n").Send("250-<a@x>\n250 <b@x>\n").Start();
  TestControl t(server.mail_port());
  auto box = std::make_shared<RecordingListBox>();
  t.ctrl.SetListBoxName(box);
  t.ctrl.SetMailList("team");
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  EXPECT_EQ(t.ctrl.HELO(), 0);
  EXPECT_EQ(t.ctrl.EXPN(), 0);
  EXPECT_EQ(box->items, (Strings{"<a@x>", "<b@x>"}));
  t.ctrl.CleanupConnection();
}

TEST(ScriptedReplies, Rcpt251IsReturnedAndEndsTheLists) {
  ScriptServer server;
  server.Send(kGreeting).Expect("RCPT TO: <a@x>\r\n");
  server.Send("251 User not local; will forward\r\n").Start();
  SendRecordingLayer layer;
  TestControl t(server.mail_port(), layer);
  t.ctrl.SetRecipient("a@x, b@x");
  t.ctrl.SetCC("c@x");
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  EXPECT_EQ(t.ctrl.RCPT(), 251);
  EXPECT_EQ(layer.Sent(), "RCPT TO: <a@x>\r\n");  // neither b@x nor the CC list
  t.ctrl.CleanupConnection();
}

TEST(ScriptedReplies, GreetingIsNotJudged) {
  ScriptServer server;
  server.Send("554 no service here\r\n").ExpectLine();
  server.Send("501 go away\r\n").Expect("QUIT\r\n").Send("221 bye\r\n").Start();
  TestControl t(server.mail_port());
  t.ctrl.SetSMTPServerConnectionWAV("hello.wav");
  t.ctrl.SetSocketClosedWAV("closed.wav");
  EXPECT_EQ(t.ctrl.SendMail(), 501);
  ASSERT_TRUE(server.WaitDone(kLoose));
  EXPECT_EQ(server.errors(), Strings{});
  // With FastReply, SendMail greets with EHLO to learn of PIPELINING.
  EXPECT_EQ(server.lines(),
            Strings{test::FastReplyRun() ? "EHLO client.test" : "HELO client.test"});
  EXPECT_EQ(t.sounds.calls(),
            (std::vector<std::pair<std::string, uint32_t>>{{"hello.wav", kEventSoundFlags},
                                                           {"closed.wav", kEventSoundFlags}}));
}

// A server that lets its answer to QUIT go only once the client has closed its side (as exim
// does on a plain connection, after 200 ms otherwise): the control ends its sending side with
// QUIT, so the answer comes before the receive time-out.
TEST(ScriptedReplies, QuitEndsTheSendingSide) {
  ScriptServer server;
  server.Send(kGreeting).Expect("QUIT\r\n").DrainUntilClose().Send("221 bye\r\n").Start();
  TestControl t(server.mail_port(), PlatformSocketLayer(), 2000);
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  EXPECT_EQ(t.ctrl.QUIT(), 0);
  EXPECT_EQ(t.log->Count("SocketClosed"), 1);
  ASSERT_TRUE(server.WaitDone(kLoose));
  EXPECT_EQ(server.errors(), Strings{});
}

TEST(ScriptedReplies, UnansweredQuitAfterAnAcceptedMessage) {
  ScriptServer server;
  server.Send(kGreeting);
  server.ExpectLine().Send("250 hello\r\n").ExpectLine().Send("250 sender ok\r\n");
  server.ExpectLine().Send("250 rcpt ok\r\n").Expect("DATA\r\n").Send("354 go\r\n");
  ExpectMessageLines(server);
  server.Send("250 accepted\r\n").Expect("QUIT\r\n").Stall();
  server.Start();
  TestControl t(server.mail_port(), PlatformSocketLayer(), 300);
  t.ctrl.SetRecipient("r@x");
  t.ctrl.SetMessageBody("hi");
  EXPECT_EQ(t.ctrl.SendMail(), 0);  // the message was taken; QUIT's silence does not undo it
  EXPECT_EQ(t.log->Count("SocketClosed"), 1);
  t.ctrl.CleanupConnection();  // the socket is gone already
  EXPECT_EQ(t.log->Count("SocketClosed"), 1);
  EXPECT_EQ(
      server.lines(),
      (Strings{test::FastReplyRun() ? "EHLO client.test" : "HELO client.test", "MAIL FROM: <>",
               "RCPT TO: <r@x>", "To: r@x", "From: ", "Date: " + t.ctrl.date_text(),
               "Subject: ", "X-Mailer: " + std::string(kDefaultXMailer), "", "hi", "."}));
  server.Stop();
}

TEST(ScriptedReplies, FloodedReplyIsCappedAndTheNextCommandIsClean) {
  constexpr size_t kFlood = 1500000;
  ScriptServer server;
  server.Send(kGreeting).Expect("HELO client.test\r\n").Send("250-");
  server.Flood(kFlood, 16384, 'x').Send("\r\n250 end of flood\r\n");
  server.Expect("NOOP\r\n").Send("250 OK\r\n").Start();
  TestControl t(server.mail_port());
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  t.log->events.clear();
  // The last line fell beyond the cap, so the reply kept has no code.
  EXPECT_EQ(t.ctrl.HELO(), -1);
  EXPECT_EQ(t.log->Received().size(), kFlood + 4 + 20);  // every chunk was still announced
  EXPECT_EQ(t.ctrl.NOOP(), 0);
  t.ctrl.CleanupConnection();
}

TEST(ScriptedData, NoFurtherPieceAfterAFailedSend) {
  ScriptServer server;
  server.Send(kGreeting).Expect("DATA\r\n").Send("354 go\r\n").StopReading().Stall();
  server.Start();
  SendRecordingLayer layer;
  TestControl t(server.mail_port(), layer, 300);
  t.ctrl.SetSendTimeout(300);
  std::string body;
  for (int i = 0; i < 100000; ++i) body += std::string(98, 'y') + "\r\n";  // 10 MB
  t.ctrl.SetMessageBody(body);
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  t.log->events.clear();
  EXPECT_EQ(t.ctrl.DATA(), -1);  // no final reply can come

  const auto calls = layer.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_LT(calls.back().result, 0);  // the failed send was the last one: no terminating line
  int failures = 0;
  for (const auto& c : calls) failures += c.result < 0 ? 1 : 0;
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(t.log->Count("WSAError:60"), 1);  // the send time-out
  // A PacketSent for every piece tried, the failed one included, and none for a terminator.
  const int pieces_tried = t.log->Count("PacketSent");
  EXPECT_GT(pieces_tried, 0);
  EXPECT_LT(pieces_tried, static_cast<int>(body.size() / 500));
  server.Stop();
  t.ctrl.CleanupConnection();
}

TEST(ScriptedConnection, RefusedConnectionSendsNothing) {
  ScriptServer server;  // bound but never listening: the connection is refused
  TestControl t(server.mail_port());
  t.ctrl.SetSMTPServerConnectionWAV("hello.wav");
  auto box = std::make_shared<RecordingListBox>();
  t.ctrl.SetListBoxName(box);
  EXPECT_EQ(t.ctrl.SendMail(), -1);
  EXPECT_EQ(t.ctrl.ExpandMailList(), -1);
  EXPECT_EQ(t.log->events, (Strings{"WSAError:61", "WSAError:61"}));
  EXPECT_EQ(box->calls, Strings{});
  EXPECT_EQ(t.sounds.calls().size(), 0u);
}

// With FastReply each reply ends with its last line, even though the server sends the answer
// to the next command (a NOOP) well inside the quiet period: the quiet rule would take that
// answer into the same reply.
TEST(ScriptedFastReply, EachReplyEndsWithItsLastLine) {
  using Ctrl = CQVSMTPCtrl;
  const struct {
    const char* what;
    int16_t (Ctrl::*method)();
    std::string sent;
    std::string reply;
    int16_t status;
  } kCases[] = {
      {"HELO", &Ctrl::HELO, "HELO client.test\r\n", "250 mail.test Hello\r\n", 0},
      {"MAIL", &Ctrl::MAIL, "MAIL FROM: <s@x>\r\n", "250 OK\r\n", 0},
      {"RCPT refused", &Ctrl::RCPT, "RCPT TO: <r@x>\r\n", "550 Unrouteable address\r\n", 550},
      {"VRFY, bare code", &Ctrl::VRFY, "VRFY r@x\r\n", "250\r\n", 0},
      {"NOOP, bare line feed", &Ctrl::NOOP, "NOOP\r\n", "250 OK\n", 0},
      {"RSET", &Ctrl::RSET, "RSET\r\n", "250 Reset OK\r\n", 0},
      {"EXPN", &Ctrl::EXPN, "EXPN team\r\n",
       "250-<alice@test.example>\r\n250-<bob@test.example>\r\n250 <carol@test.example>\r\n", 0},
      {"EXPN ending with a bare code", &Ctrl::EXPN, "EXPN team\r\n", "250-<a@x>\r\n250\r\n", 0},
  };
  const std::string kEarly = "250 early\r\n";
  ScriptServer server;
  // A multi-line greeting in two chunks.
  server.Send("220-script\r\n220 E").Pause(100).Send("SMTP\r\n").Pause(250).Send(kEarly);
  server.Expect("NOOP\r\n");
  for (const auto& k : kCases) {
    const size_t cut = k.reply.size() / 2;
    server.Expect(k.sent).Send(k.reply.substr(0, cut)).Pause(100).Send(k.reply.substr(cut));
    server.Pause(250).Send(kEarly).Expect("NOOP\r\n");
  }
  // DATA: the go-ahead, then the answer to the text.
  server.Expect("DATA\r\n").Send("354 go").Pause(100).Send(" ahead\r\n").Pause(250);
  ExpectMessageLines(server);
  server.Send("250 OK").Pause(100).Send(" queued\r\n").Pause(250).Send(kEarly);
  server.Expect("NOOP\r\n").Start();

  TestControl t(server.mail_port());
  t.ctrl.SetFastReply(true);
  t.ctrl.SetSender("s@x");
  t.ctrl.SetRecipient("r@x");
  t.ctrl.SetMailList("team");
  t.ctrl.SetMessageSubject("S");
  t.ctrl.SetMessageBody("b");
  auto box = std::make_shared<RecordingListBox>();
  t.ctrl.SetListBoxName(box);
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  EXPECT_EQ(t.log->Received(), "220-script\r\n220 ESMTP\r\n");
  const auto noop_gets_the_early_answer = [&] {
    t.log->events.clear();
    EXPECT_EQ(t.ctrl.NOOP(), 0);
    EXPECT_EQ(t.log->Received(), kEarly);
  };
  noop_gets_the_early_answer();
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    t.log->events.clear();
    EXPECT_EQ((t.ctrl.*k.method)(), k.status);
    EXPECT_EQ(t.log->Received(), k.reply);
    noop_gets_the_early_answer();
  }
  EXPECT_EQ(box->items, (Strings{"<a@x>"}));
  t.log->events.clear();
  EXPECT_EQ(t.ctrl.DATA(), 0);
  EXPECT_EQ(t.log->Received(), "354 go ahead\r\n250 OK queued\r\n");
  noop_gets_the_early_answer();
  EXPECT_TRUE(server.WaitDone(kLoose));
  EXPECT_EQ(server.errors(), Strings{});
}

// --- Service extensions after EHLO ---

constexpr char kEnvelope[] = "MAIL FROM: <s@x>\r\nRCPT TO: <a@x>\r\nRCPT TO: <b@x>\r\n";

// A control for SendMail from s@x to a@x and b@x with FastReply, against `server`.
struct ExtensionSession {
  explicit ExtensionSession(ScriptServer& server) : t(server.mail_port(), layer, 3000) {
    t.ctrl.SetFastReply(true);
    t.ctrl.SetSender("s@x");
    t.ctrl.SetRecipient("a@x, b@x");
    t.ctrl.SetMessageBody("hi");
  }
  // The events from the first of MAIL's on (after the greeting and EHLO).
  Strings EnvelopeEvents() const {
    return Strings(t.log->events.begin() + std::min<size_t>(3, t.log->events.size()),
                   t.log->events.end());
  }
  SendRecordingLayer layer;
  TestControl t;
};

TEST(ScriptedExtensions, PipelinedRepliesInEveryChunkingGiveTheUnpipelinedEvents) {
  const std::string replies = "250 sender ok\r\n250 first ok\r\n250-second\r\n250 ok\r\n";
  std::vector<std::vector<std::string>> chunkings = {
      {replies}, {"250 sender ok\r\n", "250 first ok\r\n", "250-second\r\n250 ok\r\n"}};
  for (size_t cut = 1; cut < replies.size(); ++cut) {
    chunkings.push_back({replies.substr(0, cut), replies.substr(cut)});
  }
  for (const auto& chunks : chunkings) {
    SCOPED_TRACE(chunks[0]);
    ScriptServer server;
    server.Send(kGreeting)
        .Expect("EHLO client.test\r\n")
        .Send("250-script\r\n250-PIPELINING\r\n250 8BITMIME\r\n")
        .Expect(kEnvelope);
    for (const std::string& chunk : chunks) server.Send(chunk).Pause(20);
    server.Expect("DATA\r\n").Send("354 go\r\n");
    ExpectMessageLines(server);
    server.Send("250 queued\r\n").Expect("QUIT\r\n").Send("221 bye\r\n").Start();
    ExtensionSession s(server);
    ASSERT_EQ(s.t.ctrl.SendMail(), 0);
    ASSERT_TRUE(server.WaitDone(kLoose));
    EXPECT_EQ(server.errors(), Strings{});
    // One write for the envelope; the events as if one command went at a time.
    bool one_write = false;
    for (const auto& call : s.layer.calls()) one_write = one_write || call.bytes == kEnvelope;
    EXPECT_TRUE(one_write);
    const Strings events = s.EnvelopeEvents();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(Strings(events.begin(), events.begin() + 6),
              (Strings{"PacketSent", "PacketReceived:250 sender ok\r\n", "PacketSent",
                       "PacketReceived:250 first ok\r\n", "PacketSent",
                       "PacketReceived:250-second\r\n250 ok\r\n"}));
  }
}

TEST(ScriptedExtensions, PipelinedRefusalStopsLikeOneAtATimeAndSendsNoData) {
  ScriptServer server;
  server.Send(kGreeting)
      .Expect("EHLO client.test\r\n")
      .Send("250-script\r\n250 PIPELINING\r\n")
      .Expect(kEnvelope)
      .Send("250 ok\r\n550 no such user\r\n250 ok\r\n")
      .Expect("QUIT\r\n")
      .Send("221 bye\r\n")
      .Start();
  ExtensionSession s(server);
  EXPECT_EQ(s.t.ctrl.SendMail(), 550);
  ASSERT_TRUE(server.WaitDone(kLoose));
  EXPECT_EQ(server.errors(), Strings{});
  const Strings events = s.EnvelopeEvents();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(Strings(events.begin(), events.begin() + 5),
            (Strings{"PacketSent", "PacketReceived:250 ok\r\n", "PacketSent",
                     "PacketReceived:550 no such user\r\n", "PacketSent"}));  // then QUIT's
  EXPECT_EQ(s.layer.Sent().find("DATA"), std::string::npos);
}

TEST(ScriptedExtensions, WithoutPipeliningOneCommandAtATime) {
  ScriptServer server;
  server.Send(kGreeting)
      .Expect("EHLO client.test\r\n")
      .Send("250-script\r\n250 8BITMIME\r\n")
      .Expect("MAIL FROM: <s@x>\r\n")
      .Send("250 ok\r\n")
      .Expect("RCPT TO: <a@x>\r\n")
      .Send("550 no\r\n")
      .Expect("QUIT\r\n")
      .Send("221 bye\r\n")
      .Start();
  ExtensionSession s(server);
  EXPECT_EQ(s.t.ctrl.SendMail(), 550);
  ASSERT_TRUE(server.WaitDone(kLoose));
  EXPECT_EQ(server.errors(), Strings{});
}

TEST(ScriptedExtensions, RefusalsBeforeAnythingIsSent) {
  const struct {
    const char* why;
    const char* extensions;
    const char* recipient;
    size_t body;
    int16_t status;
  } kCases[] = {
      {"larger than SIZE", "250-script\r\n250 SIZE 1000\r\n", "a@x", 2000, 552},
      {"a UTF-8 address without SMTPUTF8", "250-script\r\n250 PIPELINING\r\n", "j\xC3\xB6rg@x", 10,
       553},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ScriptServer server;
    server.Send(kGreeting)
        .Expect("EHLO client.test\r\n")
        .Send(c.extensions)
        .Expect("QUIT\r\n")
        .Send("221 bye\r\n")
        .Start();
    ExtensionSession s(server);
    s.t.ctrl.SetRecipient(c.recipient);
    s.t.ctrl.SetMessageBody(std::string(c.body, 'b'));
    EXPECT_EQ(s.t.ctrl.SendMail(), c.status);
    ASSERT_TRUE(server.WaitDone(kLoose));
    EXPECT_EQ(server.errors(), Strings{});
  }
}

TEST(ScriptedExtensions, MailCarriesSizeBodyAndSmtputf8AndTheTextGoesEightBit) {
  ScriptServer server;
  server.Send(kGreeting)
      .Expect("EHLO client.test\r\n")
      .Send("250-script\r\n250-SIZE\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n")
      .ExpectLine()
      .Send("250 ok\r\n")
      .Expect("RCPT TO: <j\xC3\xB6rg@x>\r\n")
      .Send("250 ok\r\n")
      .Expect("DATA\r\n")
      .Send("354 go\r\n");
  for (int i = 0; i < 12; ++i) server.ExpectLine();  // the MIME message through its "."
  server.Send("250 queued\r\n").Expect("QUIT\r\n").Send("221 bye\r\n").Start();
  ExtensionSession s(server);
  s.t.ctrl.SetFastReply(false);  // EHLO for the message's sake alone
  s.t.ctrl.SetRecipient("j\xC3\xB6rg@x");
  s.t.ctrl.SetMessageBody("caf\xC3\xA9");
  EXPECT_EQ(s.t.ctrl.SendMail(), 0);
  ASSERT_TRUE(server.WaitDone(kLoose));
  EXPECT_EQ(server.errors(), Strings{});
  const Strings lines = server.lines();
  ASSERT_EQ(lines.size(), 13u);
  const std::string mail = lines[0];
  EXPECT_EQ(mail.substr(0, 22), "MAIL FROM: <s@x> SIZE=");
  EXPECT_EQ(mail.substr(mail.size() - 23), " BODY=8BITMIME SMTPUTF8");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Transfer-Encoding: 8bit"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "caf\xC3\xA9"), lines.end());
}

// A body source over a string, handing out at most `chunk` bytes a read; from its pass
// `failing_pass` on (1 the first), it fails after `good_bytes`.
class StringSource : public ByteSource {
 public:
  StringSource(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  bool Rewind() override {
    ++passes_;
    at_ = 0;
    return true;
  }
  int64_t Read(char* buffer, size_t size) override {
    const size_t end =
        passes_ >= failing_pass_ ? std::min(good_bytes_, text_.size()) : text_.size();
    if (at_ == end) return at_ == text_.size() ? 0 : -1;
    const size_t n = std::min({size, chunk_, end - at_});
    std::copy_n(text_.data() + at_, n, buffer);
    at_ += n;
    return static_cast<int64_t>(n);
  }
  void FailFrom(int pass, size_t good_bytes) {
    failing_pass_ = pass;
    good_bytes_ = good_bytes;
  }

 private:
  std::string text_;
  size_t chunk_, at_ = 0, good_bytes_ = 0;
  int passes_ = 0, failing_pass_ = 1 << 30;
};

// After EHLO the message is measured before MAIL and still streamed by DATA: SIZE is the
// length of the text that follows DATA, and that text goes in pieces of DataPieceSize, each one
// send, for the classic text read in place, a MIME text and MessageSource alike, and for a body
// read from a source (ASCII: streamed, cut into odd blocks; 8-bit: read whole into MIME).
TEST(ScriptedExtensions, SizeIsTheStreamedTextWhichStillGoesInPieces) {
  std::string body;
  for (int i = 0; body.size() < 3000; ++i) body += i % 4 == 0 ? ".dot\n" : "a line\r\n";
  enum Kind { kClassic, kMime, kSource, kBodySource, kMimeBodySource };
  for (const Kind kind : {kClassic, kMime, kSource, kBodySource, kMimeBodySource}) {
    SCOPED_TRACE(kind);
    ScriptServer server;
    server.Send(kGreeting)
        .Expect("EHLO client.test\r\n")
        .Send("250-script\r\n250-PIPELINING\r\n250 SIZE 100000\r\n")
        .ExpectLine()
        .Expect("RCPT TO: <a@x>\r\nRCPT TO: <b@x>\r\n")
        .Send("250 ok\r\n250 ok\r\n250 ok\r\n")
        .Expect("DATA\r\n")
        .Send("354 go\r\n");
    ExtensionSession s(server);
    s.t.ctrl.SetDataPieceSize(100);
    if (kind == kSource) s.t.ctrl.SetMessageSource("Subject: raw\r\n\r\n" + body);
    s.t.ctrl.SetMessageBody(kind == kMime ? body + "caf\xC3\xA9" : body);
    StringSource source(kind == kMimeBodySource ? body + "caf\xC3\xA9" : body, 7);
    if (kind == kBodySource || kind == kMimeBodySource) {
      s.t.ctrl.SetMessageBody("");
      s.t.ctrl.set_body_source(&source);
    }
    // The same number of lines as the text DATA will send (its date and boundary aside).
    const std::string probe = s.t.ctrl.ComposeMessage();
    const size_t lines = static_cast<size_t>(std::count(probe.begin(), probe.end(), '\n')) + 1;
    for (size_t i = 0; i < lines; ++i) server.ExpectLine();
    server.Send("250 queued\r\n").Expect("QUIT\r\n").Send("221 bye\r\n").Start();
    ASSERT_EQ(s.t.ctrl.SendMail(), 0);
    ASSERT_TRUE(server.WaitDone(kLoose));
    ASSERT_EQ(server.errors(), Strings{});

    const std::string received = server.received();
    const size_t begin = received.find("DATA\r\n") + 6, end = received.rfind(".\r\nQUIT\r\n");
    ASSERT_LT(begin, end);
    const std::string text = received.substr(begin, end - begin);
    if (kind == kSource) {
      std::string expected;
      ToDataText(s.t.ctrl.GetMessageSource(), &expected);
      EXPECT_EQ(text, expected);
    }
    if (kind == kBodySource) {
      MessageFields f;
      f.recipient = "a@x, b@x";
      f.sender = "s@x";
      f.date = s.t.ctrl.date_text();
      f.x_mailer = s.t.ctrl.GetXMailer();
      f.body = body;
      EXPECT_EQ(text, ComposeMessage(f));
      EXPECT_EQ(s.t.ctrl.GetMessageBody(), "") << "streamed, not read whole";
    }
    if (kind == kMimeBodySource) {
      EXPECT_NE(text.find("caf=C3=A9"), std::string::npos) << text.substr(0, 400);
    }
    const std::string mail = server.lines()[0];
    EXPECT_EQ(mail, "MAIL FROM: <s@x> SIZE=" + std::to_string(text.size()));
    std::vector<size_t> sends;
    const auto calls = s.layer.calls();
    size_t i = 0;
    while (i < calls.size() && calls[i].bytes != "DATA\r\n") ++i;
    for (++i; i < calls.size() && calls[i].bytes != ".\r\n"; ++i) {
      sends.push_back(calls[i].bytes.size());
    }
    ASSERT_EQ(sends.size(), (text.size() + 99) / 100);
    for (size_t k = 0; k + 1 < sends.size(); ++k) EXPECT_EQ(sends[k], 100u) << k;
    // PacketSent: EHLO, the three of the envelope, each piece, the final line and QUIT.
    EXPECT_EQ(s.t.log->Count("PacketSent"), static_cast<int>(sends.size() + 6));
  }
}

// A body source that fails while DATA writes: the text stops without its terminating line, the
// connection closes (no QUIT: the server is still reading the message) and SendMail fails, so
// the server never takes a shortened message in.
TEST(ScriptedExtensions, ABodySourceFailingInDataCutsTheMessageOffUnterminated) {
  std::string body;
  while (body.size() < 300000) body += "a line of the body\r\n";
  ScriptServer server;
  server.Send(kGreeting)
      .Expect("EHLO client.test\r\n")
      .Send("250-script\r\n250 PIPELINING\r\n")
      .Expect("MAIL FROM: <s@x>\r\nRCPT TO: <a@x>\r\nRCPT TO: <b@x>\r\n")
      .Send("250 ok\r\n250 ok\r\n250 ok\r\n")
      .Expect("DATA\r\n")
      .Send("354 go\r\n")
      .DrainUntilClose()
      .Start();
  ExtensionSession s(server);
  s.t.ctrl.SetDataPieceSize(65536);
  StringSource source(body, 100000);
  source.FailFrom(2, 200000);  // the first pass (the check) reads it all
  s.t.ctrl.set_body_source(&source);
  EXPECT_EQ(s.t.ctrl.SendMail(), -1);
  ASSERT_TRUE(server.WaitDone(kLoose));
  const std::string received = server.received();
  const size_t data = received.find("DATA\r\n");
  ASSERT_NE(data, std::string::npos);
  const std::string text = received.substr(data + 6);
  EXPECT_GT(text.size(), 0u);
  EXPECT_LT(text.size(), body.size());
  EXPECT_EQ(text.find("\r\n.\r\n"), std::string::npos);
  EXPECT_EQ(text.find("QUIT"), std::string::npos);
}

}  // namespace
}  // namespace qvmail
