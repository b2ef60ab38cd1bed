// The SMTP control against the real exim started by scripts/peers, and messages sent with
// SendMail and read back over POP3 from dovecot. Every message carries a token in its subject
// and is found by it, so other tests' mail in the same mailbox does not disturb these.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mime/codec.h"
#include "mime/entity.h"
#include "pop/pop_ctrl.h"
#include "pop/pop_text.h"
#include "smtp/smtp_ctrl.h"
#include "smtp/smtp_text.h"
#include "tests/smtp/smtp_test_util.h"
#include "tests/support/peers.h"

namespace qvmail {
namespace {

using test::GetPeers;
using test::RecordingListBox;
using test::SendRecordingLayer;
using test::TestControl;
using Strings = std::vector<std::string>;
using Sounds = std::vector<std::pair<std::string, uint32_t>>;

std::string Token() {
  static std::mt19937 random(std::random_device{}());
  return "smtp" + std::to_string(getpid()) + "x" + std::to_string(random());
}

// A control aimed at the real exim.
struct EximControl : TestControl {
  explicit EximControl(SocketLayer& sockets = PlatformSocketLayer())
      : TestControl(static_cast<int16_t>(GetPeers()->smtp_port), sockets, 3000) {}
};

class Exim : public testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PEERS(); }
};

TEST_F(Exim, TransactionCommandsOneByOne) {
  SendRecordingLayer layer;
  EximControl t(layer);
  t.ctrl.SetSocketClosedWAV("closed.wav");
  t.ctrl.SetDomainName("client.test\r\nRSET");  // only the first line reaches the server
  t.ctrl.SetSender("Alice Smith <alice@test.example>");
  t.ctrl.SetRecipient("dave@test.example, Erin <erin@test.example>");
  t.ctrl.SetCC("carol@test.example (Carol)");
  t.ctrl.SetBC("  bob@test.example ");
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  EXPECT_EQ(t.ctrl.HELO(), 0);
  EXPECT_EQ(t.ctrl.MAIL(), 0);
  t.log->events.clear();
  EXPECT_EQ(t.ctrl.RCPT(), 0);
  EXPECT_EQ(t.log->Count("PacketSent"), 4);
  EXPECT_EQ(t.ctrl.RSET(), 0);  // the transaction is dropped: nothing is delivered
  t.log->events.clear();
  EXPECT_EQ(t.ctrl.QUIT(), 0);
  EXPECT_EQ(t.log->Count("SocketClosed"), 1);
  t.ctrl.CleanupConnection();  // QUIT closed it already
  EXPECT_EQ(t.log->Count("SocketClosed"), 1);
  EXPECT_EQ(t.sounds.calls(), (Sounds{{"", kEventSoundFlags}, {"closed.wav", kEventSoundFlags}}));
  EXPECT_EQ(layer.Sent(),
            "HELO client.test\r\n"
            "MAIL FROM: <alice@test.example>\r\n"
            "RCPT TO: <dave@test.example>\r\n"
            "RCPT TO: <erin@test.example>\r\n"
            "RCPT TO: <carol@test.example>\r\n"
            "RCPT TO: <bob@test.example>\r\n"
            "RSET\r\n"
            "QUIT\r\n");
}

TEST_F(Exim, QueriesAndRefusalsReturnTheCode) {
  SendRecordingLayer layer;
  EximControl t(layer);
  t.ctrl.SetMailList("nobody");
  auto box = std::make_shared<RecordingListBox>();
  t.ctrl.SetListBoxName(box);
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  const struct {
    const char* recipient;  // VRFY sends the whole Recipient text
    int16_t status;
  } kVrfy[] = {
      {"Alice Smith <alice@test.example>", 0},
      {"nobody@test.example", 550},
      {"alice@test.example, bob@test.example", 501},
  };
  for (const auto& v : kVrfy) {
    t.ctrl.SetRecipient(v.recipient);
    EXPECT_EQ(t.ctrl.VRFY(), v.status) << v.recipient;
  }
  EXPECT_EQ(t.ctrl.NOOP(), 0);
  EXPECT_EQ(t.ctrl.EXPN(), 553);
  EXPECT_EQ(box->calls, Strings{"Clear"});  // cleared, not filled
  EXPECT_EQ(t.log->Count("ListBoxPopulated"), 0);

  const size_t before = layer.Sent().size();
  EXPECT_EQ(t.ctrl.DATA(), 503);  // no transaction open: nothing composed or sent
  EXPECT_EQ(layer.Sent().substr(before), "DATA\r\n");
  EXPECT_EQ(t.ctrl.QUIT(), 0);
}

struct Refusal {
  const char* name;
  const char* domain;
  const char* recipient;
  const char* cc;
  const char* bc;
  int16_t status;
  const char* sent;  // every line of the session
  // The same with FastReply: EHLO, then exim's SIZE on MAIL and PIPELINING (every RCPT sent).
  const char* pipelined;
};

// Names the case in test listings.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class EximRefusal : public testing::TestWithParam<Refusal> {
 protected:
  void SetUp() override { QV_REQUIRE_PEERS(); }
};

TEST_P(EximRefusal, SendMailStopsAtTheRefusalAndQuits) {
  const Refusal& r = GetParam();
  SendRecordingLayer layer;
  EximControl t(layer);
  t.ctrl.SetDomainName(r.domain);
  t.ctrl.SetSender("alice@test.example");
  t.ctrl.SetRecipient(r.recipient);
  t.ctrl.SetCC(r.cc);
  t.ctrl.SetBC(r.bc);
  t.ctrl.SetMessageBody("never sent");
  EXPECT_EQ(t.ctrl.SendMail(), r.status);
  // The size depends on the message: compared as "SIZE=n".
  std::string sent = layer.Sent();
  for (size_t at = sent.find(" SIZE="); at != std::string::npos; at = sent.find(" SIZE=", at + 1)) {
    const size_t digits = sent.find_first_not_of("0123456789", at + 6);
    sent.replace(at + 6, digits - (at + 6), "n");
  }
  EXPECT_EQ(sent, test::FastReplyRun() ? r.pipelined : r.sent);
  EXPECT_EQ(t.log->Count("SocketClosed"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EximRefusal,
    testing::Values(
        Refusal{"RelayRefused", "client.test", "dave@test.example, x@remote.example",
                "erin@test.example", "", 550,
                "HELO client.test\r\nMAIL FROM: <alice@test.example>\r\n"
                "RCPT TO: <dave@test.example>\r\nRCPT TO: <x@remote.example>\r\nQUIT\r\n",
                "EHLO client.test\r\nMAIL FROM: <alice@test.example> SIZE=n\r\n"
                "RCPT TO: <dave@test.example>\r\nRCPT TO: <x@remote.example>\r\n"
                "RCPT TO: <erin@test.example>\r\nQUIT\r\n"},
        Refusal{"EmptyEntryRefused", "client.test", "dave@test.example,,erin@test.example", "", "",
                501,
                "HELO client.test\r\nMAIL FROM: <alice@test.example>\r\n"
                "RCPT TO: <dave@test.example>\r\nRCPT TO: <>\r\nQUIT\r\n",
                "EHLO client.test\r\nMAIL FROM: <alice@test.example> SIZE=n\r\n"
                "RCPT TO: <dave@test.example>\r\nRCPT TO: <>\r\nRCPT TO: <erin@test.example>\r\n"
                "QUIT\r\n"},
        Refusal{"UnknownBlindCopy", "client.test", "dave@test.example", "", "nobody@test.example",
                550,
                "HELO client.test\r\nMAIL FROM: <alice@test.example>\r\n"
                "RCPT TO: <dave@test.example>\r\nRCPT TO: <nobody@test.example>\r\nQUIT\r\n",
                "EHLO client.test\r\nMAIL FROM: <alice@test.example> SIZE=n\r\n"
                "RCPT TO: <dave@test.example>\r\nRCPT TO: <nobody@test.example>\r\nQUIT\r\n"},
        Refusal{"HeloRefused", "", "dave@test.example", "", "", 501, "HELO \r\nQUIT\r\n",
                "EHLO \r\nQUIT\r\n"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// A list whose reply is 3.26 MB, far over the 1,000,000 characters a kept reply may have:
// every member reaches the list box, in order.
TEST_F(Exim, ExpandMailListTakesAListOfThreeMegabytes) {
  EximControl t;
  auto box = std::make_shared<RecordingListBox>();
  t.ctrl.SetListBoxName(box);
  t.ctrl.SetMailList("biglist");
  t.ctrl.SetRecvTimeout(30000);
  EXPECT_EQ(t.ctrl.ExpandMailList(), 0);
  ASSERT_EQ(box->items.size(), 64000u);
  EXPECT_EQ(box->items.front(), "<member-of-the-long-list-000000@test.example>");
  EXPECT_EQ(box->items.back(), "<member-of-the-long-list-063999@test.example>");
  EXPECT_EQ(t.log->Count("ListBoxPopulated"), 1);
}

TEST_F(Exim, ExpandMailListFillsTheListBox) {
  const struct {
    const char* list;
    int16_t status;
    Strings calls;
    int populated;
  } kCases[] = {
      {"team",
       0,
       {"Clear", "AddItem:<alice@test.example>", "AddItem:<bob@test.example>",
        "AddItem:<carol@test.example>"},
       1},
      {"nobody", 553, {"Clear"}, 0},
  };
  for (const auto& c : kCases) {
    EximControl t;
    t.ctrl.SetListBoxPopulatedWAV("filled.wav");
    auto box = std::make_shared<RecordingListBox>();
    t.ctrl.SetListBoxName(box);
    t.ctrl.SetMailList(c.list);
    EXPECT_EQ(t.ctrl.ExpandMailList(), c.status) << c.list;
    EXPECT_EQ(box->calls, c.calls) << c.list;
    EXPECT_EQ(t.log->Count("ListBoxPopulated"), c.populated) << c.list;
    EXPECT_EQ(t.log->Count("SocketClosed"), 1) << c.list;
    // The connection's and the closing sound are empty names here.
    Sounds want = {{"", kEventSoundFlags}, {"", kEventSoundFlags}};
    if (c.populated) want.insert(want.begin() + 1, {"filled.wav", kEventSoundFlags});
    EXPECT_EQ(t.sounds.calls(), want) << c.list;
  }
}

// --- Round trips: SendMail to exim, RETR from dovecot ---

struct Fetched {
  bool found = false;
  std::string body;
  std::string header;
};

// Finds the message with `subject` in `user`'s mailbox (newest first), deletes it and quits;
// new sessions until it is there or `timeout_s` passed. With `capture`, the raw RETR output of
// the message lands in that file.
Fetched FetchBySubject(const std::string& user, const std::string& subject,
                       const std::string& capture = "", double timeout_s = 15) {
  Fetched fetched;
  SilentSoundPlayer silent;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(int(timeout_s * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    CQVPOPCtrl pop(PlatformSocketLayer(), &silent);
    pop.OnResetState();
    pop.SetHostAddress("127.0.0.1");
    pop.SetMailPort(static_cast<int16_t>(GetPeers()->pop3_port));
    pop.SetUserName(user);
    pop.SetPassword(user + "pw");
    pop.SetRecvTimeout(5000);
    pop.SetLocalFileName(capture);
    if (pop.ConnectToPOPServer() != 0 && pop.USER() == 0 && pop.PASS() == 0 && pop.STAT() == 0) {
      for (int n = pop.GetTotalMessages(); n >= 1 && !fetched.found; --n) {
        pop.SetMessageNumber(std::to_string(n));
        if (pop.RETR() != 0 || pop.GetMessageSubject() != subject) continue;
        fetched.found = true;
        fetched.body = pop.GetMessageBody();
        fetched.header = pop.GetMessageHeader();
        pop.DELE();
      }
    }
    pop.QUIT();
    if (fetched.found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fetched;
}

struct SendResult {
  int16_t status;
  long long ms;
  size_t send_calls;
};

// Sends `body` from alice to `user` with SendMail and the given subject, counting send calls.
SendResult SendTo(const std::string& user, const std::string& subject, const std::string& body) {
  SendRecordingLayer layer;
  layer.keep_bytes = false;
  EximControl t(layer);
  t.ctrl.SetRecvTimeout(-1);  // the defaults: a big DATA must not be cut short
  t.ctrl.SetSendTimeout(-1);
  t.ctrl.SetSender("alice@test.example");
  t.ctrl.SetRecipient(user + "@test.example");
  t.ctrl.SetMessageSubject(subject);
  t.ctrl.SetMessageBody(body);
  const auto start = std::chrono::steady_clock::now();
  const int16_t status = t.ctrl.SendMail();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return {status, static_cast<long long>(ms), layer.calls().size()};
}

struct Body {
  const char* name;
  std::function<std::string()> make;
};

// Names the case in test listings.
void PrintTo(const Body& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public testing::TestWithParam<Body> {
 protected:
  void SetUp() override { QV_REQUIRE_PEERS(); }
};

TEST_P(RoundTrip, BodyArrivesAsSent) {
  const std::string user = "dave";
  const std::string body = GetParam().make();
  const std::string subject = "rt " + Token();
  const int before = test::CountMail(user);
  const SendResult sent = SendTo(user, subject, body);
  ASSERT_EQ(sent.status, 0);
  std::printf("SendMail %s (%zu bytes): %lld ms, %zu send calls\n", GetParam().name, body.size(),
              sent.ms, sent.send_calls);
  test::WaitForMail(user, before + 1);
  const Fetched got = FetchBySubject(user, subject);
  ASSERT_TRUE(got.found);
  // Bare CR and LF went out as CR LF; the body sits between the header's empty line and the
  // terminating line, each with its CR LF. A body with bytes above 127 goes as MIME text,
  // which decodes to the same.
  const std::string expected = NormalizeLineEnds(body) + "\r\n";
  if (mime::IsAscii(body)) {
    EXPECT_TRUE(got.body == "\r\n" + expected)
        << "got " << got.body.size() << " bytes, sent " << body.size();
  } else {
    // The bytes, not their reading in the labelled charset.
    std::string bytes;
    mime::ForEachLeaf(got.header.substr(2) + "\r\n" + got.body,
                      [&](const mime::Entity& e) { bytes = mime::DecodeBody(e); });
    // exim offers 8BITMIME: the text goes as it is, marked 8bit.
    EXPECT_NE(got.header.find("\r\nContent-Transfer-Encoding: 8bit"), std::string::npos);
    EXPECT_TRUE(bytes == expected) << "got " << bytes.size() << " bytes";
  }
  EXPECT_NE(got.header.find("\r\nTo: dave@test.example\r\nFrom: alice@test.example\r\nDate: "),
            std::string::npos);
}

std::string DotLines(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += i % 3 == 0 ? "." : i % 3 == 1 ? ".. dotted line " : "plain line ";
    text += std::to_string(i) + "\r\n";
  }
  return text;
}

// Each round trip costs some seconds of quiet periods, so the small cases share one body.
std::string MixedBody() {
  std::string text = ".first\r\n..second\r\nmid . dot\r\n";         // dots starting lines
  text += ".\r\nbetween lone dots\r\n.\r\n\r\n";                    // lone dots, an empty line
  text += std::string(998, 'L') + "\r\n";                           // the longest line allowed
  for (int c = 0x80; c <= 0xFF; ++c) text += static_cast<char>(c);  // 8-bit bytes
  text += "\r\ncaf\xc3\xa9 \xe9t\xe9\r\n";
  text += "bare\nline\rends\n.after a bare LF\n";  // sent as CR LF
  return text + ".";
}

INSTANTIATE_TEST_SUITE_P(Bodies, RoundTrip,
                         testing::Values(Body{"OneLine",
                                              [] { return std::string("Hello, Dave."); }},
                                         Body{"DotsLongLine8BitBareLineEnds", MixedBody},
                                         Body{"DotLines300K", [] { return DotLines(300000); }}),
                         [](const testing::TestParamInfo<Body>& info) { return info.param.name; });

TEST(RoundTripLarge, MegabyteBodyComparedInTheCaptureFile) {
  QV_REQUIRE_PEERS();
  const std::string user = "carol";
  const std::string body = DotLines(1 << 20);
  const std::string subject = "big " + Token();
  char path[] = "/tmp/qvmail-smtp-capture-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);

  const int before = test::CountMail(user);
  const SendResult sent = SendTo(user, subject, body);
  ASSERT_EQ(sent.status, 0);
  std::printf("SendMail 1 MB (%zu bytes): %lld ms, %zu send calls\n", body.size(), sent.ms,
              sent.send_calls);
  test::WaitForMail(user, before + 1);
  const Fetched got = FetchBySubject(user, subject, path);
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.body, "");  // beyond the POP3 control's cap

  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);
  const size_t header_end = raw.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  ASSERT_GE(raw.size(), header_end + 5);
  ASSERT_EQ(raw.substr(raw.size() - 5), "\r\n.\r\n");
  // From the CR LF before the body through the body's own CR LF, stuffing undone.
  const std::string region = raw.substr(header_end + 2, raw.size() - 3 - (header_end + 2));
  EXPECT_TRUE(RemoveDotStuffing(region) == "\r\n" + body + "\r\n");
}

}  // namespace
}  // namespace qvmail
