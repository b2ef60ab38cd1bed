// The POP3 rules that need no connection, fed bytes directly.
#include "pop/pop_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qvmail {
namespace {

// The compare covers three bytes and is case sensitive, so "+OKAY" passes and "+ok" fails. "+O"
// and the empty reply are shorter than the mark and must still come out negative.
TEST(PopReply, OnlyAnExactLeadingPlusOkIsPositive) {
  const struct {
    const char* reply;
    bool positive;
  } kCases[] = {
      {"+OK\r\n", true},            // bare status line
      {"+OK 2 320\r\n", true},      // with text
      {"+OK", true},                // exactly three characters
      {"+OKAY", true},              // only the first three count
      {"+ok ready\r\n", false},     // lower case
      {"+Ok\r\n", false},           // mixed case
      {"-ERR no such\r\n", false},  // negative
      {"+O", false},                // too short
      {"", false},                  // nothing received
      {" +OK\r\n", false},          // leading blank
  };
  for (const auto& c : kCases) EXPECT_EQ(IsPositiveReply(c.reply), c.positive) << c.reply;
}

// Each row ties a command code to the status its refusal reports and to its default wait for a
// reply. The statuses differ from one another, so a status names one command; NOOP has 0, which
// PopStatusText words as success.
TEST(PopCommandTable, StatusAndDefaultTimeoutPerCommand) {
  const struct {
    int32_t code;
    int16_t status;
    int32_t timeout_ms;
  } kCases[] = {
      {kPopPASS, 224, 20000},  {kPopUSER, 223, 20000},  {kPopQUIT, 225, 5000},
      {kPopSTAT, 221, 120000}, {kPopRSET, 228, 20000},  {kPopNOOP, 0, 20000},
      {kPopDELE, 226, 20000},  {kPopLIST, 222, 120000}, {kPopRETR, 227, 20000},
      {kPopCAPA, 229, 20000},  {kPopAUTH, 230, 20000},
      {kPopUIDL, 231, 120000}, {kPopTOP, 232, 20000},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(POPErrorCode(c.code), c.status) << c.code;
    EXPECT_EQ(PopDefaultReceiveTimeout(c.code), c.timeout_ms) << c.code;
  }
  // A code outside the table gives 0, the same value as NOOP, so a 0 from POPErrorCode does not
  // tell whether the code is known.
  for (int32_t unknown : {0, 16, 30, -1}) EXPECT_EQ(POPErrorCode(unknown), 0) << unknown;
}

// The space has to be there: "5\r\n" gives 0 although it starts with a digit. Within the part
// before the space, reading ends at the first character that is no digit, so "9x 1" gives 9.
TEST(ParseMessageCount, NumberBeforeTheFirstSpaceLow16Bits) {
  // The argument is the STAT reply after "+OK ".
  const struct {
    const char* text;
    // The 16-bit type is part of the rule: 70000 - 65536 = 4464, and 32768 has just its top bit
    // set, which reads as -32768. For the twenty nines, 10^20 is a multiple of 2^16, so one less
    // ends in sixteen set bits, which is -1.
    int16_t count;
  } kCases[] = {
      {"2 320\r\n", 2},                // usual reply
      {"12 34567\r\n", 12},            // two digits
      {"70000 1\r\n", 4464},           // low 16 bits of 70000
      {"65536 1", 0},                  // wraps to 0
      {"32768 1", -32768},             // low 16 bits read as signed
      {"5\r\n", 0},                    // no space after the count
      {"", 0},                         // nothing
      {"-3 0", -3},                    // a sign
      {"+7 0", 7},                     // plus sign
      {"\t4 0", 4},                    // leading white space other than a blank
      {" 4 0", 0},                     // the first space is at the start: nothing before it
      {"abc 1", 0},                    // no digits
      {"9x 1", 9},                     // digits up to the first other character
      {"- 1", 0},                      // sign without digits
      {"99999999999999999999 1", -1},  // too long for any integer: 10^20 - 1 ends in 0xFFFF
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseMessageCount(c.text), c.count) << c.text;
}

// What is looked for is CR LF dot dot, and one dot goes. In "\r\n..\r\n..\r\n" the CR LF after the
// first pair also opens the second line, so it must still be available for the next match.
TEST(RemoveDotStuffing, LinesStartingWithTwoDotsLoseOne) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"", ""},                                              // empty
      {"\r\nplain\r\n", "\r\nplain\r\n"},                    // nothing stuffed
      {"\r\n..x\r\n", "\r\n.x\r\n"},                         // first line
      {"\r\na\r\n..b\r\n..c\r\n", "\r\na\r\n.b\r\n.c\r\n"},  // several lines
      {"\r\n...\r\n", "\r\n..\r\n"},                         // three dots keep two
      {"\r\n..\r\n..\r\n", "\r\n.\r\n.\r\n"},                // adjacent stuffed lines
      {"\r\n.x\r\n", "\r\n.x\r\n"},                          // a single dot stays
      {"a..b\r\nc..", "a..b\r\nc.."},                        // dots inside a line stay
      {"\n..x", "\n..x"},                                    // bare LF is not a line start here
      {"\r\n..", "\r\n."},                                   // at the very end
  };
  for (const auto& c : kCases) EXPECT_EQ(RemoveDotStuffing(c.in), c.out) << c.in;
}

// The input is 800,000 bytes with 200,000 places to shorten. Erasing them one by one in place
// would move the rest of the string each time, some 80 billion byte moves. Only the text is
// compared, so lost speed shows in the running time and not as a failed expectation.
TEST(RemoveDotStuffing, StaysLinearOnLargeInput) {
  std::string in, out;
  for (int i = 0; i < 200000; ++i) in += "\r\n..";
  for (int i = 0; i < 200000; ++i) out += "\r\n.";
  EXPECT_EQ(RemoveDotStuffing(in), out);
}

// The fields that ParseMessage fills, for table rows.
struct Parsed {
  // Rows fill these by position, so the order matters: swapping two members still compiles but
  // checks the wrong fields. A row that gives {} expects six empty strings.
  std::string message, header, body, sender, date, subject;
};

// The checks are EXPECT and not ASSERT, so one bad row reports every field that differs, each
// labelled with the row's text.
void ExpectParsed(const std::string& text, bool truncated, const Parsed& want, const char* what) {
  // This is the overload that returns a new object; the one that fills an existing object is
  // exercised by the random test below.
  ParsedMessage got = ParseMessage(text, truncated);
  EXPECT_EQ(got.message, want.message) << what;
  EXPECT_EQ(got.header, want.header) << what;
  EXPECT_EQ(got.body, want.body) << what;
  EXPECT_EQ(got.sender, want.sender) << what;
  EXPECT_EQ(got.date, want.date) << what;
  EXPECT_EQ(got.subject, want.subject) << what;
}

TEST(ParseMessage, SplitsMessageHeaderAndBody) {
  // The text starts with CR LF because that pair is what marks a line start, for the first header
  // line as for the later ones.
  const std::string msg =
      "\r\nFrom: Alice <alice@test.example>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
      "Subject: Hello there\r\n\r\nLine one\r\n..dotted\r\n\r\n";
  // The end mark is CR LF dot CR LF, and its first CR LF is the last two bytes of msg. That is why
  // the expected message is msg less two bytes, while the body keeps that CR LF. The message also
  // keeps "..dotted" as received; only the body loses a dot.
  const std::string text = msg + ".\r\n";
  ExpectParsed(text, false,
               {msg.substr(0, msg.size() - 2),
                "\r\nFrom: Alice <alice@test.example>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000"
                "\r\nSubject: Hello there",
                "\r\nLine one\r\n.dotted\r\n\r\n", "Alice <alice@test.example>",
                "Mon, 1 Jan 2024 10:00:00 +0000", "Hello there"},
               "ordinary message");
}

TEST(ParseMessage, EdgeCases) {
  // A mark at offset 0 counts as absent: "\r\n.\r\n" gives no message, and a text opening with a
  // blank line has neither header nor body. Joining a folded line drops its CR LF and keeps the
  // blanks after it, so "a long" and "  subject" join with two spaces. In the last row the end
  // mark is at 6 and the blank line at 9, so the header takes in the dot and no body is left.
  const struct {
    const char* what;
    std::string text;
    bool truncated;
    Parsed want;
  } kCases[] = {
      {"empty message", "\r\n.\r\n", false, {}},
      {"no header lines: starts with a blank line",
       "\r\n\r\nbody\r\n.\r\n",
       false,
       {"\r\n\r\nbody", "", "", "", "", ""}},
      {"no blank line before the terminator",
       "\r\nSubject: s\r\nbody\r\n.\r\n",
       false,
       {"\r\nSubject: s\r\nbody", "", "", "", "", "s"}},
      {"no terminator at all (all but the header lost)",
       "\r\nSubject: s\r\n\r\nbody\r\n",
       false,
       {"", "\r\nSubject: s", "", "", "", "s"}},
      {"dot-stuffed body lines: Message keeps them, the body loses one dot",
       "\r\nA: 1\r\n\r\n..one\r\n...\r\nx\r\n.\r\n",
       false,
       {"\r\nA: 1\r\n\r\n..one\r\n...\r\nx", "\r\nA: 1", "\r\n.one\r\n..\r\nx\r\n", "", "", ""}},
      {"field names in other letter case",
       "\r\nFROM: a@x\r\ndate: d\r\nsUbJeCt: s\r\n\r\nb\r\n.\r\n",
       false,
       {"\r\nFROM: a@x\r\ndate: d\r\nsUbJeCt: s\r\n\r\nb", "\r\nFROM: a@x\r\ndate: d\r\nsUbJeCt: s",
        "\r\nb\r\n", "a@x", "d", "s"}},
      {"folded header lines are joined",
       "\r\nSubject: a long\r\n  subject\r\n\tline\r\nFrom:\r\n x@y\r\n\r\nb\r\n.\r\n",
       false,
       {"\r\nSubject: a long\r\n  subject\r\n\tline\r\nFrom:\r\n x@y\r\n\r\nb",
        "\r\nSubject: a long\r\n  subject\r\n\tline\r\nFrom:\r\n x@y", "\r\nb\r\n", "x@y", "",
        "a long  subject\tline"}},
      {"Delivery-Date and Resent-From above the real fields",
       "\r\nDelivery-Date: wrong\r\nResent-From: wrong\r\nDate: right\r\nFrom: "
       "me\r\n\r\nb\r\n.\r\n",
       false,
       {"\r\nDelivery-Date: wrong\r\nResent-From: wrong\r\nDate: right\r\nFrom: me\r\n\r\nb",
        "\r\nDelivery-Date: wrong\r\nResent-From: wrong\r\nDate: right\r\nFrom: me", "\r\nb\r\n",
        "me", "right", ""}},
      {"From: only in the body",
       "\r\nSubject: s\r\n\r\nFrom: not a header\r\n.\r\n",
       false,
       {"\r\nSubject: s\r\n\r\nFrom: not a header", "\r\nSubject: s", "\r\nFrom: not a header\r\n",
        "", "", "s"}},
      {"no space after the colon, and several blanks or tabs",
       "\r\nSubject:tight\r\nFrom: \t  spaced\r\nDate :obsolete form\r\n\r\n.\r\n",
       false,
       {"\r\nSubject:tight\r\nFrom: \t  spaced\r\nDate :obsolete form\r\n",
        "\r\nSubject:tight\r\nFrom: \t  spaced\r\nDate :obsolete form", "\r\n", "spaced",
        "obsolete form", "tight"}},
      {"first of repeated fields wins; a name that only begins the same does not count",
       "\r\nSubjects: no\r\nSubject: first\r\nSubject: second\r\n\r\n.\r\n",
       false,
       {"\r\nSubjects: no\r\nSubject: first\r\nSubject: second\r\n",
        "\r\nSubjects: no\r\nSubject: first\r\nSubject: second", "\r\n", "", "", "first"}},
      {"bare-LF terminator: the header fields still parse, Message does not",
       "\r\nFrom: f\nSubject: s\n\nbody\n.\n",
       false,
       {"", "", "", "f", "", "s"}},
      {"data after the terminator is not part of the message",
       "\r\nSubject: s\r\n\r\nb\r\n.\r\n+OK more\r\nFrom: late\r\n\r\n.\r\n",
       false,
       {"\r\nSubject: s\r\n\r\nb", "\r\nSubject: s", "\r\nb\r\n", "", "", "s"}},
      {"no blank line: a From: after the terminator is not a header",
       "\r\nSubject: s\r\n.\r\nFrom: late\r\n",
       false,
       {"\r\nSubject: s", "", "", "", "", "s"}},
      {"truncated: Message and body stay empty, header fields still parse",
       "\r\nFrom: f\r\nSubject: s\r\n\r\nbody\r\n.\r\n",
       true,
       {"", "\r\nFrom: f\r\nSubject: s", "", "f", "", "s"}},
      {"a terminator before the blank line leaves the body empty",
       "\r\nA: 1\r\n.\r\n\r\n",
       false,
       {"\r\nA: 1", "\r\nA: 1\r\n.", "", "", "", ""}},
  };
  for (const auto& c : kCases) ExpectParsed(c.text, c.truncated, c.want, c.what);
}

// The rules of ParseMessage spelled out the plain way (a search for each mark, then the body
// cut out and unstuffed), against the one-pass parser on random texts made of the marks.
ParsedMessage PlainParse(const std::string& text, bool truncated) {
  // Only message, header and body are worked out here; sender, date and subject stay empty, so
  // callers must not compare those with the parser's.
  ParsedMessage plain;
  const size_t a = text.find("\r\n.\r\n");
  const size_t b = text.find("\r\n\r\n");
  // The search can succeed at offset 0, where nothing precedes the mark; that is treated like no
  // mark at all.
  const bool has_end = a != std::string::npos && a > 0;
  const bool has_blank = b != std::string::npos && b > 0;
  if (has_end && !truncated) plain.message = text.substr(0, a);
  // Truncation does not matter here: the header is taken even when message and body are left
  // empty.
  if (has_blank) plain.header = text.substr(0, b);
  // The offsets cannot be equal, since the two marks differ in their third byte. With the end mark
  // first, a - b below would wrap around, as both are unsigned.
  if (has_end && has_blank && !truncated && a > b) {
    // The body runs from the second CR LF of the blank line through the first CR LF of the end
    // mark. For "\r\nA: 1\r\n\r\nb\r\n.\r\n", b is 6 and a is 11, so five bytes from 8 give
    // "\r\nb\r\n".
    std::string body = text.substr(b + 2, a - b);
    // The search resumes three bytes on, behind the dot that was kept. Resuming at hit would match
    // "\r\n..." a second time and take two dots instead of one.
    for (size_t hit = body.find("\r\n.."); hit != std::string::npos;
         hit = body.find("\r\n..", hit + 3)) {
      body.erase(hit + 2, 1);
    }
    plain.body = body;
  }
  return plain;
}

TEST(ParseMessage, OnePassAgreesWithThePlainRules) {
  // The seed is fixed and the standard defines this generator's output, so a failing round comes
  // back on every run.
  std::mt19937 random(7);
  // CR LF is listed twice to come up in two of eight draws, which makes whole marks likelier; the
  // lone "\r" and "\n" produce broken ones and pairs joined from two pieces.
  const char* const kPieces[] = {"\r\n", "\r\n", ".", "..", "\r", "\n", "a", "Subject: s"};
  ParsedMessage reused;  // also proves that every field is replaced, none left from before
  for (int round = 0; round < 20000; ++round) {
    // Even rounds open with a line start, so marks can also lie beyond offset 0 behind a proper
    // first line; odd rounds open with whatever is drawn.
    std::string text = round % 2 == 0 ? "\r\n" : "";
    for (int n = static_cast<int>(random() % 14); n > 0; --n) text += kPieces[random() % 8];
    // Every fifth round is truncated. Five is odd, so these rounds fall on both kinds of opening.
    const bool truncated = round % 5 == 0;
    const ParsedMessage plain = PlainParse(text, truncated);
    ParseMessage(text, truncated, &reused);
    ASSERT_EQ(reused.message, plain.message) << '"' << text << '"';
    ASSERT_EQ(reused.header, plain.header) << '"' << text << '"';
    ASSERT_EQ(reused.body, plain.body) << '"' << text << '"';
    // PlainParse has no header fields to offer, so these three are compared with a parse into a
    // new object. That shows that reuse changes nothing, while their values are checked by the
    // tables above.
    const ParsedMessage fresh = ParseMessage(text, truncated);
    ASSERT_EQ(reused.subject, fresh.subject) << '"' << text << '"';
    ASSERT_EQ(reused.sender, fresh.sender);
    ASSERT_EQ(reused.date, fresh.date);
  }
}

TEST(PopStatusText, NamesTheRefusedCommandOfEveryFailureStatus) {
  for (const PopCommand& command : kPopCommands) {
    // Status 0 means success, so a command without a failure status of its own has no refusal text
    // to look up.
    if (command.failure_status == 0) continue;
    EXPECT_EQ(PopStatusText(command.failure_status), std::string(command.name) + " refused");
  }
  EXPECT_EQ(PopStatusText(0), "success");
  EXPECT_EQ(PopStatusText(220), "the greeting was not +OK");
  EXPECT_EQ(PopStatusText(-1), "unknown status");
}

}  // namespace
}  // namespace qvmail
