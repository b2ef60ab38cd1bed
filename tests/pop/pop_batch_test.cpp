// The POP3 control's additions beyond the classic members, against the scripted server:
// the batch retrieval (pipelined replies in any chunking, a stall or close in the middle of a
// message), UIDL and TOP replies cut at every byte, MessageSizeLimit and the message sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "framework/object.h"
#include "pop/pop_ctrl.h"
#include "tests/pop/pop_test_util.h"
#include "tests/support/script_server.h"

namespace qvmail {
namespace test {
namespace {

// Records what a batch tells its caller; asks for every whole message to be deleted when
// `remove`.
class Recorder : public PopBatchHandler {
 public:
  explicit Recorder(bool remove) : remove_(remove) {}
  ByteSink* OpenMessage(int32_t number) override {
    opened.push_back(number);
    return &messages[number];
  }
  bool CloseMessage(int32_t number, int16_t status) override {
    closed[number] = status;
    return remove_;
  }
  void Deleted(int32_t number, int16_t status) override { deleted[number] = status; }

  std::vector<int32_t> opened;
  std::map<int32_t, StringSink> messages;
  std::map<int32_t, int16_t> closed;
  std::map<int32_t, int16_t> deleted;

 private:
  bool remove_;
};

std::string Retr(int n) { return "RETR " + std::to_string(n) + "\r\n"; }

// Three messages as the server sends them and as they are stored.
const struct {
  std::string wire;
  std::string stored;
} kMessages[] = {
    {"+OK 30 octets\r\nSubject: one\r\n\r\n..\r\n...\r\n.\r\n", "Subject: one\r\n\r\n.\r\n..\r\n"},
    {"+OK\r\nSubject: two\r\n\r\n" + std::string(40000, 'b') + "\r\n.\r\n",
     "Subject: two\r\n\r\n" + std::string(40000, 'b') + "\r\n"},
    {"+OK\r\nSubject: three\r\n\r\nlast\r\n.\r\n", "Subject: three\r\n\r\nlast\r\n"},
};

TEST(PopBatch, PipelinedRepliesInAnyChunkingGiveEachMessageItsBytesAndEvents) {
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::string replies;
    std::vector<size_t> ends;  // where each reply ends in the stream
    for (const auto& m : kMessages) {
      replies += m.wire;
      ends.push_back(replies.size());
    }
    // Near a reply's end: single bytes to a few (every other round); elsewhere any size.
    auto near_an_end = [&](size_t at) {
      for (size_t end : ends) {
        if (at + 64 >= end && at <= end + 64) return true;
      }
      return false;
    };
    ScriptServer server;
    server.Send("+OK\r\n").Expect(Retr(1) + Retr(2) + Retr(3));
    for (size_t at = 0; at < replies.size();) {
      const size_t piece = 1 + rng() % (round % 2 == 0 && near_an_end(at) ? 7 : 20000);
      server.Send(replies.substr(at, piece));
      if (rng() % 4 == 0) server.Pause(static_cast<int>(rng() % 20));
      at += piece;
    }
    // The deletes follow each stored message, in order.
    server.Expect("DELE 1\r\nDELE 2\r\nDELE 3\r\n").Send("+OK\r\n+OK\r").Send("\n-ERR no\r\n");
    server.Start();
    JournaledControl c;
    c.ctrl.SetHostAddress("127.0.0.1");
    c.ctrl.SetMailPort(server.mail_port());
    ASSERT_NE(c.ctrl.ConnectToPOPServer(), 0);
    c.journal->Clear();
    std::vector<std::string> replies_seen;  // LastReply in each MessageReceived
    c.journal->on_event = [&](int32_t dispid) {
      if (dispid == CQVPOPCtrl::kEventMessageReceived) {
        replies_seen.push_back(c.ctrl.GetLastReply());
      }
    };
    Recorder recorder(true);
    EXPECT_EQ(c.ctrl.RetrieveBatch({1, 2, 3}, 8, recorder), 226);  // the third DELE refused
    EXPECT_EQ(replies_seen,
              (std::vector<std::string>{kMessages[0].wire, kMessages[1].wire, kMessages[2].wire}));
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(recorder.messages[n].text, kMessages[n - 1].stored) << n;
      EXPECT_EQ(recorder.closed[n], 0) << n;
    }
    EXPECT_EQ(recorder.deleted, (std::map<int32_t, int16_t>{{1, 0}, {2, 0}, {3, 226}}));
    // As one RETR each: every received byte announced once, one MessageReceived a message.
    EXPECT_EQ(c.journal->Packets(), replies + "+OK\r\n+OK\r\n-ERR no\r\n");
    EXPECT_EQ(std::count(c.journal->log.begin(), c.journal->log.end(), "MessageReceived"), 3);
    EXPECT_EQ(std::count(c.journal->log.begin(), c.journal->log.end(), "PacketSent"), 6);
    EXPECT_EQ(c.ctrl.GetMessageSubject(), "three");
    EXPECT_EQ(c.ctrl.GetLastReply(), "-ERR no\r\n");
    EXPECT_TRUE(server.WaitDone(5000));
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
  }
}

TEST(PopBatch, OneAtATimeWaitsForEachReply) {
  ScriptServer server;
  server.Send("+OK\r\n");
  for (int n = 1; n <= 3; ++n) server.Expect(Retr(n)).Send(kMessages[n - 1].wire);
  server.Start();
  JournaledControl c;
  c.ctrl.SetHostAddress("127.0.0.1");
  c.ctrl.SetMailPort(server.mail_port());
  ASSERT_NE(c.ctrl.ConnectToPOPServer(), 0);
  Recorder recorder(false);
  EXPECT_EQ(c.ctrl.RetrieveBatch({1, 2, 3}, 1, recorder), 0);
  EXPECT_EQ(recorder.messages[2].text, kMessages[1].stored);
  EXPECT_TRUE(recorder.deleted.empty());
  EXPECT_TRUE(server.WaitDone(5000));
  EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

// A server that stalls or closes inside the second message: 227 for it, the run ends there,
// and no DELE goes out for a message that did not come whole.
TEST(PopBatch, AStallOrCloseMidMessageEndsTheRunWithoutDeletingIt) {
  for (bool stall : {true, false}) {
    SCOPED_TRACE(stall ? "stall" : "close");
    ScriptServer server;
    server.Send("+OK\r\n").Expect(Retr(1) + Retr(2) + Retr(3));
    server.Send(kMessages[0].wire).Send("+OK\r\nSubject: two\r\n\r\nhalf a me");
    if (stall) {
      server.Stall();
    } else {
      server.Close();
    }
    server.Start();
    JournaledControl c;
    c.ctrl.SetHostAddress("127.0.0.1");
    c.ctrl.SetMailPort(server.mail_port());
    c.ctrl.SetRecvTimeout(300);
    ASSERT_NE(c.ctrl.ConnectToPOPServer(), 0);
    Recorder recorder(false);
    EXPECT_EQ(c.ctrl.RetrieveBatch({1, 2, 3}, 8, recorder), 227);
    EXPECT_EQ(recorder.closed, (std::map<int32_t, int16_t>{{1, 0}, {2, 227}}));
    EXPECT_EQ(recorder.opened, (std::vector<int32_t>{1, 2}));
    EXPECT_TRUE(recorder.deleted.empty());
    EXPECT_EQ(c.ctrl.GetMessageSubject(), "one") << "the cut message is not taken";
  }
}

// Every prefix of a UIDL listing or a TOP reply, then a closed connection: the failure status
// and the results as they were; only the whole reply succeeds.
TEST(PopCutReplies, UidlAndTopCutAtEveryByteFailCleanly) {
  const std::string kListing = "+OK\r\n1 aaa\r\n2 b.b\r\n.\r\n";
  const std::string kTop = "+OK\r\nSubject: top\r\n\r\nline\r\n.\r\n";
  const struct {
    const char* what;
    std::string sent;
    std::string reply;
    bool top;
  } kCases[] = {
      {"UIDL listing", "UIDL\r\n", kListing, false},
      {"UIDL n", "UIDL 2\r\n", "+OK 2 b.b\r\n", false},
      {"TOP", "TOP 2 1\r\n", kTop, true},
  };
  for (const auto& k : kCases) {
    for (size_t cut = 0; cut <= k.reply.size(); ++cut) {
      SCOPED_TRACE(std::string(k.what) + " cut at " + std::to_string(cut));
      ScriptServer server;
      server.Send("+OK\r\n").Expect(k.sent).Send(k.reply.substr(0, cut)).Close();
      server.Start();
      JournaledControl c;
      c.ctrl.SetHostAddress("127.0.0.1");
      c.ctrl.SetMailPort(server.mail_port());
      c.ctrl.SetRecvTimeout(100);
      c.ctrl.SetFastReply(true);  // no quiet period after each greeting: ~100 connections
      c.ctrl.SetMessageNumber(k.sent == "UIDL\r\n" ? "" : "2");
      c.ctrl.SetTopLines(1);
      ASSERT_NE(c.ctrl.ConnectToPOPServer(), 0);
      const bool whole = cut == k.reply.size();
      if (k.top) {
        EXPECT_EQ(c.ctrl.TOP(), whole ? 0 : 232);
        EXPECT_EQ(c.ctrl.GetMessageSubject(), whole ? "top" : "");
      } else {
        EXPECT_EQ(c.ctrl.UIDL(), whole ? 0 : 231);
        const std::string id = k.sent == "UIDL\r\n" ? "1 aaa\r\n2 b.b" : "b.b";
        EXPECT_EQ(c.ctrl.GetUniqueID(), whole ? id : "");
      }
      EXPECT_TRUE(server.WaitDone(5000));
    }
  }
}

// The listing fills the host's list box as list expansion does: cleared, then one entry each.
TEST(PopUidl, ListingFillsTheListBoxOneEntryALine) {
  class Box : public Object {
   public:
    HResult GetIdOfName(const std::string& name, int32_t* dispid) override {
      *dispid = name == "Clear" ? 1 : name == "AddItem" ? 2 : 0;
      return *dispid == 0 ? kDispEUnknownName : kSOk;
    }
    HResult Invoke(int32_t dispid, uint16_t, const std::vector<Value>& args, Value*) override {
      calls.push_back(dispid == 1 ? "Clear" : "AddItem " + args.at(0).string_value());
      return kSOk;
    }
    std::vector<std::string> calls;
  };
  ScriptServer server;
  server.Send("+OK\r\n")
      .Expect("UIDL\r\n")
      .Send("+OK\r\n1 aaa\r\n2  bbb \r\nbad\r\n3 ..c\r\n.\r\n");
  server.Start();
  JournaledControl c;
  auto box = std::make_shared<Box>();
  c.ctrl.SetHostAddress("127.0.0.1");
  c.ctrl.SetMailPort(server.mail_port());
  c.ctrl.SetListBoxName(box);
  ASSERT_NE(c.ctrl.ConnectToPOPServer(), 0);
  EXPECT_EQ(c.ctrl.UIDL(), 0);
  EXPECT_EQ(box->calls,
            (std::vector<std::string>{"Clear", "AddItem 1 aaa", "AddItem 2 bbb", "AddItem 3 ..c"}));
  EXPECT_EQ(c.ctrl.GetUniqueID(), "1 aaa\r\n2 bbb\r\n3 ..c");
}

// MessageSizeLimit: the cap of the kept reply; the sink still receives the whole message, and a
// truncated retrieval says so in Truncated.
TEST(PopLimits, SizeLimitCutsTheResultsButNotTheSink) {
  const std::string body(300000, 'z');
  const std::string wire = "+OK\r\nSubject: big\r\n\r\n" + body + "\r\n.\r\n";
  const struct {
    int32_t limit;
    bool truncated;
  } kCases[] = {{0, false}, {1000000, false}, {100000, true}, {10, true}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.limit);
    ScriptServer server;
    server.Send("+OK\r\n").Expect("RETR 1\r\n").Send(wire);
    server.Start();
    JournaledControl c;
    StringSink sink;
    c.ctrl.SetHostAddress("127.0.0.1");
    c.ctrl.SetMailPort(server.mail_port());
    c.ctrl.SetMessageNumber("1");
    c.ctrl.SetMessageSizeLimit(k.limit);
    c.ctrl.set_message_sink(&sink);
    ASSERT_NE(c.ctrl.ConnectToPOPServer(), 0);
    EXPECT_EQ(c.ctrl.RETR(), 0);
    EXPECT_EQ(c.ctrl.GetTruncated(), k.truncated);
    EXPECT_EQ(sink.text, "Subject: big\r\n\r\n" + body + "\r\n");
    EXPECT_EQ(c.ctrl.GetMessageBody().size(), k.truncated ? 0u : body.size() + 4);
    EXPECT_LE(c.ctrl.GetLastReply().size(), k.limit == 0 ? wire.size() : size_t(k.limit));
  }
  CQVPOPCtrl ctrl;
  EXPECT_EQ(ctrl.GetMessageSizeLimit(), 1000000);
  EXPECT_EQ(ctrl.SetMessageSizeLimit(-1), kCtlEInvalidPropertyValue);
  EXPECT_EQ(ctrl.GetMessageSizeLimit(), 1000000);
}

}  // namespace
}  // namespace test
}  // namespace qvmail
