// Connection against a scripted loopback server: the connect steps, full sends, and the receive
// loop's chunking, quiet period, deadline, NUL bytes and cap.
#include "transport/connection.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/script_server.h"
#include "tests/transport/probe_socket_layer.h"
#include "transport/wsa_errors.h"

namespace qvmail {
namespace {

using test::ProbeSocketLayer;
using test::ScriptServer;

// Also the upper limit in the elapsed-time checks, far above the timeouts they measure, so a slow
// machine does not fail them.
constexpr int kWaitMs = 10000;  // loose bound on a script's end, only to catch a hang

// Keeps its own copy of each chunk, since the text arrives only as a view, and counts closings. A
// test sets on_packet to act from inside the receive loop, for example to close the connection or
// to receive again.
class RecordingEvents : public ConnectionEvents {
 public:
  void OnWsaError(int16_t error_number) override { wsa_errors.push_back(error_number); }
  void OnPacketReceived(std::string_view text) override {
    packets.emplace_back(text);
    // The chunk is recorded before the handler runs, so a nested receive appends after it. The
    // argument refers into packets and is valid only until such an append moves the strings.
    if (on_packet) on_packet(packets.back());
  }
  void OnSocketClosed() override { ++closed; }

  // For checks that must not depend on how TCP cut the stream into chunks.
  std::string Joined() const {
    std::string all;
    for (const std::string& p : packets) all += p;
    return all;
  }

  std::vector<int16_t> wsa_errors;
  std::vector<std::string> packets;
  int closed = 0;
  std::function<void(const std::string&)> on_packet;
};

// Uses the platform layer's clock, so the start value must come from the same NowMs. The result is
// signed to compare cleanly with the int limits.
int64_t ElapsedMs(uint64_t since) {
  return static_cast<int64_t>(PlatformSocketLayer().NowMs() - since);
}

int64_t ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

// A capture file in the test's temporary directory, removed afterwards.
class TempCapture {
 public:
  TempCapture() {
    // Counts captures within the process, so two of them in one test get different files. The
    // first capture of test "Case/Pop" in process 4321 ends in "Case_Pop_4321_1".
    static int count = 0;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterised tests are named "Case/Param"
    }
    // The process id too: other runs of this suite may share the temporary directory.
    path_ = ::testing::TempDir() + "qvmail_capture_" + name + "_" + std::to_string(ProcessId()) +
            "_" + std::to_string(++count);
    file_.Open(path_);
  }
  ~TempCapture() {
    // Contents may have closed the file already. It has to be closed before the removal, because
    // Windows does not normally delete an open file.
    if (file_.is_open()) file_.Close();
    std::remove(path_.c_str());
  }
  CaptureFile* file() { return &file_; }
  // Closes the file first so that buffered bytes reach the disk, which ends the capture: detach it
  // from the connection before calling this. Binary mode keeps CR LF and NUL bytes as they were
  // written.
  std::string Contents() {
    file_.Close();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  CaptureFile file_;
};

// One connection to a ScriptServer on 127.0.0.1, with its own event recorder.
struct Client {
  // Tests that count or fake socket calls pass a ProbeSocketLayer; it has to outlive the client.
  explicit Client(const ConnectionTraits& traits, SocketLayer& sockets = PlatformSocketLayer())
      : connection(traits, events, sockets) {}

  // With host_name left empty the connection goes to host_address. The default shape, kQuiet, ends
  // the greeting by silence, so a script that goes on sending at short intervals extends the
  // greeting.
  bool ConnectTo(const ScriptServer& server, int32_t greeting_timeout_ms = 3000,
                 ReplyShape greeting_shape = ReplyShape::kQuiet) {
    mail_port = server.mail_port();
    return connection.Connect(host_name, &host_address, &mail_port, greeting_timeout_ms, &greeting,
                              greeting_shape);
  }

  // Declared before connection, which is built with a reference to it: members are constructed in
  // this order and destroyed in reverse.
  RecordingEvents events;
  Connection connection;
  std::string host_name;
  std::string host_address = "127.0.0.1";
  int16_t mail_port = 0;
  std::string greeting;
};

// --- Cases that hold for both controls ---

class BothControls : public ::testing::TestWithParam<const ConnectionTraits*> {
 protected:
  const ConnectionTraits& traits() const { return *GetParam(); }
};

TEST_P(BothControls, GreetingInChunksFiresOneEventPerChunk) {
  ScriptServer server;
  // The 150 ms pauses are long enough to separate the reads but shorter than the quiet period, so
  // three chunks make up one greeting.
  server.Send("+OK first").Pause(150).Send(" second").Pause(150).Send(" third\r\n").Stall();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server));
  EXPECT_TRUE(client.connection.has_socket());
  EXPECT_NE(client.connection.socket_number(), 0);
  EXPECT_EQ(client.greeting, "+OK first second third\r\n");
  EXPECT_EQ(client.events.packets,
            (std::vector<std::string>{"+OK first", " second", " third\r\n"}));
  // Depends on the control's traits: without keep_last_packet the last chunk is not kept, although
  // it was announced like the others.
  EXPECT_EQ(client.connection.last_packet(), traits().keep_last_packet ? " third\r\n" : "");
  EXPECT_TRUE(client.events.wsa_errors.empty());
  EXPECT_TRUE(server.errors().empty());
}

TEST_P(BothControls, ReplySplitAtEveryOffsetIsJoined) {
  const std::string reply = "+OK 2 messages (320 octets) follow now\r\n";
  ASSERT_EQ(reply.size(), 40u);
  // One server and client per offset, run side by side: each reply ends with a quiet period.
  struct Run {
    std::unique_ptr<ScriptServer> server;
    std::unique_ptr<Client> client;
    bool connected = false;
  };
  // Sized up front, 39 entries for the 40-byte reply, so the references the threads hold stay
  // valid. Each thread writes only its own entry, which is read after the join.
  std::vector<Run> runs(reply.size() - 1);
  std::vector<std::thread> threads;
  for (size_t cut = 1; cut < reply.size(); ++cut) {
    Run& run = runs[cut - 1];
    run.server = std::make_unique<ScriptServer>();
    run.server->Send(reply.substr(0, cut))
        .Pause(static_cast<int>(cut % 21))
        .Send(reply.substr(cut))
        .Stall();
    run.server->Start();
    run.client = std::make_unique<Client>(traits());
    threads.emplace_back([&run] { run.connected = run.client->ConnectTo(*run.server); });
  }
  for (std::thread& t : threads) t.join();
  for (size_t cut = 1; cut < reply.size(); ++cut) {
    const Run& run = runs[cut - 1];
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ASSERT_TRUE(run.connected);
    EXPECT_EQ(run.client->greeting, reply);
    EXPECT_EQ(run.client->events.Joined(), reply);
    EXPECT_LE(run.client->events.packets.size(), 2u);
  }
}

TEST_P(BothControls, QuietPeriodEndsTheReply) {
  ScriptServer server;
  // 1500 ms is longer than the quiet period, so the greeting ends before the second line is sent.
  // That line then belongs to the next ReceivePacket, whose 3000 ms deadline leaves time for it.
  server.Send("+OK one\r\n").Pause(1500).Send("late\r\n").Stall();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server));
  EXPECT_EQ(client.greeting, "+OK one\r\n");
  std::string reply;
  EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), 6);
  EXPECT_EQ(reply, "late\r\n");
}

// Silence is what ends a reply here, not the deadline alone. The deadline passes at about the
// second piece, but each 100 ms gap is too short to count as silence, so the loop reads on to the
// last piece.
TEST_P(BothControls, DataWithoutPauseKeepsReadingPastTheDeadline) {
  ScriptServer server;
  server.Send("+OK\r\n");
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    const std::string piece = "line " + std::to_string(i) + "\r\n";
    server.Pause(100).Send(piece);
    expected += piece;
  }
  server.Stall();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server, 200));
  // About 1.2 s of data, a 200 ms deadline: everything still lands in the one reply.
  EXPECT_EQ(client.greeting, "+OK\r\n" + expected);
}

// A chunk's text is its bytes without the NUL bytes, however the stream was cut; the capture
// keeps every byte.
TEST_P(BothControls, NulBytesLeaveTheTextButNotTheCapture) {
  ScriptServer server;
  // The explicit lengths are needed because a string built from the literal alone would stop at
  // the first NUL.
  const std::string nuls("\0\0", 2);
  const std::string first("\0abc", 4);
  const std::string second("x\0y", 3);
  // The 700 ms pause lets the greeting end and gives the test time to attach the capture, so the
  // greeting is not in it.
  server.Send("+OK\r\n").Pause(700).Send(nuls).Pause(150).Send(first).Pause(150).Send(second);
  server.Stall().Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server));
  TempCapture capture;
  client.connection.set_capture(capture.file());
  client.connection.BeginCommand();
  std::string reply;
  // The chunk of NULs alone adds nothing, so the loop keeps waiting for text.
  EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), 5);
  EXPECT_EQ(reply, "abcxy");
  // The chunk that held only NUL bytes is still announced, as an empty text.
  EXPECT_EQ(client.events.packets, (std::vector<std::string>{"+OK\r\n", "", "abc", "xy"}));
  EXPECT_EQ(client.connection.last_packet(), traits().keep_last_packet ? "xy" : "");
  // The tail covers the current command only: the greeting's text is not in it.
  EXPECT_EQ(client.connection.received_tail(), "abcxy");
  client.connection.set_capture(nullptr);
  // All nine bytes, 2 + 4 + 3, of which five became text.
  EXPECT_EQ(capture.Contents(), nuls + first + second);
}

// The second chunk would bring the reply to 990000 + 16000 = 1006000 bytes and is left out whole.
// The third would fit by itself, 990000 + 5000 = 995000, yet it is left out too, because the first
// omission latches until the next command. Otherwise the reply would have a hole in its middle.
TEST_P(BothControls, ChunksPastTheCapAreLeftOutForTheRestOfTheCommand) {
  ScriptServer server;
  server.Send("+OK\r\n")
      .Pause(700)
      .Flood(990000, 65536, 'a')
      .Pause(200)
      .Send(std::string(16000, 'b'))
      .Pause(200)
      .Send(std::string(5000, 'c'))
      .Pause(700)
      .Send("+OK next\r\n")
      .Stall();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server));
  TempCapture capture;
  client.connection.set_capture(capture.file());
  client.connection.BeginCommand();
  std::string reply;
  EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), 990000);
  EXPECT_EQ(reply, std::string(990000, 'a'));
  EXPECT_TRUE(client.connection.truncated());
  EXPECT_TRUE(client.connection.cap_latched());
  // Left-out chunks are still announced and captured.
  EXPECT_EQ(client.events.Joined(), "+OK\r\n" + std::string(990000, 'a') + std::string(16000, 'b') +
                                        std::string(5000, 'c'));
  client.connection.set_capture(nullptr);
  // 990000 + 16000 + 5000: the cap limits the reply's text, not the capture.
  EXPECT_EQ(capture.Contents().size(), 1011000u);

  // A new command starts with a clear latch.
  client.connection.BeginCommand();
  EXPECT_FALSE(client.connection.truncated());
  // ReceivePacket starts the reply afresh, so the 990000 bytes from before are gone and only the
  // ten bytes of the new line count.
  EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), 10);
  EXPECT_FALSE(client.connection.truncated());
}

TEST_P(BothControls, ReplyJustUnderTheCapIsKept) {
  ScriptServer server;
  // 990000 + 9999 gives 999999 bytes, which must all be kept without setting the latch.
  server.Send("+OK\r\n").Pause(700).Flood(990000, 65536, 'a').Pause(200).Flood(9999, 9999, 'b');
  server.Stall();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server));
  client.connection.BeginCommand();
  std::string reply;
  EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), 999999);
  EXPECT_FALSE(client.connection.truncated());
}

TEST_P(BothControls, RefusedConnectionReportsAndHoldsNoSocket) {
  ScriptServer bound_only;  // bound, never listening: connections are refused
  ASSERT_TRUE(bound_only.listening());
  Client client(traits());
  EXPECT_FALSE(client.ConnectTo(bound_only));
  // Events carry Winsock's error codes less 10000: WSAECONNREFUSED is 10061 and arrives as 61. The
  // same numbers are expected on every platform.
  EXPECT_EQ(client.events.wsa_errors, std::vector<int16_t>{61});
  EXPECT_FALSE(client.connection.has_socket());
  EXPECT_EQ(client.connection.socket_number(), 0);
  // OnSocketClosed is not fired for a socket whose connect failed.
  EXPECT_EQ(client.events.closed, 0);
}

TEST_P(BothControls, AddressThatIsNotADottedQuadFailsWithoutALookUp) {
  ProbeSocketLayer probe;
  Client client(traits(), probe);
  // A name that the resolver could easily turn into an address. In this field it must not be
  // looked up, which the resolve count of 0 confirms.
  client.host_address = "localhost";
  client.mail_port = 20000;
  EXPECT_FALSE(client.connection.Connect("", &client.host_address, &client.mail_port, 500,
                                         &client.greeting));
  EXPECT_EQ(probe.resolves, 0);
#ifdef _WIN32
  // Winsock's inet_addr makes the text 255.255.255.255, which connect refuses as unreachable.
  EXPECT_EQ(client.events.wsa_errors, std::vector<int16_t>{51});
#else
  EXPECT_EQ(client.events.wsa_errors, std::vector<int16_t>{49});
#endif
  EXPECT_FALSE(client.connection.has_socket());
}

TEST_P(BothControls, HostNameLookUpSetsTheAddress) {
  ScriptServer server;
  server.Send("220 hi\r\n").Stall();
  server.Start();
  Client client(traits());
  client.host_name = "127.0.0.1";
  // An address from a block reserved for documentation. The greeting can arrive only if the
  // looked-up address replaced it.
  client.host_address = "192.0.2.1";
  ASSERT_TRUE(client.ConnectTo(server));
  EXPECT_EQ(client.host_address, "127.0.0.1");
  EXPECT_EQ(client.greeting, "220 hi\r\n");
}

// A port of 0 asks for a default. The port chosen has to be written back to mail_port and also be
// the one passed to connect, which the probe records.
TEST_P(BothControls, MailPortZeroTakesTheServicePortOrTheFallback) {
  struct Case {
    const char* name;
    bool service_unknown;
  };
  for (const Case& c : {Case{"services database", false}, Case{"fallback", true}}) {
    SCOPED_TRACE(c.name);
    ProbeSocketLayer probe;
    probe.service_unknown = c.service_unknown;
    // The expected value for the fallback case; the other case asks the platform layer for the
    // port.
    uint16_t service_port = traits().fallback_port;
    if (!c.service_unknown) {
      // Whatever this machine's services database says (110 and 25 where it has the entries).
      PlatformSocketLayer().LookupService(traits().service_name, &service_port);
    }
    RecordingEvents events;
    Connection connection(traits(), events, probe);
    std::string address = "127.0.0.1";
    int16_t mail_port = 0;
    std::string greeting;
    // The result is deliberately not checked, so a mail server running on this machine does not
    // change the outcome.
    connection.Connect("", &address, &mail_port, 300, &greeting);  // nothing listens there
    // The property is a signed 16-bit number, so it is compared as the unsigned port it stands
    // for.
    EXPECT_EQ(static_cast<uint16_t>(mail_port), service_port);
    EXPECT_EQ(probe.connect_port, service_port);
  }
}

TEST_P(BothControls, SecondConnectClosesTheFirstSilently) {
  ScriptServer server;
  server.Send("+OK one\r\n").NextConnection().Send("+OK two\r\n").Stall();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server));
  // The second connect replaces the open socket without firing OnSocketClosed, which the count of
  // 0 below confirms.
  ASSERT_TRUE(client.ConnectTo(server));
  EXPECT_EQ(client.greeting, "+OK two\r\n");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(client.events.closed, 0);
  EXPECT_TRUE(server.errors().empty());

  client.connection.CleanupConnection();
  // The repeated call finds no socket and must not fire the event again: the count stays at 1.
  client.connection.CleanupConnection();
  EXPECT_EQ(client.events.closed, 1);
  EXPECT_FALSE(client.connection.has_socket());
}

TEST_P(BothControls, SendPacketDeliversEverythingDespiteShortCounts) {
  const std::string text = "MAIL FROM:<alice@test.example>\r\nRCPT TO:<bob@test.example>\r\n";
  ScriptServer server;
  server.Send("220 ready\r\n").Expect(text).Send("250 ok\r\n").Stall();
  server.Start();
  ProbeSocketLayer probe;
  // Each send takes at most 7 bytes, so the 60 bytes of text need nine sends. Code that trusted a
  // single send's count would deliver only the start, and the server's Expect would fail.
  probe.max_send = 7;
  Client client(traits(), probe);
  ASSERT_TRUE(client.ConnectTo(server));
  EXPECT_TRUE(client.connection.SendPacket(text, 500));
  std::string reply;
  EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), 8);
  EXPECT_TRUE(server.WaitDone(kWaitMs));
  // GoogleTest evaluates the streamed message only when the check fails, so errors()[0] is not
  // read while the list is empty.
  EXPECT_TRUE(server.errors().empty()) << server.errors()[0];
  EXPECT_TRUE(client.events.wsa_errors.empty());
}

TEST_P(BothControls, SendToAServerThatStopsReadingTimesOut) {
  ScriptServer server;
  server.Send("220 ready\r\n").StopReading().Stall();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server));
  // Far more than the socket buffers hold.
  const std::string text(64 * 1024 * 1024, 'x');
  const uint64_t start = PlatformSocketLayer().NowMs();
  // The server has stopped reading, so the buffers on both sides fill up and the send can make no
  // more progress. It has to give up after its 300 ms and report 60, a timeout, without hanging.
  EXPECT_FALSE(client.connection.SendPacket(text, 300));
  EXPECT_LT(ElapsedMs(start), kWaitMs);
  EXPECT_EQ(client.events.wsa_errors, std::vector<int16_t>{60});
}

TEST_P(BothControls, SendAfterTheServerClosedReportsAReset) {
  ScriptServer server;
  server.Send("+OK bye\r\n").Close();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server));
  // Waits until the server has closed its end, so that the sends below meet a closed peer and not
  // one still on its way out.
  ASSERT_TRUE(server.WaitDone(kWaitMs));
  // The first send may still succeed; a later one fails, and never raises SIGPIPE.
  for (int i = 0; i < 20 && client.events.wsa_errors.empty(); ++i) {
    client.connection.SendPacket("NOOP\r\n", 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(client.events.wsa_errors, std::vector<int16_t>{54});
  EXPECT_TRUE(client.connection.has_socket());  // a closing server is not noticed as such
}

TEST_P(BothControls, WithoutAConnectionSendReports38AndReceiveWaitsForItsDeadline) {
  Client client(traits());
  EXPECT_FALSE(client.connection.SendPacket("NOOP\r\n", 500));
  EXPECT_EQ(client.events.wsa_errors, std::vector<int16_t>{38});
  // Starts non-empty to show that ReceivePacket clears the reply even when nothing arrives.
  std::string reply = "stale";
  const uint64_t start = PlatformSocketLayer().NowMs();
  EXPECT_EQ(client.connection.ReceivePacket(reply, 600), 0);
  // Receiving without a socket still waits out its deadline instead of returning at once. The
  // limit of 590 leaves 10 ms of slack below the 600 ms asked for.
  EXPECT_GE(ElapsedMs(start), 590);
  EXPECT_LT(ElapsedMs(start), kWaitMs);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(client.events.wsa_errors.size(), 1u);  // receiving reports nothing
}

TEST_P(BothControls, SilentServerGivesAnEmptyReplyAfterTheDeadline) {
  ScriptServer server;
  server.Stall();
  server.Start();
  Client client(traits());
  const uint64_t start = PlatformSocketLayer().NowMs();
  // A missing greeting does not fail the connect: it returns true with an empty text once the 800
  // ms have passed.
  ASSERT_TRUE(client.ConnectTo(server, 800));
  EXPECT_GE(ElapsedMs(start), 790);
  EXPECT_LT(ElapsedMs(start), kWaitMs);
  EXPECT_EQ(client.greeting, "");
  EXPECT_TRUE(client.events.packets.empty());
}

TEST_P(BothControls, HandlerThatClosesTheConnectionEndsTheReply) {
  ScriptServer server;
  server.Send("+OK one").Pause(100).Send(" two\r\n").Stall();
  server.Start();
  Client client(traits());
  // Closes the socket from inside the receive loop while it is handling the first chunk. The loop
  // must keep that chunk, notice that the socket is gone and return without reading " two".
  client.events.on_packet = [&client](const std::string&) {
    client.connection.CleanupConnection();
  };
  ASSERT_TRUE(client.ConnectTo(server));
  // Connect still reports success, because the connection was made before the handler closed it.
  EXPECT_EQ(client.greeting, "+OK one");
  EXPECT_EQ(client.events.closed, 1);
  EXPECT_FALSE(client.connection.has_socket());
}

// The handler takes the second chunk for itself while the first is still being processed. The
// outer call must hold its own copy of "AAAA", because the nested call replaces the shared last
// packet with "BBBB".
TEST_P(BothControls, HandlerThatReceivesAgainDoesNotDisturbTheOuterChunk) {
  ScriptServer server;
  server.Send("AAAA").Pause(100).Send("BBBB").Stall();
  server.Start();
  Client client(traits());
  std::string nested;
  bool in_handler = false;
  client.events.on_packet = [&](const std::string&) {
    // The nested ReceivePacket fires this handler again for its own chunk; without the guard it
    // would start yet another receive.
    if (in_handler) return;
    in_handler = true;
    client.connection.ReceivePacket(nested, 2000);
    in_handler = false;
  };
  ASSERT_TRUE(client.ConnectTo(server));
  EXPECT_EQ(nested, "BBBB");
  EXPECT_EQ(client.greeting, "AAAA");
  // The nested chunk was the last to arrive, so it is the one kept even though the outer call
  // finishes later.
  EXPECT_EQ(client.connection.last_packet(), traits().keep_last_packet ? "BBBB" : "");
}

// Runs every case above and below once per control, and adds "/Pop" or "/Smtp" to the test's name;
// TempCapture replaces that slash in its file names.
INSTANTIATE_TEST_SUITE_P(Connection, BothControls,
                         ::testing::Values(&kPopConnectionTraits, &kSmtpConnectionTraits),
                         [](const ::testing::TestParamInfo<const ConnectionTraits*>& info) {
                           return std::string(info.param == &kPopConnectionTraits ? "Pop" : "Smtp");
                         });

// --- Replies that end when the protocol says they are complete ---

struct ShapedReply {
  const char* name;
  ReplyShape shape;
  std::string first;  // the reply in two chunks
  std::string second;
};

// Each first part stops short of the reply's end, so completeness has to be tracked across chunks.
// A POP3 list ends at the line holding a single dot, but a refusal to the same kind of command
// ends after one line. In SMTP "250-" announces more lines and "250 " marks the last.
const ShapedReply kShapedReplies[] = {
    {"POP3 line", ReplyShape::kPopLine, "+OK 2 3", "20\r\n"},
    {"POP3 list", ReplyShape::kPopMulti, "+OK\r\n1 63\r\n", "2 39\r\n.\r\n"},
    {"POP3 refusal", ReplyShape::kPopMulti, "-ERR no such", " message\r\n"},
    {"SMTP multi-line", ReplyShape::kSmtp, "250-mail.test\r\n250-SIZE 10", "\r\n250 HELP\r\n"},
};

// The reply ends with its last byte: the chunks are joined and announced as always, and what
// the server sends next, well inside the quiet period, waits for the next reply.
TEST_P(BothControls, ShapedReplyEndsWithoutWaitingForSilence) {
  for (const ShapedReply& r : kShapedReplies) {
    SCOPED_TRACE(r.name);
    ScriptServer server;
    server.Send("+OK\r\n").Pause(100).Send(r.first).Pause(100).Send(r.second).Pause(200);
    server.Send("next\r\n").Stall();
    server.Start();
    Client client(traits());
    // The greeting needs a shape too: the script pauses only 100 ms after it, so under the quiet
    // rule the greeting would swallow the reply that follows.
    ASSERT_TRUE(client.ConnectTo(server, 3000, ReplyShape::kPopLine));
    EXPECT_EQ(client.greeting, "+OK\r\n");
    client.connection.BeginCommand();
    client.connection.ExpectReply(r.shape);
    std::string reply;
    EXPECT_EQ(client.connection.ReceivePacket(reply, 3000),
              static_cast<int32_t>(r.first.size() + r.second.size()));
    EXPECT_EQ(reply, r.first + r.second);
    EXPECT_TRUE(client.connection.reply_complete());
    EXPECT_EQ(client.events.packets, (std::vector<std::string>{"+OK\r\n", r.first, r.second}));
    EXPECT_EQ(client.connection.last_packet(), traits().keep_last_packet ? r.second : "");
    // Needed before each further reply: while the previous one counts as complete, ReceivePacket
    // returns at once with nothing.
    client.connection.ExpectReply(ReplyShape::kPopLine);
    EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), 6);
    EXPECT_EQ(reply, "next\r\n");
  }
}

// The quiet rule on the same script takes what follows into the same reply.
TEST_P(BothControls, WithoutAShapeTheSameRepliesRunOn) {
  ScriptServer server;
  server.Send("250-a\r\n").Pause(100).Send("250 b\r\n").Pause(200).Send("next\r\n").Stall();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server));
  EXPECT_EQ(client.greeting, "250-a\r\n250 b\r\nnext\r\n");
  // Only a shape can make a reply complete; one that ended by silence is not.
  EXPECT_FALSE(client.connection.reply_complete());
}

// Bytes after the reply's end in the same read stay with their chunk; once the reply is
// complete, nothing more is read until the next reply is expected.
TEST_P(BothControls, BytesAfterTheEndStayWithTheirChunkAndNoFurtherReadIsMade) {
  ScriptServer server;
  server.Send("220 ready\r\n250 unasked").Pause(300).Send("\r\n").Stall();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server, 3000, ReplyShape::kSmtp));
  // The reply is complete at the first CR LF, but the extra bytes came in the same read and are
  // returned with it, not saved for later.
  EXPECT_EQ(client.greeting, "220 ready\r\n250 unasked");
  EXPECT_EQ(client.events.packets.size(), 1u);
  const uint64_t start = PlatformSocketLayer().NowMs();
  std::string reply = "old";
  // Returns 0 without waiting, although the deadline is 5000 ms, and still clears the old text.
  EXPECT_EQ(client.connection.ReceivePacket(reply, 5000), 0);
  EXPECT_EQ(reply, "");
  EXPECT_LT(ElapsedMs(start), 2500) << "waited although the reply was complete";
  EXPECT_EQ(client.events.packets.size(), 1u);
  client.connection.ExpectReply(ReplyShape::kSmtp);
  EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), 2);
  // Only the CR LF sent later is returned. The start of that line was handed out with the greeting
  // and is not repeated.
  EXPECT_EQ(reply, "\r\n");
}

// A server that stops in the middle of a reply: the quiet rule returns what came.
TEST_P(BothControls, ServerThatStallsMidReplyFallsBackToTheQuietRule) {
  for (const ShapedReply& r : kShapedReplies) {
    SCOPED_TRACE(r.name);
    ScriptServer server;
    server.Send("+OK\r\n").Pause(100).Send(r.first).Pause(1200).Send(r.second).Stall();
    server.Start();
    Client client(traits());
    ASSERT_TRUE(client.ConnectTo(server, 3000, ReplyShape::kPopLine));
    client.connection.BeginCommand();
    client.connection.ExpectReply(r.shape);
    std::string reply;
    const uint64_t start = PlatformSocketLayer().NowMs();
    // The second part comes 1200 ms after the first, later than the quiet period but well before
    // the 3000 ms deadline. Getting only the first part shows that silence ended the call.
    EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), static_cast<int32_t>(r.first.size()));
    EXPECT_EQ(reply, r.first);
    EXPECT_GE(ElapsedMs(start), 400) << "returned before a quiet period";
    EXPECT_FALSE(client.connection.reply_complete());
    // The rest completes the same reply on the next call.
    EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), static_cast<int32_t>(r.second.size()));
    EXPECT_TRUE(client.connection.reply_complete());
  }
}

// The end is looked for in every byte that arrived, also in chunks the cap left out.
TEST_P(BothControls, TerminatorInAChunkLeftOutForTheCapEndsTheReply) {
  ScriptServer server;
  // The first line has 20 bytes, so 20 + 999990 = 1000010 bytes come before the terminator and the
  // cap is passed by then.
  server.Send("+OK\r\n").Pause(100).Send("+OK 1000000 octets\r\n").Flood(999990, 65536, 'a');
  server.Send("\r\n.\r\n").Pause(300).Send("next\r\n").Stall();
  server.Start();
  Client client(traits());
  ASSERT_TRUE(client.ConnectTo(server, 3000, ReplyShape::kPopLine));
  client.connection.BeginCommand();
  client.connection.ExpectReply(ReplyShape::kPopMulti);
  std::string reply;
  // The count is not checked, because how much text is kept depends on where the reads happened to
  // cut the flood.
  client.connection.ReceivePacket(reply, 3000);
  EXPECT_TRUE(client.connection.truncated());
  EXPECT_TRUE(client.connection.reply_complete());
  EXPECT_EQ(client.events.Joined().substr(client.events.Joined().size() - 5), "\r\n.\r\n");
  client.connection.BeginCommand();
  client.connection.ExpectReply(ReplyShape::kPopLine);
  // Reading the next line by itself shows that the long reply ended exactly at its terminator and
  // that nothing of it was left over.
  EXPECT_EQ(client.connection.ReceivePacket(reply, 3000), 6);
}

// --- Where the controls differ ---

TEST(ConnectionLookUpFailure, PopGoesOnWithTheAddressSmtpDropsItsSocket) {
  struct Case {
    const char* name;
    const ConnectionTraits* traits;
    bool connected;
    std::vector<int16_t> errors;
  };
  const Case cases[] = {
      // POP3 keeps its socket and connects to HostAddress.
      {"pop3", &kPopConnectionTraits, true, {1001}},
      // SMTP forgets its socket, so the connect step fails as on a non-socket.
      {"smtp", &kSmtpConnectionTraits, false, {1001, 38}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server;
    server.Send("+OK\r\n").Stall();
    server.Start();
    ProbeSocketLayer probe;
    // Makes each look-up fail with this code, so the outcome does not depend on a real resolver.
    probe.resolve_failure = kWsaHostNotFound;
    Client client(*c.traits, probe);
    client.host_name = "mail.example.invalid";
    EXPECT_EQ(client.ConnectTo(server), c.connected);
    // The order matters: the look-up's error is reported first, then, for SMTP, 38 from connecting
    // without a socket.
    EXPECT_EQ(client.events.wsa_errors, c.errors);
    EXPECT_EQ(client.connection.has_socket(), c.connected);
    // A failed look-up leaves the address as it was, which is what allows POP3 to go on with it.
    EXPECT_EQ(client.host_address, "127.0.0.1");
  }
}

TEST(ConnectionStartupFailure, OnlyPopReportsItAndCleanupIsPaired) {
  struct Case {
    const char* name;
    const ConnectionTraits* traits;
    std::vector<int16_t> errors;
  };
  const Case cases[] = {
      {"pop3", &kPopConnectionTraits, {91}},
      {"smtp", &kSmtpConnectionTraits, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeSocketLayer probe;
    // Has to be set before the client is built, because the connection starts the socket library
    // in its constructor.
    probe.startup_failure = kWsaSysNotReady;
    {
      // The inner scope destroys the client before the counts are checked, since the cleanup runs
      // with its destruction.
      Client client(*c.traits, probe);
      EXPECT_EQ(client.connection.startup_status(), kWsaSysNotReady);
      client.mail_port = 20000;
      EXPECT_FALSE(client.connection.Connect("", &client.host_address, &client.mail_port, 300,
                                             &client.greeting));
      EXPECT_EQ(client.events.wsa_errors, c.errors);
      // Connect gives up before it touches a socket, and leaves the port as it was.
      EXPECT_EQ(probe.connects, 0);
      EXPECT_EQ(client.mail_port, 20000);
    }
    EXPECT_EQ(probe.startups, 1);
    // The cleanup is made once even though the startup failed.
    EXPECT_EQ(probe.cleanups, 1);
  }
}

TEST(ConnectionPort, NegativeMailPortIsAnUnsignedPort) {
  ScriptServer server(40000);  // above 32767 on purpose: MailPort then reads negative
  if (!server.listening()) GTEST_SKIP() << "port 40000 is taken";
  server.Send("+OK high port\r\n").Stall();
  server.Start();
  Client client(kPopConnectionTraits);
  // 40000 does not fit in 16 signed bits and wraps to 40000 - 65536 = -25536. The connection has
  // to turn it back into 40000.
  ASSERT_EQ(server.mail_port(), -25536);
  ASSERT_TRUE(client.ConnectTo(server));
  EXPECT_EQ(client.greeting, "+OK high port\r\n");
}

// The resolver only when it answers from this machine: a DNS server elsewhere is never asked.
bool ResolverIsLocal() {
#ifdef _WIN32
  return false;  // no way to tell here
#else
  std::ifstream nsswitch("/etc/nsswitch.conf");
  std::string line;
  // Assumes DNS until a hosts line says otherwise, so a missing or unreadable file leads on to the
  // name server check. "hosts: files dns" keeps it true, "hosts: files" makes it false.
  bool uses_dns = true;
  while (std::getline(nsswitch, line)) {
    if (line.rfind("hosts:", 0) == 0) uses_dns = line.find("dns") != std::string::npos;
  }
  if (!uses_dns) return true;
  std::ifstream resolv("/etc/resolv.conf");
  while (std::getline(resolv, line)) {
    if (line.rfind("nameserver", 0) != 0) continue;
    // The keyword "nameserver" has 10 letters, so the search for the address starts right behind
    // it.
    const size_t at = line.find_first_not_of(" \t", 10);
    if (at == std::string::npos) continue;
    const std::string server = line.substr(at);
    // One server that is not on a loopback address is enough to rule the resolver out.
    if (server.rfind("127.", 0) != 0 && server.rfind("::1", 0) != 0) return false;
  }
  // Also reached when no server is listed, in which case the resolver defaults to this machine.
  return true;
#endif
}

TEST(ConnectionLookUpFailure, RealResolverReportsHostNotFound) {
  if (!ResolverIsLocal()) GTEST_SKIP() << "the resolver would ask a server off this machine";
  Client client(kPopConnectionTraits);
  client.host_name = "no-such-host.invalid";
  client.mail_port = 20000;
  // The result is ignored and only the first error is checked: after a failed look-up POP3 goes on
  // to connect to host_address, which can add an error of its own.
  client.connection.Connect(client.host_name, &client.host_address, &client.mail_port, 300,
                            &client.greeting);
  ASSERT_FALSE(client.events.wsa_errors.empty());
  EXPECT_EQ(client.events.wsa_errors[0], 1001);
}

// A user name or similar value becomes part of one command line, so whatever follows its first CR
// or LF is dropped. Otherwise "alice\r\nQUIT" would send QUIT as a second command.
TEST(CommandValue, StopsAtTheFirstLineBreak) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"alice", "alice"},          // no line break
      {"alice\r\nQUIT", "alice"},  // CR LF
      {"alice\nDELE 1", "alice"},  // bare LF
      {"alice\rx", "alice"},       // bare CR
      {"\r\nalice", ""},           // break first
      {"", ""},                    // empty
  };
  for (const Case& c : cases) EXPECT_EQ(CommandValue(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace qvmail
