// Random and truncated replies: the pure rules in bulk against their invariants and a
// reference, and a handful through the socket, where the control must agree with the pure
// parse of what the server sent. Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pop/pop_ctrl.h"
#include "pop/pop_reply_reader.h"
#include "pop/pop_text.h"
#include "tests/pop/pop_test_util.h"
#include "tests/support/script_server.h"

namespace qvmail {
namespace test {
namespace {

// Pieces that make the parser's decisions likely to matter.
const std::vector<std::string> kPieces = {"\r\n",      "\r\n",     "\n",       "\r",
                                          ".",         "..",       "From:",    "from: ",
                                          "Date:",     "DATE:\t",  "Subject:", "Subject: ",
                                          " ",         "\t",       "x",        "yz",
                                          "+OK",       "-ERR",     ":",        std::string(1, '\0'),
                                          "\r\n.\r\n", "\r\n\r\n", "\n.\n",    "Delivery-Date: d"};

std::string RandomText(std::mt19937& rng, size_t max_pieces, bool allow_nul = true) {
  std::uniform_int_distribution<size_t> count(0, max_pieces);
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::string text;
  for (size_t n = count(rng); n > 0; --n) {
    const std::string& piece = kPieces[pick(rng)];
    if (!allow_nul && piece.find('\0') != std::string::npos) continue;
    text += piece;
  }
  return text;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Stuff(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (i >= 1 && text[i - 1] == '\r' && text[i] == '\n' && i + 1 < text.size() &&
        text[i + 1] == '.') {
      out += '.';
    }
  }
  return out;
}

TEST(PopFuzz, ParseMessageKeepsItsInvariantsOnRandomText) {
  std::mt19937 rng(20240101);
  for (int i = 0; i < 600; ++i) {
    std::string text = (i % 3 == 0 ? "" : "\r\n") + RandomText(rng, 40);
    const bool truncated = i % 5 == 0;
    ParsedMessage p = ParseMessage(text, truncated);
    SCOPED_TRACE(testing::Message() << "case " << i);
    if (!p.message.empty()) {
      EXPECT_TRUE(StartsWith(text, p.message));
      EXPECT_EQ(text.compare(p.message.size(), 5, "\r\n.\r\n"), 0);
    }
    if (!p.header.empty()) {
      EXPECT_TRUE(StartsWith(text, p.header));
      EXPECT_EQ(text.compare(p.header.size(), 4, "\r\n\r\n"), 0);
    }
    if (truncated) {
      EXPECT_EQ(p.message, "");
      EXPECT_EQ(p.body, "");
    }
    if (!p.body.empty()) {
      EXPECT_TRUE(StartsWith(p.body, "\r\n"));
      EXPECT_LE(p.body.size(), p.message.size());
    }
    for (const std::string* field : {&p.sender, &p.date, &p.subject}) {
      EXPECT_LE(field->size(), text.size());
      EXPECT_FALSE(!field->empty() && (field->front() == ' ' || field->front() == '\t'));
    }
  }
}

TEST(PopFuzz, RemoveDotStuffingUndoesStuffing) {
  std::mt19937 rng(7);
  for (int i = 0; i < 600; ++i) {
    std::string text = RandomText(rng, 40);
    EXPECT_EQ(RemoveDotStuffing(Stuff(text)), text) << "case " << i;
    EXPECT_LE(RemoveDotStuffing(text).size(), text.size());
  }
}

TEST(PopFuzz, ParseMessageCountAgreesWithTheCLibrary) {
  std::mt19937 rng(99);
  const char* kLead[] = {"", " ", "\t", "\t\t", "\r", "\v"};
  const char* kSign[] = {"", "+", "-", "--", "+-"};
  const char* kTail[] = {"", "x", "9z", ".5", "\r\n"};
  std::uniform_int_distribution<int> digits(0, 9);
  std::uniform_int_distribution<int> length(0, 12);
  for (int i = 0; i < 600; ++i) {
    std::string number = std::string(kLead[rng() % 6]) + kSign[rng() % 5];
    for (int n = length(rng); n > 0; --n) number += static_cast<char>('0' + digits(rng));
    number += kTail[rng() % 5];
    const bool has_space = i % 7 != 0;
    const std::string text = number + (has_space ? " 1234\r\n" : "\r\n");
    // Twelve digits at most: strtoll cannot overflow, and the low 16 bits are exact.
    const long long reference = std::strtoll(number.c_str(), nullptr, 10);
    const int16_t want = has_space && number.find(' ') == std::string::npos
                             ? static_cast<int16_t>(static_cast<uint16_t>(reference & 0xFFFF))
                             : 0;
    EXPECT_EQ(ParseMessageCount(text), want) << "\"" << text << "\"";
  }
}

// Random replies, each in random chunks, through STAT and RETR on one connection. The
// control's statuses and properties must match the pure rules applied to what was sent.
TEST(PopFuzz, RandomRepliesThroughTheSocketMatchThePureRules) {
  std::mt19937 rng(4242);
  struct Case {
    bool retr;
    std::string reply;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 12; ++i) {
    Case k{i % 2 == 1, ""};
    // Every shape in turn: anything at all, a status line alone, a whole message (twice).
    const int shape = (i / 2) % 4;
    if (shape == 0) k.reply = RandomText(rng, 12, false);  // anything at all
    if (shape >= 1) k.reply = "+OK " + RandomText(rng, 6, false) + "\r\n";
    if (k.retr && shape >= 2) k.reply += RandomText(rng, 30, false) + "\r\n.\r\n";
    if (k.reply.empty()) k.reply = "?";  // a reply the client can see
    cases.push_back(k);
  }
  ScriptServer server;
  server.Send("+OK\r\n");
  for (const Case& k : cases) {
    server.Expect(k.retr ? "RETR \r\n" : "STAT\r\n");
    for (size_t at = 0; at < k.reply.size();) {
      size_t piece = 1 + rng() % 40;
      server.Send(k.reply.substr(at, piece)).Pause(static_cast<int>(rng() % 40));
      at += piece;
    }
  }
  server.Start();
  JournaledControl c;
  // Replies that break the protocol (a line end inside a status line, text after the
  // terminator): only the quiet rule tells where such a reply ends.
  c.ctrl.SetFastReply(false);
  c.ctrl.SetHostAddress("127.0.0.1");
  c.ctrl.SetMailPort(server.mail_port());
  ASSERT_NE(c.ctrl.ConnectToPOPServer(), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << " \"" << k.reply << "\"");
    c.journal->Clear();
    const bool positive = IsPositiveReply(k.reply);
    auto start = std::chrono::steady_clock::now();
    if (!k.retr) {
      const int16_t before = c.ctrl.GetTotalMessages();
      EXPECT_EQ(c.ctrl.STAT(), positive ? 0 : 221);
      EXPECT_EQ(c.ctrl.GetTotalMessages(),
                positive ? ParseMessageCount(k.reply.size() > 4 ? k.reply.substr(4) : "") : before);
    } else {
      // A message only with its terminating line.
      PopReplyReader reader;
      reader.Reset(true, nullptr);
      reader.Feed(k.reply);
      const bool whole = positive && reader.complete();
      EXPECT_EQ(c.ctrl.RETR(), whole ? 0 : 227);
      EXPECT_EQ(c.journal->Packets(), k.reply);
      const size_t line_end = k.reply.find("\r\n");
      if (whole && line_end != std::string::npos) {
        ParsedMessage want = ParseMessage(k.reply.substr(line_end), false);
        EXPECT_EQ(c.ctrl.GetMessage(), want.message);
        EXPECT_EQ(c.ctrl.GetMessageHeader(), want.header);
        EXPECT_EQ(c.ctrl.GetMessageBody(), want.body);
        EXPECT_EQ(c.ctrl.GetSender(), want.sender);
        EXPECT_EQ(c.ctrl.GetMessageDate(), want.date);
        EXPECT_EQ(c.ctrl.GetMessageSubject(), want.subject);
      }
    }
    EXPECT_LT(ElapsedMs(start), 10000) << "bounded";
  }
  EXPECT_TRUE(server.WaitDone(5000));
  EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

}  // namespace
}  // namespace test
}  // namespace qvmail
