#include "transport/reply_end.h"

#include <gtest/gtest.h>

#include <string>

namespace qvmail {
namespace {

constexpr size_t kNever = std::string::npos;

struct Case {
  const char* name;
  ReplyShape shape;
  std::string bytes;
  size_t end;  // the reply is complete once this many bytes arrived; kNever: not in `bytes`
};

const Case kCases[] = {
    // POP3 single line.
    {"positive line", ReplyShape::kPopLine, "+OK\r\n", 5},
    {"bare line feed", ReplyShape::kPopLine, "+OK 2 39\n", 9},
    {"negative line", ReplyShape::kPopLine, "-ERR no such message\r\n", 22},
    {"no line end yet", ReplyShape::kPopLine, "+OK 1 63", kNever},
    {"line then other bytes", ReplyShape::kPopLine, "+OK\r\nnext", 5},
    // POP3 multi-line (RETR, LIST without a number).
    {"list", ReplyShape::kPopMulti, "+OK 2 messages:\r\n1 63\r\n2 39\r\n.\r\n", 32},
    {"list with bare line feeds", ReplyShape::kPopMulti, "+OK\n1 63\n.\n", 11},
    {"bare-LF status line, CR LF terminator", ReplyShape::kPopMulti, "+OK\n1 63\r\n.\r\n", 13},
    {"bare-LF status line, mixed terminator", ReplyShape::kPopMulti, "+OK\n1 63\n.\r\n", 12},
    // After a CR LF status line a bare-LF "\n.\n" is text of the message, not its end.
    {"bare-LF terminator after CR LF", ReplyShape::kPopMulti,
     "+OK\r\nSubject: x\r\n\r\nline1\n.\nline2\r\n.\r\n", 37},
    {"bare-LF end after CR LF is none", ReplyShape::kPopMulti, "+OK\r\n1 63\n.\n", kNever},
    {"mixed end after CR LF is none", ReplyShape::kPopMulti, "+OK\r\n1 63\n.\r\n", kNever},
    {"bare-LF empty list after CR LF is none", ReplyShape::kPopMulti, "+OK\r\n.\n", kNever},
    {"empty list", ReplyShape::kPopMulti, "+OK\r\n.\r\n", 8},
    {"stuffed dots are no end", ReplyShape::kPopMulti, "+OK\r\n..\r\n...x\r\n.\r\n", 18},
    {"a line starting with a dot", ReplyShape::kPopMulti, "+OK\r\n.a\r\nb\r\n.\r\n", 15},
    {"dot and blank is no end", ReplyShape::kPopMulti, "+OK\r\n. \r\nx", kNever},
    {"dot and two CRs is no end", ReplyShape::kPopMulti, "+OK\r\n.\r\r\nx\r\n", kNever},
    {"empty lines", ReplyShape::kPopMulti, "+OK\n\r\n\n\r\n.\n", 11},
    {"message not ended", ReplyShape::kPopMulti, "+OK 9 octets\r\nSubject: x\r\n", kNever},
    {"terminator right after the status line", ReplyShape::kPopMulti, "+OK\n.\n", 6},
    {"negative answer is one line", ReplyShape::kPopMulti, "-ERR no such message\r\n", 22},
    {"negative answer ends at its line", ReplyShape::kPopMulti, "-ERR x\r\n.\r\n", 8},
    {"other answer is one line", ReplyShape::kPopMulti, "hello\n", 6},
    {"short status line", ReplyShape::kPopMulti, "+O\r\n", 4},
    {"status line not ended", ReplyShape::kPopMulti, "+OK 2 messages", kNever},
    // SMTP.
    {"greeting", ReplyShape::kSmtp, "220 mail.test ESMTP\r\n", 21},
    {"multi-line", ReplyShape::kSmtp, "250-a\r\n250-b\r\n250 c\r\n", 21},
    {"bare code", ReplyShape::kSmtp, "250\r\n", 5},
    {"bare code, bare line feed", ReplyShape::kSmtp, "250\n", 4},
    {"code and blank, bare line feed", ReplyShape::kSmtp, "221 bye\n", 8},
    {"bare code ends multi-line", ReplyShape::kSmtp, "250-a\r\n250\r\n", 12},
    {"reply then other bytes", ReplyShape::kSmtp, "250-SIZE 1\r\n250 HELP\r\n220 x\r\n", 22},
    {"continuation only", ReplyShape::kSmtp, "250-a\r\n250-b\r\n", kNever},
    {"last line not ended", ReplyShape::kSmtp, "250-a\r\n250 b", kNever},
    {"four digits", ReplyShape::kSmtp, "2500 x\r\n", kNever},
    {"two digits", ReplyShape::kSmtp, "25 x\r\n", kNever},
    {"no code", ReplyShape::kSmtp, "hello there\r\n", kNever},
    {"code then CR and more", ReplyShape::kSmtp, "250\rx\r\n", kNever},
    {"long continuation line", ReplyShape::kSmtp,
     "250-" + std::string(20000, 'x') + "\r\n250 end\r\n", 20015},
    // No protocol end: only silence ends these.
    {"quiet", ReplyShape::kQuiet, "+OK\r\n.\r\n250 x\r\n", kNever},
};

// Every reply cut in two at every byte: complete exactly when its end has arrived.
TEST(ReplyEndScanner, FindsTheEndWhereverTheBytesAreCut) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      ReplyEndScanner scanner;
      scanner.Reset(c.shape);
      EXPECT_EQ(scanner.Feed(c.bytes.data(), cut), c.end != kNever && c.end <= cut);
      EXPECT_EQ(scanner.Feed(c.bytes.data() + cut, c.bytes.size() - cut), c.end != kNever);
    }
  }
}

TEST(ReplyEndScanner, FindsTheEndOneByteAtATime) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplyEndScanner scanner;
    scanner.Reset(c.shape);
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      EXPECT_EQ(scanner.Feed(&c.bytes[i], 1), c.end != kNever && i + 1 >= c.end) << "byte " << i;
    }
  }
}

// The terminating line of a multi-line reply is looked for in the last bytes of what arrived:
// a server sends nothing after it unasked, and should one do so, only silence ends the reply.
TEST(ReplyEndScanner, MultiLineReplyEndsWithThePieceThatEndsInItsTerminator) {
  ReplyEndScanner scanner;
  scanner.Reset(ReplyShape::kPopMulti);
  EXPECT_FALSE(scanner.Feed("+OK\r\nx\r\n.\r\n+OK\r\n", 16));
  scanner.Reset(ReplyShape::kPopMulti);
  EXPECT_TRUE(scanner.Feed("+OK\r\nx\r\n.\r\n", 11));
  // A terminator left in the middle is not found by later pieces either.
  scanner.Reset(ReplyShape::kPopMulti);
  EXPECT_FALSE(scanner.Feed("+OK\r\n.\r\nmore", 12));
  EXPECT_FALSE(scanner.Feed(std::string(20000, 'x').data(), 20000));
}

TEST(ReplyEndScanner, StaysCompleteUntilReset) {
  ReplyEndScanner scanner;
  scanner.Reset(ReplyShape::kSmtp);
  EXPECT_TRUE(scanner.Feed("250 OK\r\n", 8));
  EXPECT_TRUE(scanner.Feed("250-", 4));
  EXPECT_TRUE(scanner.complete());
  scanner.Reset(ReplyShape::kSmtp);
  EXPECT_FALSE(scanner.complete());
  EXPECT_FALSE(scanner.Feed("250-", 4));
  // A reset also forgets a line in progress and a status line already judged.
  scanner.Reset(ReplyShape::kPopMulti);
  EXPECT_FALSE(scanner.Feed("+OK\r\nx", 6));
  scanner.Reset(ReplyShape::kPopMulti);
  EXPECT_TRUE(scanner.Feed("-ERR\r\n", 6));
}

}  // namespace
}  // namespace qvmail
