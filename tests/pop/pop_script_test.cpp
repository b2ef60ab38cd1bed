// CQVPOPCtrl against the scripted loopback server: the exact bytes of every command, status
// codes, event order and sounds, and RETR's chunking, terminator, capture and size cap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pop/pop_ctrl.h"
#include "tests/framework/temp_dir.h"
#include "tests/pop/pop_test_util.h"
#include "tests/support/script_server.h"

namespace qvmail {
namespace test {
namespace {

using Log = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// A generous bound that only a missed end of message (one more pass of a 4 s receive
// time-out) exceeds.
constexpr int32_t kLongRecvTimeoutMs = 4000;
// Has to stay below kLongRecvTimeoutMs and above the pauses the scripts make: a pause of 800 or
// 900 ms fits under 3500, while one more wait of 4000 ms does not.
constexpr int64_t kEndsAtOnceBoundMs = 3500;

// Holds one scripted server and one journaled control for a test. The body first queues the
// script, then calls Connect(), which starts the server, then runs commands, and ends with
// ExpectScriptDone(), so that a step the control never reached also fails the test.
class PopScript : public ::testing::Test {
 protected:
  // Reads the port before the server is started, so the setters here can run while the test has
  // not yet queued its script.
  PopScript() {
    ctrl().SetHostName("");
    ctrl().SetHostAddress("127.0.0.1");
    ctrl().SetMailPort(server.mail_port());
  }
  // The path is empty unless the test asked for a capture file, so tests without one have nothing
  // to remove.
  ~PopScript() override {
    if (!capture_path_.empty()) unlink(capture_path_.c_str());
  }

  CQVPOPCtrl& ctrl() { return c.ctrl; }
  Journal& journal() { return *c.journal; }

  // Starts the script (whose first step is the greeting) and connects.
  void Connect() {
    // A failing ASSERT leaves just this helper, not the calling test: the body then goes on with
    // an unconnected control and reports further failures after the first one.
    ASSERT_TRUE(server.listening());
    server.Start();
    ASSERT_NE(ctrl().ConnectToPOPServer(), 0);
    // Drops what the greeting logged, so that a test's expected log begins with the events of its
    // first command.
    journal().Clear();
  }
  // Waits up to 5 s for the server to finish its script. The front() call is evaluated only when
  // the check fails, which means the list is not empty.
  void ExpectScriptDone() {
    EXPECT_TRUE(server.WaitDone(5000));
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
  }
  // Creates the file on the first call and hands back the same path afterwards, so a test can give
  // it to the control and later read from it. The file exists, empty, before the control opens it.
  const std::string& CapturePath() {
    if (capture_path_.empty()) {
      // mkstemp overwrites the X characters in place, so this has to be a writable array and not a
      // pointer to a literal.
      char name[] = "/tmp/qvmail-pop-capture-XXXXXX";
      int fd = mkstemp(name);
      if (fd >= 0) close(fd);
      capture_path_ = name;
    }
    return capture_path_;
  }

  // The server is declared before the control: it exists when the constructor asks for its port,
  // and it is destroyed after the control, which may still hold a connection to it.
  ScriptServer server;
  JournaledControl c;

 private:
  // Empty means that no capture file was created; both CapturePath() and the destructor go by
  // this.
  std::string capture_path_;
};

// Runs one table twice, first to write the server's script and then to drive the control, so row n
// of the script answers call n. The rows share a connection and the control's properties, which is
// why QUIT, which closes the socket, has to be the last row.
TEST_F(PopScript, EveryCommandSendsOneLineAndFiresItsEvents) {
  using Ctrl = CQVPOPCtrl;
  // The events of a command that has no event of its own: one for the line sent and one for the
  // reply, which arrives here as a single chunk.
  const Log kPlain = {"PacketSent", "PacketReceived"};
  const struct {
    const char* what;
    std::function<void(Ctrl&)> set;
    // A pointer to member lets the loop call a different command for each row; this works because
    // the commands share the signature int16_t().
    int16_t (Ctrl::*method)();
    std::string sent;
    std::string reply;
    Log events;
  } kCases[] = {
      {"USER", [](Ctrl& x) { x.SetUserName("alice"); }, &Ctrl::USER, "USER alice\r\n", "+OK\r\n",
       kPlain},
      {"USER cut at its CR LF", [](Ctrl& x) { x.SetUserName("bob\r\nPASS x"); }, &Ctrl::USER,
       "USER bob\r\n", "+OK\r\n", kPlain},
      {"USER empty", [](Ctrl& x) { x.SetUserName(""); }, &Ctrl::USER, "USER \r\n", "+OK\r\n",
       kPlain},
      {"PASS cut at a bare LF", [](Ctrl& x) { x.SetPassword("pw\nQUIT"); }, &Ctrl::PASS,
       "PASS pw\r\n", "+OK\r\n", kPlain},
      {"PASS starting with CR", [](Ctrl& x) { x.SetPassword("\rpw"); }, &Ctrl::PASS, "PASS \r\n",
       "+OK\r\n", kPlain},
      {"STAT",
       [](Ctrl&) {},
       &Ctrl::STAT,
       "STAT\r\n",
       "+OK 12 34567\r\n",
       {"PacketSent", "PacketReceived", "STATReceived", "sound:stat.wav"}},
      {"LIST with a number", [](Ctrl& x) { x.SetMessageNumber("3"); }, &Ctrl::LIST, "LIST 3\r\n",
       "+OK 3 120\r\n", kPlain},
      {"LIST empty", [](Ctrl& x) { x.SetMessageNumber(""); }, &Ctrl::LIST, "LIST \r\n",
       "+OK\r\n1 120\r\n.\r\n", kPlain},
      {"DELE cut at its CR LF", [](Ctrl& x) { x.SetMessageNumber("4\r\n5"); }, &Ctrl::DELE,
       "DELE 4\r\n", "+OK\r\n", kPlain},
      {"RSET", [](Ctrl&) {}, &Ctrl::RSET, "RSET\r\n", "+OK\r\n", kPlain},
      {"NOOP", [](Ctrl&) {}, &Ctrl::NOOP, "NOOP\r\n", "+OK\r\n", kPlain},
      {"RETR empty number",
       [](Ctrl& x) { x.SetMessageNumber(""); },
       &Ctrl::RETR,
       "RETR \r\n",
       "+OK\r\n.\r\n",
       {"PacketSent", "PacketReceived", "MessageReceived", "sound:message.wav"}},
      {"RETR",
       [](Ctrl& x) { x.SetMessageNumber("1\n"); },
       &Ctrl::RETR,
       "RETR 1\r\n",
       "+OK\r\n.\r\n",
       {"PacketSent", "PacketReceived", "MessageReceived", "sound:message.wav"}},
      {"QUIT",
       [](Ctrl&) {},
       &Ctrl::QUIT,
       "QUIT\r\n",
       "+OK bye\r\n",
       {"PacketSent", "PacketReceived", "SocketClosed", "sound:closed.wav"}},
  };
  server.Send("+OK ready\r\n");
  // The bytes sent are checked on the server's side: a command that differs from k.sent is a
  // script error, which surfaces in ExpectScriptDone().
  for (const auto& k : kCases) server.Expect(k.sent).Send(k.reply);
  Connect();
  for (const auto& k : kCases) {
    // Without this the log would pile up over the rows and the comparison with k.events would fail
    // from the second row on.
    journal().Clear();
    k.set(ctrl());
    EXPECT_EQ((ctrl().*k.method)(), 0) << k.what;
    EXPECT_EQ(journal().log, k.events) << k.what;
    EXPECT_EQ(journal().Packets(), k.reply) << k.what;
  }
  // The 12 comes from the STAT row's "+OK 12 34567". The commands after it, QUIT included, leave
  // the count as it was.
  EXPECT_EQ(ctrl().GetTotalMessages(), 12);
  ExpectScriptDone();
}

// Gives each command a refusal and checks its own status number. The "+ok" rows show that the
// success test is case-sensitive, and the NOOP row that its result is 0 even for -ERR. No property
// is set, so USER, PASS, LIST, DELE and RETR send an empty argument after the space.
TEST_F(PopScript, NegativeOrLowerCaseRepliesGiveEachCommandsStatus) {
  using Ctrl = CQVPOPCtrl;
  const struct {
    int16_t (Ctrl::*method)();
    const char* sent;
    const char* reply;
    int16_t status;
  } kCases[] = {
      {&Ctrl::USER, "USER \r\n", "-ERR\r\n", 223},
      {&Ctrl::USER, "USER \r\n", "+ok lower case\r\n", 223},
      {&Ctrl::PASS, "PASS \r\n", "-ERR\r\n", 224},
      {&Ctrl::STAT, "STAT\r\n", "-ERR\r\n", 221},
      {&Ctrl::STAT, "STAT\r\n", "+ok 3 3\r\n", 221},
      {&Ctrl::LIST, "LIST \r\n", "-ERR\r\n", 222},
      {&Ctrl::DELE, "DELE \r\n", "-ERR\r\n", 226},
      {&Ctrl::RSET, "RSET\r\n", "-ERR\r\n", 228},
      {&Ctrl::NOOP, "NOOP\r\n", "-ERR\r\n", 0},
      {&Ctrl::RETR, "RETR \r\n", "-ERR\r\n", 227},
      {&Ctrl::QUIT, "QUIT\r\n", "-ERR\r\n", 225},
  };
  server.Send("+OK\r\n");
  for (const auto& k : kCases) server.Expect(k.sent).Send(k.reply);
  Connect();
  for (const auto& k : kCases) {
    journal().Clear();
    // Streams the command and the reply into the message, since several rows share a method and
    // the status alone would not tell which one failed.
    EXPECT_EQ((ctrl().*k.method)(), k.status) << k.sent << k.reply;
  }
  // QUIT closes the socket whatever the reply; the failed STATs left the count alone.
  EXPECT_EQ(journal().log,
            (Log{"PacketSent", "PacketReceived", "SocketClosed", "sound:closed.wav"}));
  EXPECT_EQ(ctrl().GetTotalMessages(), 0);
  ExpectScriptDone();
}

// Three commands in a row get no answer. Each gives up after its own wait and returns what a
// refusal would give, and the connection stays usable for the next command.
TEST_F(PopScript, NoReplyWithinRecvTimeoutGivesTheStatusSoon) {
  server.Send("+OK\r\n").Expect("USER \r\n").Expect("NOOP\r\n").Expect("LIST \r\n").Stall();
  Connect();
  auto start = Clock::now();
  EXPECT_EQ(ctrl().USER(), 223);
  EXPECT_EQ(ctrl().NOOP(), 0);
  EXPECT_EQ(ctrl().LIST(), 222);
  int64_t elapsed = ElapsedMs(start);
  // Each of the three waits should last the full 300 ms, 900 in all; the 50 ms taken off allow for
  // timer rounding. A shorter time would mean that a command returned without waiting.
  EXPECT_GE(elapsed, 3 * 300 - 50);
  EXPECT_LT(elapsed, 10000) << "RecvTimeout (300 ms) replaces the 20 s / 120 s defaults";
  // PacketSent fires when the line goes out, before the wait, so it is logged three times although
  // no PacketReceived follows.
  EXPECT_EQ(journal().log, (Log{"PacketSent", "PacketSent", "PacketSent"}));
}

// Takes the count through three replies: one cut in two after the number, one refused, and one
// with no space after the number.
TEST_F(PopScript, StatParsesTheCountAcrossChunksAndKeepsItOnFailure) {
  server.Send("+OK\r\n")
      .Expect("STAT\r\n")
      .Send("+OK 70000 ")
      .Pause(100)
      .Send("1\r\n")
      .Expect("STAT\r\n")
      .Send("-ERR locked\r\n")
      .Expect("STAT\r\n")
      .Send("+OK 5\r\n");
  Connect();
  EXPECT_EQ(ctrl().STAT(), 0);
  // The count is kept in 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(ctrl().GetTotalMessages(), 4464);
  // Two chunks give two PacketReceived events but a single STATReceived, because the reply is
  // parsed once, when it is complete.
  EXPECT_EQ(journal().log, (Log{"PacketSent", "PacketReceived", "PacketReceived", "STATReceived",
                                "sound:stat.wav"}));
  EXPECT_EQ(journal().packets, (Log{"+OK 70000 ", "1\r\n"}));
  journal().Clear();
  EXPECT_EQ(ctrl().STAT(), 221);
  EXPECT_EQ(ctrl().GetTotalMessages(), 4464);
  EXPECT_EQ(journal().log, (Log{"PacketSent", "PacketReceived"}));
  EXPECT_EQ(ctrl().STAT(), 0);
  // "+OK 5\r\n" is still a success with status 0, yet the number is taken only up to a following
  // space. The count therefore becomes 0 here instead of staying at 4464 as it did after -ERR.
  EXPECT_EQ(ctrl().GetTotalMessages(), 0) << "no space after the count";
  ExpectScriptDone();
}

// The first QUIT releases the socket and fires SocketClosed. The second has nothing to send on, so
// it gives an error and status 225, and does not announce the closing again.
TEST_F(PopScript, QuitTwiceClosesOnceThenReportsNoSocket) {
  server.Send("+OK\r\n").Expect("QUIT\r\n").Send("+OK bye\r\n");
  Connect();
  EXPECT_EQ(ctrl().QUIT(), 0);
  EXPECT_EQ(journal().log,
            (Log{"PacketSent", "PacketReceived", "SocketClosed", "sound:closed.wav"}));
  journal().Clear();
  EXPECT_EQ(ctrl().QUIT(), 225);
  // PacketSent is logged even though the send failed: the event marks the attempt, and the error
  // comes before it.
  EXPECT_EQ(journal().log, (Log{"WSAError(38)", "PacketSent"}));
  journal().Clear();
  // With the socket already gone this must be silent; a log entry here would mean that the closing
  // is announced twice.
  ctrl().CleanupConnection();
  EXPECT_TRUE(journal().log.empty());
  ExpectScriptDone();
}

// NOOP's result cannot show a broken connection, as it is 0 in any case; the WSAError event is the
// sign of it.
TEST_F(PopScript, ServerResetThenNoopReportsTheResetAndStillReturnsZero) {
  server.Send("+OK\r\n").Reset();
  Connect();
  // The reset must have been issued before the command is sent, otherwise NOOP might still go out
  // without an error and the log would differ.
  ASSERT_TRUE(server.WaitDone(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the RST arrive
  EXPECT_EQ(ctrl().NOOP(), 0);
  EXPECT_EQ(journal().log, (Log{"WSAError(54)", "PacketSent"}));
  EXPECT_EQ(ctrl().NOOP(), 0);  // the broken socket again: an error, no crash
  ctrl().CleanupConnection();
  // Looks at the last entry alone, which leaves open what the second NOOP logged before it.
  EXPECT_EQ(journal().log.back(), "sound:closed.wav");
}

// Connecting and being greeted are separate results: ConnectToPOPServer returns nonzero in all
// four rows, while greeting_status() is 0 after "+OK" and 220 after a refusal, a lower-case reply
// or silence.
TEST(PopConnect, OnlyAPlusOkGreetingPlaysTheConnectionSound) {
  const struct {
    const char* greeting;
    bool sound;
  } kCases[] = {
      {"+OK POP3 ready\r\n", true},
      {"-ERR busy\r\n", false},
      {"+ok ready\r\n", false},
      {"", false},  // no greeting before RecvTimeout
  };
  for (const auto& k : kCases) {
    ScriptServer server;
    // The empty row queues no Send at all, so the control waits out its receive time-out and logs
    // nothing.
    if (*k.greeting != '\0') server.Send(k.greeting);
    server.Stall();
    server.Start();
    JournaledControl c;
    c.ctrl.SetHostAddress("127.0.0.1");
    c.ctrl.SetMailPort(server.mail_port());
    EXPECT_NE(c.ctrl.ConnectToPOPServer(), 0) << k.greeting;
    // Builds the expected log from the row: "+OK POP3 ready" gives PacketReceived and the sound,
    // "-ERR busy" gives PacketReceived alone, and the empty greeting gives an empty log.
    Log want;
    if (*k.greeting != '\0') want.push_back("PacketReceived");
    if (k.sound) want.push_back("sound:connect.wav");
    EXPECT_EQ(c.journal->log, want) << k.greeting;
    EXPECT_EQ(c.ctrl.greeting_status(), k.sound ? 0 : 220) << k.greeting;
  }
}

// The destructor has to close the socket without firing events. The control is built by hand in an
// inner scope, so that the journal can still be read after the control is gone.
TEST(PopConnect, DestroyingAConnectedControlClosesSilently) {
  ScriptServer server;
  // DrainUntilClose makes the script finish when the client closes, so WaitDone() below proves
  // that the destructor really let go of the socket.
  server.Send("+OK\r\n").DrainUntilClose();
  server.Start();
  auto journal = std::make_shared<Journal>();
  {
    // The constructor gets a plain pointer to the journal, so the journal must outlive the
    // control; declaring it outside the braces takes care of that.
    CQVPOPCtrl ctrl(PlatformSocketLayer(), journal.get());
    ctrl.AdviseEvents(journal);
    // Gives the closing a sound to play, so a destructor that went through the announced way of
    // closing would leave an entry in the log.
    ctrl.SetSocketClosedWAV("closed.wav");
    ctrl.SetHostAddress("127.0.0.1");
    ctrl.SetMailPort(server.mail_port());
    ctrl.SetRecvTimeout(300);
    ASSERT_NE(ctrl.ConnectToPOPServer(), 0);
    journal->Clear();
  }
  EXPECT_TRUE(journal->log.empty()) << "no SocketClosed, no sound";
  EXPECT_TRUE(server.WaitDone(5000)) << "the socket was closed";
  EXPECT_TRUE(server.errors().empty());
}

TEST(PopConnect, RefusedPortReportsWsaError61AndHoldsNoSocket) {
  uint16_t port = 0;
  {
    ScriptServer probe;  // a port that was free a moment ago and is closed again
    // Copied inside the braces: the probe's destructor frees the port, after which a connect to
    // this number should be refused.
    port = probe.port();
  }
  JournaledControl c;
  c.ctrl.SetHostAddress("127.0.0.1");
  // The property is a signed 16-bit number, so a port above 32767 is stored as a negative value
  // with the same bits: 50000 becomes -15536.
  c.ctrl.SetMailPort(static_cast<int16_t>(port));
  EXPECT_EQ(c.ctrl.ConnectToPOPServer(), 0);
  EXPECT_EQ(c.journal->log, (Log{"WSAError(61)"}));
  c.journal->Clear();
  // A failed connect must leave no socket behind, and the empty log after this call shows it:
  // nothing was there to close.
  c.ctrl.CleanupConnection();
  EXPECT_TRUE(c.journal->log.empty());
}

// A port of 0 asks the control to fill in the default while connecting, and the port it chose can
// be read back afterwards.
TEST(PopConnect, MailPortZeroTakesThePop3ServicePort) {
  JournaledControl c;
  c.ctrl.SetHostAddress("127.0.0.1");
  c.ctrl.SetMailPort(0);
  // Cleared after the setters, as they may mark the control as modified; from here on the connect
  // alone could set the flag.
  c.ctrl.SetModifiedFlag(false);
  c.ctrl.ConnectToPOPServer();
  EXPECT_EQ(c.ctrl.GetMailPort(), 110);
  EXPECT_FALSE(c.ctrl.IsModified()) << "the connect's own write is not a property change";
  // Nothing is expected to listen on 127.0.0.1:110 here.
  EXPECT_EQ(c.journal->log, (Log{"WSAError(61)"}));
}

// --- RETR ---------------------------------------------------------------------------------

const char kSmallReply[] =
    "+OK 60 octets\r\nFrom: Alice <alice@test.example>\r\nSubject: "
    "Hi\r\n\r\nline\r\n..dot\r\n.\r\n";

// Sends one message in three chunks, cut at bytes 30 and 60 without regard to line ends, and
// checks each property that is derived from the joined text.
TEST_F(PopScript, RetrJoinsChunksAndSplitsTheMessage) {
  const std::string reply = kSmallReply;
  server.Send("+OK\r\n")
      .Expect("RETR 7\r\n")
      .Send(reply.substr(0, 30))
      .Pause(100)
      .Send(reply.substr(30, 30))
      .Pause(100)
      .Send(reply.substr(60));
  Connect();
  ctrl().SetMessageNumber("7");
  EXPECT_EQ(ctrl().RETR(), 0);
  EXPECT_EQ(journal().log, (Log{"PacketSent", "PacketReceived", "PacketReceived", "PacketReceived",
                                "MessageReceived", "sound:message.wav"}));
  EXPECT_EQ(journal().Packets(), reply);
  // Holds the last chunk by itself and not the joined reply, unlike GetMessage() below.
  EXPECT_EQ(ctrl().last_packet(), reply.substr(60));
  // The message runs from the CR LF that ends the status line up to, but without, the CR LF before
  // the final dot. Dots are left as sent, so "..dot" keeps both.
  EXPECT_EQ(ctrl().GetMessage(),
            "\r\nFrom: Alice <alice@test.example>\r\nSubject: Hi\r\n\r\nline\r\n..dot");
  // The header starts with the same CR LF as the message and stops before the blank line.
  EXPECT_EQ(ctrl().GetMessageHeader(), "\r\nFrom: Alice <alice@test.example>\r\nSubject: Hi");
  // The body starts at the blank line's CR LF, has the doubled dot taken off ("..dot" becomes
  // ".dot") and keeps the CR LF of its last line, which GetMessage() leaves out.
  EXPECT_EQ(ctrl().GetMessageBody(), "\r\nline\r\n.dot\r\n");
  EXPECT_EQ(ctrl().GetSender(), "Alice <alice@test.example>");
  EXPECT_EQ(ctrl().GetMessageSubject(), "Hi");
  // The message has no date header; a missing header gives an empty string and not an error.
  EXPECT_EQ(ctrl().GetMessageDate(), "");
  EXPECT_FALSE(ctrl().truncated());
  ExpectScriptDone();
}

// Cuts the reply at each place within the terminator and times RETR. If the end test looked at a
// single chunk or pass, a cut would hide the terminator and the call would wait out a further 4 s.
TEST_F(PopScript, RetrEndsAtOnceWhereverTheTerminatorIsSplit) {
  const std::string crlf = "+OK\r\nSubject: s\r\n\r\nbody\r\n.\r\n";
  // With FastReply a bare-LF terminator ends only the reply of a server whose status line
  // ends in a bare LF too; the quiet rule's end test takes it after any status line.
  const std::string lf =
      FastReplyRun() ? "+OK\nSubject: s\n\nbody\n.\n" : "+OK\r\nSubject: s\n\nbody\n.\n";
  struct Split {
    std::string reply;
    size_t cut;
    int pause_ms;  // 100: two chunks of one pass; 800: two passes
  };
  std::vector<Split> splits;
  // "\r\n.\r\n" has five bytes: back = 1 leaves only the final LF for the second chunk, back = 5
  // puts the whole terminator there.
  for (size_t back = 1; back <= 5; ++back) splits.push_back({crlf, crlf.size() - back, 100});
  // The bare-LF terminator "\n.\n" has three bytes, hence three cuts.
  for (size_t back = 1; back <= 3; ++back) splits.push_back({lf, lf.size() - back, 100});
  // Here the first pass ends in "\r\n" and the second consists of ".\r\n", so neither holds the
  // terminator alone: the test must look back over the join.
  splits.push_back({crlf, crlf.size() - 3, 800});
  splits.push_back({lf, lf.size() - 2, 800});

  server.Send("+OK\r\n");
  for (const Split& s : splits) {
    server.Expect("RETR \r\n")
        .Send(s.reply.substr(0, s.cut))
        .Pause(s.pause_ms)
        .Send(s.reply.substr(s.cut));
  }
  Connect();
  ctrl().SetRecvTimeout(kLongRecvTimeoutMs);
  // Runs the splits in the order in which they were scripted; the server answers by position, not
  // by content.
  for (const Split& s : splits) {
    const std::string what = "cut " + std::to_string(s.reply.size() - s.cut) + " bytes before " +
                             "the end, pause " + std::to_string(s.pause_ms) +
                             (s.reply == lf ? " ms, LF" : " ms, CRLF");
    journal().Clear();
    auto start = Clock::now();
    EXPECT_EQ(ctrl().RETR(), 0) << what;
    EXPECT_LT(ElapsedMs(start), kEndsAtOnceBoundMs) << what;
    EXPECT_EQ(journal().Packets(), s.reply) << what;
    // The parsed texts are checked by line ending: the CR LF form gives the full set, and the
    // bare-LF form has weaker results that also depend on the reply mode.
    if (s.reply == crlf) {
      EXPECT_EQ(ctrl().GetMessageSubject(), "s") << what;
      EXPECT_EQ(ctrl().GetMessage(), "\r\nSubject: s\r\n\r\nbody") << what;
      EXPECT_EQ(ctrl().GetMessageBody(), "\r\nbody\r\n") << what;
    } else if (!FastReplyRun()) {
      EXPECT_EQ(ctrl().GetMessageSubject(), "s") << what;
      EXPECT_EQ(ctrl().GetMessage(), "") << what;  // no CR LF terminator to cut at
    }
  }
  ExpectScriptDone();
}

// The extra line arrives in the same Send as the message. The message ends at the first
// terminator, while the capture file records the traffic as received, the trailing line included.
TEST_F(PopScript, RetrStopsAtTheFirstTerminatorAndCapturesWhatFollows) {
  const std::string reply = std::string(kSmallReply) + "+OK trailing\r\n";
  server.Send("+OK\r\n").Expect("RETR \r\n").Send(reply);
  Connect();
  ctrl().SetLocalFileName(CapturePath());
  EXPECT_EQ(ctrl().RETR(), 0);
  EXPECT_EQ(ctrl().GetMessage(),
            "\r\nFrom: Alice <alice@test.example>\r\nSubject: Hi\r\n\r\nline\r\n..dot");
  EXPECT_EQ(ctrl().GetMessageBody(), "\r\nline\r\n.dot\r\n");
  EXPECT_EQ(ReadFileBytes(CapturePath()), reply);
  ExpectScriptDone();
}

// Follows a NUL byte through the three outputs: the file keeps it, whereas the packet text and the
// body drop that one byte and keep "hidden" after it.
TEST_F(PopScript, RetrCaptureHoldsEveryByteIncludingNulAndIsClosedBeforeTheEvent) {
  const std::string part1 = "+OK\r\nSubject: nul\r\n\r\nbo";
  // The length 9 is needed because a string built from the bare literal would stop at the NUL and
  // hold just "dy".
  const std::string part2("dy\0hidden", 9);
  const std::string part3 = "\r\n.\r\n";
  server.Send("+OK\r\n")
      .Expect("RETR \r\n")
      .Send(part1)
      .Pause(100)
      .Send(part2)
      .Pause(100)
      .Send(part3);
  Connect();
  ctrl().SetLocalFileName(CapturePath());
  std::string at_event;
  // Reads the file from inside the event handler: a capture still buffered or unwritten at that
  // moment would come out short.
  journal().on_event = [&](int32_t dispid) {
    if (dispid == CQVPOPCtrl::kEventMessageReceived) at_event = ReadFileBytes(CapturePath());
  };
  EXPECT_EQ(ctrl().RETR(), 0);
  EXPECT_EQ(at_event, part1 + part2 + part3);
  EXPECT_EQ(journal().packets, (Log{part1, "dyhidden", part3}));
  EXPECT_EQ(ctrl().GetMessageBody(), "\r\nbodyhidden\r\n");
  ExpectScriptDone();
}

// A NUL byte in the header leaves only itself out: the header/body break and the first body
// line that followed it in the same chunk stay.
TEST_F(PopScript, RetrNulByteInTheHeaderLosesNothingElse) {
  // 33 counts the NUL too: 5 bytes of status line, 17 of subject line up to "HIDDEN", 4 for the
  // two line ends and 7 for "body1" with its CR LF. The count must change together with the text.
  const std::string part1("+OK\r\nSubject: a\0HIDDEN\r\n\r\nbody1\r\n", 33);
  server.Send("+OK\r\n").Expect("RETR \r\n").Send(part1).Pause(200).Send("body2\r\n.\r\n");
  Connect();
  EXPECT_EQ(ctrl().RETR(), 0);
  EXPECT_EQ(ctrl().GetMessageSubject(), "aHIDDEN");
  EXPECT_EQ(ctrl().GetMessageHeader(), "\r\nSubject: aHIDDEN");
  EXPECT_EQ(ctrl().GetMessageBody(), "\r\nbody1\r\nbody2\r\n");
  ExpectScriptDone();
}

// Lines of `size` (at least 2) bytes in total, each ending in CR LF, none starting with a dot.
std::string Filler(size_t size, char fill) {
  std::string text;
  while (size - text.size() >= 82) text += std::string(78, fill) + "\r\n";
  // The loop takes 80 bytes a turn and stops below 82, so 2 to 81 bytes are left and the
  // subtraction cannot wrap. For a size of 100 there is one full line, then 18 fill characters and
  // CR LF.
  text += std::string(size - text.size() - 2, fill) + "\r\n";
  return text;
}

// The first chunk is 990000 bytes, and the second would bring the total to 1006000, over the cap.
// RETR must still find the terminator in the part it does not keep, return 0 and set truncated().
TEST_F(PopScript, RetrOverTheCapKeepsAPrefixAndEndsWithItsTerminator) {
  const std::string head = "+OK\r\nFrom: big@test.example\r\nSubject: big\r\n\r\n";
  const std::string first = head + Filler(990000 - head.size(), 'a');
  const std::string second = Filler(16000, 'b');
  // Filler ends in CR LF, so adding ".\r\n" completes the terminator; the 3 taken off keep this
  // chunk at 5000 bytes.
  const std::string third = Filler(5000 - 3, 'c') + ".\r\n";
  ASSERT_EQ(first.size() + second.size() + third.size(), 1011000u);
  server.Send("+OK\r\n")
      .Expect("RETR 1\r\n")
      .Send(first)
      .Pause(200)
      .Send(second)
      .Pause(200)
      .Send(third);
  Connect();
  ctrl().SetMessageNumber("1");
  ctrl().SetRecvTimeout(kLongRecvTimeoutMs);
  ctrl().SetLocalFileName(CapturePath());
  auto start = Clock::now();
  EXPECT_EQ(ctrl().RETR(), 0);
  // The 400 ms are the script's two pauses. The sum, 3900, is still below the 4000 ms that one
  // missed terminator would cost.
  EXPECT_LT(ElapsedMs(start), kEndsAtOnceBoundMs + 400);
  EXPECT_TRUE(ctrl().truncated());
  // The kept prefix has no terminator, so there is no complete message or body to give out; the
  // header lies within the prefix and is parsed as usual below.
  EXPECT_EQ(ctrl().GetMessage(), "");
  EXPECT_EQ(ctrl().GetMessageBody(), "");
  EXPECT_EQ(ctrl().GetSender(), "big@test.example");
  EXPECT_EQ(ctrl().GetMessageSubject(), "big");
  EXPECT_EQ(ctrl().GetMessageHeader(), "\r\nFrom: big@test.example\r\nSubject: big");
  EXPECT_EQ(journal().Packets().size(), 1011000u) << "every chunk is announced";
  // Compares inside EXPECT_TRUE, so that a mismatch prints the short text instead of two strings
  // of a megabyte each.
  EXPECT_TRUE(ReadFileBytes(CapturePath()) == first + second + third) << "capture incomplete";
  ExpectScriptDone();
}

// Without an event sink the capture is written in large blocks as the message arrives: the file
// still holds every byte of the traffic, over the cap and across the joins, and a second RETR
// empties it first.
TEST_F(PopScript, RetrCaptureWithoutAnEventSinkHoldsEveryByteAcrossTheJoins) {
  const std::string head = "+OK\r\nFrom: big@test.example\r\nSubject: big\r\n\r\n";
  const std::string first = head + Filler(700000 - head.size(), 'a');
  // With the first part this makes 1300003 bytes, well over the cap, so the file must hold more
  // than the control keeps in memory.
  const std::string second = Filler(600000, 'b') + ".\r\n";
  const std::string small = "+OK\r\nSubject: small\r\n\r\nx\r\n.\r\n";
  server.Send("+OK\r\n")
      .Expect("RETR 1\r\n")
      .Send(first)
      .Pause(100)
      .Send(second)
      .Expect("RETR 2\r\n")
      .Send(small);
  // The journal is passed to the constructor, but AdviseEvents is not called: that is what leaves
  // this control without a sink. The fixture's own control stays unconnected.
  CQVPOPCtrl quiet(PlatformSocketLayer(), c.journal.get());
  quiet.OnResetState();
  quiet.SetHostName("");
  quiet.SetHostAddress("127.0.0.1");
  quiet.SetMailPort(server.mail_port());
  quiet.SetFastReply(FastReplyRun());
  quiet.SetRecvTimeout(kLongRecvTimeoutMs);
  ASSERT_TRUE(server.listening());
  // The fixture's Connect() would connect the other control, so its steps are repeated here for
  // this one.
  server.Start();
  ASSERT_NE(quiet.ConnectToPOPServer(), 0);
  quiet.SetLocalFileName(CapturePath());
  quiet.SetMessageNumber("1");
  EXPECT_EQ(quiet.RETR(), 0);
  EXPECT_TRUE(ReadFileBytes(CapturePath()) == first + second) << "capture incomplete";
  quiet.SetMessageNumber("2");
  EXPECT_EQ(quiet.RETR(), 0);
  // The small reply alone is left, with none of the 1300003 bytes before it, so the file is
  // emptied at the start of each retrieval and not appended to.
  EXPECT_EQ(ReadFileBytes(CapturePath()), small);
  EXPECT_EQ(quiet.GetMessageSubject(), "small");
  ExpectScriptDone();
}

TEST_F(PopScript, RetrLeavesOutEveryPassAfterOneOverTheCap) {
  // Three passes: the second would overflow and is left out; the third would fit again but
  // must not be appended after the hole.
  const std::string head = "+OK\r\nSubject: gap\r\n\r\n";
  const std::string first = head + Filler(990000 - head.size(), 'a');
  const std::string second = Filler(16000, 'b');
  // These 9 bytes would fit after the first 990000. Keeping them would yield a text that looks
  // complete, terminator included, but lacks the 16000 bytes in between.
  const std::string third = "tail\r\n.\r\n";
  server.Send("+OK\r\n")
      .Expect("RETR \r\n")
      .Send(first)
      .Pause(800)
      .Send(second)
      .Pause(800)
      .Send(third);
  Connect();
  // Longer than the 800 ms pauses, so each pause ends a pass but the next pass still receives its
  // data in time.
  ctrl().SetRecvTimeout(1500);
  ctrl().SetLocalFileName(CapturePath());
  EXPECT_EQ(ctrl().RETR(), 0);
  EXPECT_TRUE(ctrl().truncated());
  EXPECT_EQ(ctrl().GetMessage(), "");
  EXPECT_EQ(ctrl().GetMessageBody(), "");
  EXPECT_EQ(ctrl().GetMessageSubject(), "gap");
  // The file has no hole: what is left out of the message is still captured.
  EXPECT_TRUE(ReadFileBytes(CapturePath()) == first + second + third) << "capture incomplete";
  ExpectScriptDone();
}

// A reply whose terminating line never comes is not a message: 227, and the results of the
// message before stay as they were, without MessageReceived.
TEST_F(PopScript, RetrWithoutItsTerminatingLineIs227AndKeepsTheResults) {
  const struct {
    const char* what;
    // Queues how the server ends after the partial reply, closing the connection or going silent;
    // RETR has to give 227 in both cases.
    std::function<void(ScriptServer&)> end;
    const char* reply;
  } kCases[] = {
      {"close mid-message", [](ScriptServer& s) { s.Close(); },
       "+OK\r\nSubject: cut\r\n\r\nhalf a bo"},
      {"stall mid-message", [](ScriptServer& s) { s.Stall(); },
       "+OK\r\nSubject: cut\r\n\r\nhalf a bo"},
      {"close right after the last line", [](ScriptServer& s) { s.Close(); },
       "+OK\r\nSubject: cut\r\n\r\nwhole line\r\n"},
      {"a dot that is no terminator", [](ScriptServer& s) { s.Close(); },
       "+OK\r\nSubject: cut\r\n\r\nx\r\n..\r\n"},
      {"+OK without a line break", [](ScriptServer& s) { s.Close(); }, "+OK"},
  };
  for (const auto& k : kCases) {
    ScriptServer s;
    s.Send("+OK\r\n").Expect("RETR \r\n").Send("+OK\r\nSubject: whole\r\n\r\nbody\r\n.\r\n");
    s.Expect("RETR \r\n").Send(k.reply);
    k.end(s);
    s.Start();
    JournaledControl j;
    j.ctrl.SetHostAddress("127.0.0.1");
    j.ctrl.SetMailPort(s.mail_port());
    ASSERT_NE(j.ctrl.ConnectToPOPServer(), 0);
    ASSERT_EQ(j.ctrl.RETR(), 0) << k.what;
    // Saved before the failing call, to show afterwards that the texts are unchanged rather than
    // emptied.
    const std::string message = j.ctrl.GetMessage();
    const std::string body = j.ctrl.GetMessageBody();
    j.journal->Clear();
    auto start = Clock::now();
    EXPECT_EQ(j.ctrl.RETR(), 227) << k.what;
    EXPECT_LT(ElapsedMs(start), 10000) << k.what;
    EXPECT_EQ(j.ctrl.GetMessage(), message) << k.what;
    EXPECT_EQ(j.ctrl.GetMessageSubject(), "whole") << k.what;
    EXPECT_EQ(j.ctrl.GetMessageBody(), body) << k.what;
    // LastReply is the exception: it shows the incomplete reply, although the message properties
    // still belong to the one before.
    EXPECT_EQ(j.ctrl.GetLastReply(), k.reply) << k.what;
    // Checks for what must be absent instead of comparing the whole log, since the rows differ in
    // how the connection ends and so may log different events.
    for (const std::string& entry : j.journal->log) {
      EXPECT_EQ(entry.find("MessageReceived"), std::string::npos) << k.what;
      EXPECT_NE(entry, "sound:message.wav") << k.what;
    }
  }
}

// LastReply of a retrieval is the reply's whole text as it arrived: from MessageReceived on,
// after ClearMessageProperties, and while the next command is sent; during a reply that comes
// in two passes, the first pass.
TEST_F(PopScript, LastReplyOfARetrievalIsTheWholeReply) {
  const std::string first = "+OK 2 octets\r\nSubject: one\r\n\r\n..dot\r\nbody\r\n.\r\n";
  const std::string second = "+OK\r\nSubject: two\r\n\r\nsecond\r\n.\r\n";
  const std::string top = "+OK\r\nSubject: top\r\n\r\n.\r\n";
  const std::string part = "+OK\r\nSubject: slow\r\n\r\nfirst half\r\n";
  const std::string rest = "second half\r\n.\r\n";
  server.Send("+OK\r\n")
      .Expect("RETR \r\n")
      .Send(first)
      .Expect("RETR \r\n")
      .Send(second)
      .Expect("TOP  0\r\n")
      .Send(top)
      .Expect("RETR \r\n")
      .Send(part)
      .Pause(800)
      .Send(rest);
  Connect();
  ctrl().SetRecvTimeout(kLongRecvTimeoutMs);
  Log seen;  // "Event=LastReply" as the handlers see it
  // Records LastReply at the moment of each event, which the checks after each call cannot show.
  journal().on_event = [&](int32_t dispid) {
    const char* name = dispid == CQVPOPCtrl::kEventMessageReceived  ? "MessageReceived"
                       : dispid == CQVPOPCtrl::kEventPacketSent     ? "PacketSent"
                       : dispid == CQVPOPCtrl::kEventPacketReceived ? "PacketReceived"
                                                                    : nullptr;
    if (name != nullptr) seen.push_back(std::string(name) + "=" + ctrl().GetLastReply());
  };
  ASSERT_EQ(ctrl().RETR(), 0);
  EXPECT_EQ(ctrl().GetLastReply(), first);
  EXPECT_EQ(ctrl().GetMessageBody(), "\r\n.dot\r\nbody\r\n");
  // Empties the message properties but not LastReply, as the next two checks show.
  ctrl().ClearMessageProperties();
  EXPECT_EQ(ctrl().GetMessage(), "");
  EXPECT_EQ(ctrl().GetLastReply(), first);
  ASSERT_EQ(ctrl().RETR(), 0);
  EXPECT_EQ(ctrl().GetLastReply(), second);
  EXPECT_EQ(ctrl().GetMessageSubject(), "two");
  ASSERT_EQ(ctrl().TOP(), 0);
  EXPECT_EQ(ctrl().GetLastReply(), top);
  ASSERT_EQ(ctrl().RETR(), 0);
  EXPECT_EQ(ctrl().GetLastReply(), part + rest);
  ExpectScriptDone();

  // LastReply changes at the end of a pass, after that pass's PacketReceived. The first
  // retrieval's PacketSent and PacketReceived therefore still see the greeting "+OK\r\n", and
  // MessageReceived is the first to see the new reply. TOP fires MessageReceived as well.
  const Log want = {"PacketSent=+OK\r\n", "PacketReceived=+OK\r\n", "MessageReceived=" + first,
                    "PacketSent=" + first, "PacketReceived=" + first, "MessageReceived=" + second,
                    "PacketSent=" + second, "PacketReceived=" + second, "MessageReceived=" + top,
                    "PacketSent=" + top, "PacketReceived=" + top,
                    // The pause ends the first pass of the slow reply.
                    "PacketReceived=" + part, "MessageReceived=" + part + rest};
  EXPECT_EQ(seen, want);
}

TEST_F(PopScript, RetrNegativeReplyKeepsTheLastMessageAndCapturesTheErrLine) {
  server.Send("+OK\r\n")
      .Expect("RETR \r\n")
      .Send(kSmallReply)
      .Expect("RETR \r\n")
      .Send("-ERR no such message\r\n");
  Connect();
  EXPECT_EQ(ctrl().RETR(), 0);
  // Set after the first RETR, so the file can hold nothing but the refusal.
  ctrl().SetLocalFileName(CapturePath());
  journal().Clear();
  EXPECT_EQ(ctrl().RETR(), 227);
  EXPECT_EQ(journal().log, (Log{"PacketSent", "PacketReceived"}));
  // A refused RETR leaves the earlier message's properties alone, so a caller has to go by the 227
  // and not by whether a subject is present.
  EXPECT_EQ(ctrl().GetMessageSubject(), "Hi");
  EXPECT_EQ(ctrl().GetMessageBody(), "\r\nline\r\n.dot\r\n");
  EXPECT_EQ(ReadFileBytes(CapturePath()), "-ERR no such message\r\n");
  ExpectScriptDone();
}

// A capture file that cannot be opened does not fail the retrieval: the message is parsed and
// announced as usual, and the missing folder is not created.
TEST_F(PopScript, RetrWithoutCaptureWhenTheFolderIsMissing) {
  const std::string missing = "/tmp/qvmail-no-such-dir-" + std::to_string(getpid()) + "/cap.txt";
  server.Send("+OK\r\n").Expect("RETR \r\n").Send(kSmallReply);
  Connect();
  ctrl().SetLocalFileName(missing);
  EXPECT_EQ(ctrl().RETR(), 0);
  EXPECT_EQ(ctrl().GetMessageSubject(), "Hi");
  EXPECT_EQ(journal().log.back(), "sound:message.wav");
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
  ExpectScriptDone();
}

// --- FastReply ---

// With FastReply each reply ends where the protocol says, even though the server sends the
// answer to the next command (a NOOP) well inside the quiet period: the quiet rule would take
// that answer into the same reply.
TEST_F(PopScript, FastReplyEndsEachReplyAtItsProtocolEnd) {
  using Ctrl = CQVPOPCtrl;
  // The rows run in order and share the message number: "1" set by the RETR row serves the later
  // RETR and DELE rows. LIST picks its end from the number, a single line if there is one and a
  // dot line if it is empty or blank; a refusal is a single line in both cases.
  const struct {
    const char* what;
    std::function<void(Ctrl&)> set;
    int16_t (Ctrl::*method)();
    std::string sent;
    std::string reply;
    int16_t status;
  } kCases[] = {
      {"USER", [](Ctrl& x) { x.SetUserName("alice"); }, &Ctrl::USER, "USER alice\r\n", "+OK\r\n",
       0},
      {"PASS refused", [](Ctrl& x) { x.SetPassword("pw"); }, &Ctrl::PASS, "PASS pw\r\n",
       "-ERR [AUTH] Authentication failed.\r\n", 224},
      {"STAT", [](Ctrl&) {}, &Ctrl::STAT, "STAT\r\n", "+OK 2 320\r\n", 0},
      {"STAT, bare line feed", [](Ctrl&) {}, &Ctrl::STAT, "STAT\r\n", "+OK 2 320\n", 0},
      {"LIST with a number", [](Ctrl& x) { x.SetMessageNumber("2"); }, &Ctrl::LIST, "LIST 2\r\n",
       "+OK 2 200\r\n", 0},
      {"LIST without one", [](Ctrl& x) { x.SetMessageNumber(""); }, &Ctrl::LIST, "LIST \r\n",
       "+OK 2 messages:\r\n1 120\r\n2 200\r\n.\r\n", 0},
      {"LIST with blanks only", [](Ctrl& x) { x.SetMessageNumber("  "); }, &Ctrl::LIST,
       "LIST   \r\n", "+OK\r\n1 120\r\n.\r\n", 0},
      {"LIST refused", [](Ctrl& x) { x.SetMessageNumber(""); }, &Ctrl::LIST, "LIST \r\n",
       "-ERR not now\r\n", 222},
      {"RETR", [](Ctrl& x) { x.SetMessageNumber("1"); }, &Ctrl::RETR, "RETR 1\r\n",
       "+OK 40 octets\r\nSubject: Hi\r\n\r\nline\r\n..dot\r\n.\r\n", 0},
      {"RETR, bare line feeds", [](Ctrl&) {}, &Ctrl::RETR, "RETR 1\r\n",
       "+OK\nSubject: Lf\n\nline\n.\n", 0},
      {"RETR refused", [](Ctrl&) {}, &Ctrl::RETR, "RETR 1\r\n", "-ERR no such message\r\n", 227},
      {"DELE", [](Ctrl&) {}, &Ctrl::DELE, "DELE 1\r\n", "+OK Marked to be deleted.\r\n", 0},
      {"RSET", [](Ctrl&) {}, &Ctrl::RSET, "RSET\r\n", "+OK\r\n", 0},
  };
  const std::string kEarly = "+OK early\r\n";
  // The greeting too, in two chunks.
  server.Send("+OK rea").Pause(100).Send("dy\r\n").Pause(250).Send(kEarly).Expect("NOOP\r\n");
  for (const auto& k : kCases) {
    // Halving the reply shows that the end is found in the joined text and not in a single chunk.
    const size_t cut = k.reply.size() / 2;
    server.Expect(k.sent).Send(k.reply.substr(0, cut)).Pause(100).Send(k.reply.substr(cut));
    server.Pause(250).Send(kEarly).Expect("NOOP\r\n");
  }
  // Set before connecting, because the greeting's end is put to the same test.
  ctrl().SetFastReply(true);
  Connect();
  EXPECT_EQ(ctrl().NOOP(), 0);
  // Connect() cleared the journal, so if the greeting had taken in the early answer, nothing would
  // be left to see here.
  EXPECT_EQ(journal().Packets(), kEarly) << "greeting";
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    journal().Clear();
    k.set(ctrl());
    EXPECT_EQ((ctrl().*k.method)(), k.status);
    EXPECT_EQ(journal().Packets(), k.reply);
    // Exactly the two halves; a third packet would be the early answer read into this reply.
    EXPECT_EQ(journal().packets.size(), 2u);
    journal().Clear();
    EXPECT_EQ(ctrl().NOOP(), 0);
    EXPECT_EQ(journal().Packets(), kEarly);
  }
  EXPECT_EQ(ctrl().GetTotalMessages(), 2);
  // The bare-LF message ended where it should, but only CR LF text is parsed.
  EXPECT_EQ(ctrl().GetMessageSubject(), "Hi");
  ExpectScriptDone();
}

// After a status line in CR LF a bare-LF "\n.\n" is the message's own text, also at the end
// of a chunk: RETR reads on to "\r\n.\r\n", and QUIT reads its own reply.
TEST_F(PopScript, FastReplyRetrTakesABareLfDotLineAfterACrLfStatusLineAsText) {
  const std::string first = "+OK\r\nSubject: x\r\n\r\nline1\n.\n";
  server.Send("+OK\r\n").Expect("RETR \r\n").Send(first).Pause(200).Send("line2\r\n.\r\n");
  server.Expect("QUIT\r\n").Send("+OK bye\r\n");
  ctrl().SetFastReply(true);
  ctrl().SetRecvTimeout(kLongRecvTimeoutMs);
  Connect();
  EXPECT_EQ(ctrl().RETR(), 0);
  EXPECT_EQ(ctrl().GetMessageBody(), "\r\nline1\n.\nline2\r\n");
  // A 0 here means that QUIT read "+OK bye"; leftover message text would not start with +OK and
  // would give 225.
  EXPECT_EQ(ctrl().QUIT(), 0);
  ExpectScriptDone();
}

// A server that stops in the middle of a message: the pass ends after the quiet period, and
// RETR goes on with another pass until the terminating line.
TEST_F(PopScript, FastReplyRetrWaitsOutAServerThatStallsMidMessage) {
  const std::string first = "+OK\r\nSubject: Slow\r\n\r\nfirst half\r\n";
  const std::string second = "second half\r\n.\r\n";
  // The 900 ms pause outlasts the quiet period but not the 4 s receive time-out, so the second
  // half arrives in a later pass of the same RETR.
  server.Send("+OK\r\n").Expect("RETR \r\n").Send(first).Pause(900).Send(second);
  ctrl().SetFastReply(true);
  ctrl().SetRecvTimeout(kLongRecvTimeoutMs);
  Connect();
  const auto start = Clock::now();
  EXPECT_EQ(ctrl().RETR(), 0);
  EXPECT_LT(ElapsedMs(start), kEndsAtOnceBoundMs);
  EXPECT_EQ(ctrl().GetMessageSubject(), "Slow");
  EXPECT_EQ(ctrl().GetMessageBody(), "\r\nfirst half\r\nsecond half\r\n");
  // Two packets show that the halves arrived apart, so the joined body above was put together
  // across passes.
  EXPECT_EQ(journal().packets, (Log{first, second}));
  ExpectScriptDone();
}

// --- MIME ---------------------------------------------------------------------------------

TEST_F(PopScript, RetrDecodesTheMessageAndSavesAttachmentsUnderSafeNewNames) {
  const std::string message =
      "From: =?ISO-8859-1?Q?J=F6rg?= <j@test.example>\r\n"
      "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n  =?UTF-8?B?IGF1cw==?=\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
      "..dotted =C3=A9=\r\n joined\r\n"
      "--b\r\nContent-Disposition: attachment; filename=\"../../evil.sh\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nZXZpbA==\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n\r\nfirst\r\n"
      "--b\r\nContent-Disposition: attachment; filename*=utf-8''report.pdf\r\n\r\nsecond\r\n"
      "--b\r\nContent-Disposition: attachment; filename=CON\r\n\r\ndevice\r\n"
      "--b\r\nContent-Disposition: attachment\r\n\r\n\r\n"
      "--b--\r\n";
  TempDir dir;
  // Takes the name before the message arrives, so the first "report.pdf" has to move on to "report
  // (1).pdf" and the second to "report (2).pdf".
  std::ofstream(dir.File("report.pdf")) << "already there";
  server.Send("+OK\r\n").Expect("RETR 1\r\n").Send("+OK\r\n" + message + ".\r\n");
  ctrl().SetAttachmentFolder(dir.path());
  ctrl().SetMessageNumber("1");
  Connect();
  EXPECT_EQ(ctrl().RETR(), 0);
  // The classic properties keep the raw texts.
  EXPECT_EQ(ctrl().GetMessageSubject(), "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=  =?UTF-8?B?IGF1cw==?=");
  // The blanks between two encoded words are dropped in decoding; the one before "aus" comes from
  // inside the second word. The literal is split because \x9F followed directly by "e" would be
  // read as one longer hex escape.
  EXPECT_EQ(ctrl().GetDecodedSubject(),
            "Gr\xC3\xBC\xC3\x9F"
            "e aus");
  EXPECT_EQ(ctrl().GetDecodedSender(), "J\xC3\xB6rg <j@test.example>");
  // The doubled dot is undone before the part is decoded, and the "=" at the line end joins the
  // two lines. The last CR LF belongs to the boundary, so the text ends without one.
  EXPECT_EQ(ctrl().GetMessageText(), ".dotted \xC3\xA9 joined");
  // In message order: the path before "evil.sh" is cut off, the taken "report.pdf" gets a number
  // twice, the reserved device name CON gets an underscore, and the part without a name becomes
  // "attachment".
  const std::vector<std::string> names = {"evil.sh", "report (1).pdf", "report (2).pdf", "_CON",
                                          "attachment"};
  const std::vector<std::string> contents = {"evil", "first", "second", "device", ""};
#ifdef _WIN32
  const std::string separator = "\\";
#else
  const std::string separator = "/";
#endif
  std::string expected;
  for (const std::string& name : names) {
    // The list holds full paths with CR LF between them and none at the end; the empty string
    // marks the first round.
    expected += (expected.empty() ? "" : "\r\n") + dir.path() + separator + name;
  }
  EXPECT_EQ(ctrl().GetAttachments(), expected);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ReadFileBytes(dir.File(names[i])), contents[i]) << names[i];
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat(dir.File(names[i]).c_str(), &st), 0);
    // Saved files are readable and writable by their owner alone, with no execute bit, not even on
    // the one named "evil.sh".
    EXPECT_EQ(st.st_mode & 0777, 0600u) << names[i];
#endif
  }
  // The file that was there first must be neither overwritten nor appended to.
  EXPECT_EQ(ReadFileBytes(dir.File("report.pdf")), "already there");
  ExpectScriptDone();
}

// With no attachment folder set, the list stays empty. Without MIME headers the whole body serves
// as the text, so unlike a multipart text part it keeps its final CR LF, and the doubled dot is
// undone.
TEST_F(PopScript, RetrWithoutAFolderSavesNothingAndAPlainMessageIsItsOwnText) {
  server.Send("+OK\r\n")
      .Expect("RETR \r\n")
      .Send("+OK\r\nSubject: plain\r\n\r\nbody \xE9\r\n..dot\r\n.\r\n");
  Connect();
  EXPECT_EQ(ctrl().RETR(), 0);
  EXPECT_EQ(ctrl().GetDecodedSubject(), "plain");
  // Unlabelled 8-bit text is not UTF-8: its bytes become U+FFFD rather than invalid text.
  EXPECT_EQ(ctrl().GetMessageText(), "body \xEF\xBF\xBD\r\n.dot\r\n");
  EXPECT_EQ(ctrl().GetAttachments(), "");
  ExpectScriptDone();
}

}  // namespace
}  // namespace test
}  // namespace qvmail
