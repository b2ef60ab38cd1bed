// The POP3 reply reader: where each reply ends, the message bytes it hands on (dot-stuffing
// removed, terminator left out), for any cut of the stream into pieces; and the UIDL entries.
#include "pop/pop_reply_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pop/pop_text.h"

namespace qvmail {
namespace {

struct Expected {
  bool multi_line;
  std::string reply;  // the reply's bytes; more may follow it on the wire
  std::string status;
  std::string lines;  // what the sink receives
  bool complete;      // the reply ends within `reply`
};

const Expected kReplies[] = {
    // A message with stuffed lines: a line ".", a line "..", a line ".x".
    {true, "+OK 30 octets\r\nSubject: a\r\n\r\n..\r\n...\r\n..x\r\n.\r\n", "+OK 30 octets",
     "Subject: a\r\n\r\n.\r\n..\r\n.x\r\n", true},
    // Bare line feeds throughout.
    {true, "+OK\nline\n..dot\n.\n", "+OK", "line\n.dot\n", true},
    // An empty message.
    {true, "+OK\r\n.\r\n", "+OK", "", true},
    // A line ending in CR alone before the terminator stays as it came.
    {true, "+OK\r\na\rb\r\n.\r\n", "+OK", "a\rb\r\n", true},
    // ".\r" followed by more text is a stuffed line, not the end.
    {true, "+OK\r\n.\rx\r\n.\r\n", "+OK", "\rx\r\n", true},
    // A refusal ends with its status line even where lines were expected.
    {true, "-ERR no such message\r\n", "-ERR no such message", "", true},
    // One-line replies.
    {false, "+OK 2 320\r\n", "+OK 2 320", "", true},
    {false, "+OK Marked to be deleted.\n", "+OK Marked to be deleted.", "", true},
    // Cut short: no terminating line, or not even a whole status line.
    {true, "+OK\r\nhalf a li", "+OK", "half a li", false},
    {true, "+OK\r\nline\r\n", "+OK", "line\r\n", false},
    {true, "+OK\r\nline\r\n.", "+OK", "line\r\n", false},
    {true, "+O", "+O", "", false},
};

// Feeds `stream` cut at `cuts` and checks the reader's verdict and output.
void ExpectRead(const Expected& e, const std::string& stream, const std::vector<size_t>& cuts) {
  PopReplyReader reader;
  StringSink sink;
  reader.Reset(e.multi_line, &sink);
  size_t consumed = 0, at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    const size_t used = reader.Feed(std::string_view(stream).substr(at, end - at));
    consumed += used;
    if (used < end - at) {
      EXPECT_TRUE(reader.complete()) << "stopped early";
      break;
    }
    at = end;
  }
  EXPECT_EQ(reader.complete(), e.complete);
  EXPECT_EQ(reader.status_line(), e.status);
  EXPECT_EQ(sink.text, e.lines);
  EXPECT_EQ(reader.delivered(), e.lines.size());
  if (e.complete) {
    EXPECT_EQ(consumed, e.reply.size()) << "bytes of the next reply taken";
  }
}

TEST(PopReplyReader, EveryReplyCutAtEveryByteReadsTheSame) {
  const std::string kNext = "+OK next\r\n";
  for (const Expected& e : kReplies) {
    SCOPED_TRACE(e.reply);
    // Followed by the next reply of a pipelined session, which must stay unread.
    const std::string stream = e.complete ? e.reply + kNext : e.reply;
    ExpectRead(e, stream, {});
    for (size_t cut = 0; cut <= stream.size(); ++cut) ExpectRead(e, stream, {cut});
  }
}

TEST(PopReplyReader, PipelinedRepliesSplitExactlyInAnyChunking) {
  std::mt19937 rng(7);
  std::vector<const Expected*> sequence;
  std::string stream;
  for (int i = 0; i < 40; ++i) {
    const Expected& e = kReplies[rng() % 8];  // the complete ones
    sequence.push_back(&e);
    stream += e.reply;
  }
  for (int round = 0; round < 50; ++round) {
    size_t at = 0, next_cut = 0;
    size_t reply = 0;
    PopReplyReader reader;
    StringSink sink;
    reader.Reset(sequence[0]->multi_line, &sink);
    while (at < stream.size()) {
      if (next_cut <= at) next_cut = at + 1 + rng() % 20;
      const size_t end = std::min(next_cut, stream.size());
      at += reader.Feed(std::string_view(stream).substr(at, end - at));
      if (reader.complete()) {
        ASSERT_LT(reply, sequence.size());
        EXPECT_EQ(sink.text, sequence[reply]->lines) << "reply " << reply;
        EXPECT_EQ(reader.status_line(), sequence[reply]->status) << "reply " << reply;
        if (++reply < sequence.size()) {
          sink.text.clear();
          reader.Reset(sequence[reply]->multi_line, &sink);
        }
      }
    }
    EXPECT_EQ(reply, sequence.size());
  }
}

TEST(PopReplyReader, AHugeStatusLineIsCutButItsEndStillFound) {
  PopReplyReader reader;
  reader.Reset(false, nullptr);
  const std::string line = "+OK " + std::string(100000, 'x') + "\r\n+OK after\r\n";
  EXPECT_EQ(reader.Feed(line), line.size() - 11);
  EXPECT_TRUE(reader.complete());
  EXPECT_EQ(reader.status_line().size(), PopReplyReader::kStatusLineCap);
}

TEST(ParseUidlEntry, NumberBlankAndAPrintableId) {
  const struct {
    const char* line;
    bool ok;
    int32_t number;
    const char* id;
  } kCases[] = {
      {"1 000000016b2ad864", true, 1, "000000016b2ad864"},
      {"12  abc\r\n", true, 12, "abc"},  // more blanks, line end dropped
      {"3\tx!~y", true, 3, "x!~y"},      // a tab, any printable id
      {"4 abc  ", true, 4, "abc"},       // trailing blanks dropped
      {"5 a b", true, 5, "a b"},         // the id runs to the line end
      {"", false, 0, ""},                // nothing
      {"7", false, 0, ""},               // no id
      {"7 ", false, 0, ""},              // a blank id
      {"x 1", false, 0, ""},             // no number
      {"99999999999 a", false, 0, ""},   // a number out of range
      {"8 a\x01z", false, 0, ""},        // a control character in the id
  };
  for (const auto& c : kCases) {
    int32_t number = 0;
    std::string id;
    EXPECT_EQ(ParseUidlEntry(c.line, &number, &id), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(number, c.number) << c.line;
    EXPECT_EQ(id, c.id) << c.line;
  }
}

TEST(SplitListing, LinesUpToTheTerminatorUnstuffed) {
  EXPECT_EQ(SplitListing("1 a\r\n2 b\r\n.\r\nafter\r\n"), (std::vector<std::string>{"1 a", "2 b"}));
  EXPECT_EQ(SplitListing("..x\n.\n"), (std::vector<std::string>{".x"}));
  EXPECT_EQ(SplitListing("1 a\r\n2 b"), (std::vector<std::string>{"1 a", "2 b"}));
  EXPECT_TRUE(SplitListing("").empty());
}

}  // namespace
}  // namespace qvmail
