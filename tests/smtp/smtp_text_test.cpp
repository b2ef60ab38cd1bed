#include "smtp/smtp_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "pop/pop_text.h"

namespace qvmail {
namespace {

using Strings = std::vector<std::string>;

TEST(ReplyCode, TakenFromTheLastCompleteLine) {
  const struct {
    const char* reply;
    int32_t code;
  } kCases[] = {
      {"250 OK\r\n", 250},                       // one line
      {"250-first\r\n250 last\r\n", 250},        // continuation, then the last line
      {"250-only a continuation\r\n", 250},      // the "-" is not examined
      {"550-refused\r\n250 but this\r\n", 250},  // the last line decides...
      {"250-fine\r\n550 but not\r\n", 550},      // ...both ways
      {"250 OK", -1},                            // no line end: no code
      {"250\n", 250},                            // bare line feed
      {"25\r\n", 25},                            // short number
      {"OK\r\n", -1},                            // no number
      {"250 OK\r\n\r\n", -1},                    // ends with an empty line
      {"25\n", -1},                              // fewer than four characters
      {"", -1},                                  // nothing received
      {"000 zero\r\n", -1},                      // 0 stands for no code
      {" 250 x\r\n", 25},                        // atoi reading of the first three characters
      {"2505 x\r\n", 250},                       // only three digits are read
      {"220 hi\r\n250 OK\n", 250},               // an earlier reply collected along
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseReplyCode(c.reply), c.code) << '"' << c.reply << '"';
  }
}

TEST(CleanAddress, TakesTheBareMailbox) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"Alice Smith <alice@x>", "alice@x"},  // display name and brackets
      {"alice@x (Alice Smith)", "alice@x"},  // comment in parentheses
      {"  alice@x \t", "alice@x"},           // blanks on both sides
      {" <alice@x> ", "alice@x"},            // brackets only
      {"", ""},                              // empty
      {" \t\r\n", ""},                       // blanks only
      {" alice@x> ", " alice@x> "},          // ">" without "<": the untrimmed text
      {" (alice@x)", " (alice@x)"},          // ")" without a blank: the untrimmed text
      {"<a b@x>", "a b@x"},                  // blanks inside brackets stay
      {"A <B> <c@x>", "B> <c@x"},            // after the first "<"
      {"x <c@x> y", "x <c@x> y"},            // brackets not at the end: trimmed text
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CleanAddress(c.in), c.out) << '"' << c.in << '"';
  }
}

TEST(SplitAddressList, GivesTheAddressesInOrder) {
  const struct {
    const char* list;
    Strings addresses;
  } kCases[] = {
      {"", {}},                                         // nothing sent
      {"a@x", {"a@x"}},                                 // one address
      {"a@x, b@x", {"a@x", " b@x"}},                    // blanks are CleanAddress's
      {"a@x,,b@x", {"a@x", "", "b@x"}},                 // an empty entry is sent
      {"a@x,", {"a@x", ""}},                            // a trailing comma too
      {",a@x,b@x", {",a@x,b@x"}},                       // a leading comma: one address
      {"   ", {"   "}},                                 // blanks are not empty
      {"Smith, John <j@x>", {"Smith", " John <j@x>"}},  // a comma in a name splits
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SplitAddressList(c.list), c.addresses) << '"' << c.list << '"';
  }
}

TEST(NormalizeLineEnds, MakesEveryLineEndCrLf) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n"},  // already CR LF
      {"a\nb\n", "a\r\nb\r\n"},      // bare LF
      {"a\rb\r", "a\r\nb\r\n"},      // bare CR
      {"\r\r\n\n", "\r\n\r\n\r\n"},  // CR, CR LF, LF
      {"\n\r", "\r\n\r\n"},          // LF CR is two line ends
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(NormalizeLineEnds(c.in), c.out) << c.in;
}

TEST(DotStuffing, DoublesTheDotThatStartsALine) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"a\r\n.\r\nb", "a\r\n..\r\nb"},           // a lone dot
      {"a\r\n.x\r\n..y", "a\r\n..x\r\n...y"},    // one more dot each
      {"a\r\n.\r\n.\r\n", "a\r\n..\r\n..\r\n"},  // consecutive dot lines
      {"a.b\r\nc. d", "a.b\r\nc. d"},            // dots inside lines stay
      {"a\n.b", "a\n.b"},                        // only after CR LF
  };
  for (const auto& c : kCases) EXPECT_EQ(AddDotStuffing(c.in), c.out) << c.in;
}

TEST(DotStuffing, RemovingItGivesTheTextBack) {
  std::mt19937 random(20240611);
  const char kAlphabet[] = {'.', '.', '\r', '\n', 'a', ' '};
  for (int round = 0; round < 2000; ++round) {
    std::string text = "To: x";
    const size_t length = random() % 80;
    for (size_t i = 0; i < length; ++i) text += kAlphabet[random() % sizeof kAlphabet];
    ASSERT_EQ(RemoveDotStuffing(AddDotStuffing(text)), text) << round;
  }
  // Many dot lines in a big text: one pass, so this stays quick.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "\r\n.";
  const std::string stuffed = AddDotStuffing(big);
  EXPECT_EQ(stuffed.size(), big.size() + 200000);
  EXPECT_EQ(RemoveDotStuffing(stuffed), big);
}

MessageFields Fields(std::string cc, std::string body) {
  MessageFields f;
  f.recipient = "to@x";
  f.cc = std::move(cc);
  f.sender = "from@x";
  f.date = "Fri, 18 Dec 1998 14:03:09 -0500";
  f.subject = "Hi";
  f.x_mailer = "XM";
  f.body = std::move(body);
  return f;
}

TEST(ComposeMessage, HeaderLinesEmptyLineBodyAndLineEnd) {
  const std::string kTo = "To: to@x\r\n";
  const std::string kRest =
      "From: from@x\r\nDate: Fri, 18 Dec 1998 14:03:09 -0500\r\nSubject: Hi\r\nX-Mailer: "
      "XM\r\n\r\n";
  const struct {
    const char* cc;
    const char* body;
    std::string text;
  } kCases[] = {
      {"", "Hello", kTo + kRest + "Hello\r\n"},                               // no CC line
      {"c@x, d@x", "Hello", kTo + "CC: c@x, d@x\r\n" + kRest + "Hello\r\n"},  // CC after To
      {"", "", kTo + kRest + "\r\n"},                              // empty body: one line
      {"", "a\r\n", kTo + kRest + "a\r\n\r\n"},                    // body ending in CR LF
      {"", "a\nb\rc\r\nd", kTo + kRest + "a\r\nb\r\nc\r\nd\r\n"},  // bare LF and CR
      {"", ".\r\n.x\n.", kTo + kRest + "..\r\n..x\r\n..\r\n"},     // dots, also after LF
      {"", "a\r\n.\r\nb", kTo + kRest + "a\r\n..\r\nb\r\n"},       // no early end
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ComposeMessage(Fields(c.cc, c.body)), c.text) << '"' << c.body << '"';
  }
}

TEST(ComposeMessage, EmptyValuesKeepTheirLinesAndValuesAreUnchanged) {
  MessageFields empty;
  EXPECT_EQ(ComposeMessage(empty),
            "To: \r\nFrom: \r\nDate: \r\nSubject: \r\nX-Mailer: \r\n\r\n\r\n");

  MessageFields odd = Fields("", "b");
  odd.subject = "  two  blanks, <no> change ";
  odd.recipient = "Smith, John <j@x>";
  odd.sender = "x\n.y";  // a line end in a value is normalized and stuffed like the body's
  const std::string text = ComposeMessage(odd);
  EXPECT_NE(text.find("\r\nSubject:   two  blanks, <no> change \r\n"), std::string::npos);
  EXPECT_EQ(text.compare(0, 25, "To: Smith, John <j@x>\r\nFr"), 0);
  EXPECT_NE(text.find("From: x\r\n..y\r\n"), std::string::npos);
}

// Sets (or, with null, removes) the TZ variable; FormatMessageDate re-reads it itself.
void SetTimeZone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz != nullptr ? tz : "");
#else
  if (tz != nullptr) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
#endif
}

class MessageDate : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
  }
  void TearDown() override { SetTimeZone(had_tz_ ? saved_tz_.c_str() : nullptr); }
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(MessageDate, LocalTimeWithTheTrueOffset) {
  // POSIX zone strings: the offset is west of UTC, so "XXX-13" is thirteen hours east.
  const struct {
    const char* tz;
    std::time_t when;
    const char* text;
    bool posix_rules = false;  // a daylight-saving rule, which the Windows C runtime cannot read
  } kCases[] = {
      {"EST5", 914007789, "Fri, 18 Dec 1998 14:03:09 -0500"},      // the documented example
      {"IST-5:30", 914007789, "Sat, 19 Dec 1998 00:33:09 +0530"},  // already the next day
      {"UTC0", 914007789, "Fri, 18 Dec 1998 19:03:09 +0000"},      // exactly UTC
      {"AAA0:30", 914007789, "Fri, 18 Dec 1998 18:33:09 -0030"},   // half an hour west
      {"TOT-13", 914007789, "Sat, 19 Dec 1998 08:03:09 +1300"},    // +13 stays +13
      {"LIN-14", 914007789, "Sat, 19 Dec 1998 09:03:09 +1400"},    // the easternmost zone
      {"BIT12", 914007789, "Fri, 18 Dec 1998 07:03:09 -1200"},     // the westernmost zone
      {"BIT12", 891133200, "Sat, 28 Mar 1998 13:00:00 -1200"},     // ...on the previous day
      {"IST-5:30", 915147000, "Fri,  1 Jan 1999 05:00:00 +0530"},  // across a year
      {"EST5", 912859200, "Sat,  5 Dec 1998 07:00:00 -0500"},      // a one-digit day
      {"CET-1CEST,M3.5.0,M10.5.0/3", 891133199, "Sun, 29 Mar 1998 01:59:59 +0100", true},  // winter
      {"CET-1CEST,M3.5.0,M10.5.0/3", 891133200, "Sun, 29 Mar 1998 03:00:00 +0200", true},  // summer
      {"CET-1CEST,M3.5.0,M10.5.0/3", 899294400, "Wed,  1 Jul 1998 14:00:00 +0200", true},  // summer
  };
#ifdef _WIN32
  SetTimeZone("EST5");
  if (FormatMessageDate(914007789) != "Fri, 18 Dec 1998 14:03:09 -0500") {
    GTEST_SKIP() << "this C runtime does not take the zone from TZ";
  }
#endif
  for (const auto& c : kCases) {
#ifdef _WIN32
    if (c.posix_rules) continue;
#endif
    SetTimeZone(c.tz);
    EXPECT_EQ(FormatMessageDate(c.when), c.text) << c.tz << " " << c.when;
  }
}

TEST(ExpnEntries, OneEntryPerLineThatStartsWith250) {
  const struct {
    const char* reply;
    Strings entries;
  } kCases[] = {
      {"250-M1\r\n250-M2\r\n250 M3\r\n", {"M1", "M2", "M3"}},  // three members
      {"250 a  b \r\n", {"a  b "}},                            // blanks kept
      {"250\r\n", {}},                                         // no separator: none
      {"250-x 250 y\r\n250 z\r\n", {"x 250 y", "z"}},          // 250 inside a member
      {"250-a\n250 b\n", {"a", "b"}},                          // bare line feeds
      {"250-a\r\n250 b\n", {"a", "b"}},                        // mixed line ends
      {"250 a\rb\r\n", {"a\rb"}},                              // a lone CR stays
      {"250-\r\n250 z\r\n", {"", "z"}},                        // an empty member
      {"251-x\r\n2500 y\r\n250 z\r\n", {"z"}},                 // other line starts
      {"250 a", {"a"}},                                        // no line end at all
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseExpnEntries(c.reply), c.entries) << '"' << c.reply << '"';
  }
}

// NormalizeLineEnds and AddDotStuffing spelled out one character at a time, against the
// one-pass writer on random texts made of line ends and dots, also cut into header fields.
std::string PlainNormalize(const std::string& text) {
  std::string normalized;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      normalized += "\r\n";
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalized += text[i];
    }
  }
  return normalized;
}

std::string PlainWireText(const std::string& text) {
  const std::string normalized = PlainNormalize(text);
  std::string stuffed;
  for (size_t i = 0; i < normalized.size(); ++i) {
    stuffed += normalized[i];
    if (normalized[i] == '.' && i >= 2 && normalized.compare(i - 2, 2, "\r\n") == 0) {
      stuffed += '.';
    }
  }
  return stuffed;
}

TEST(ComposeMessage, OnePassAgreesWithNormalizingThenStuffing) {
  std::mt19937 random(11);
  // Line ends and dots close together; then long runs between them, with bytes next to CR and
  // LF in value and with the top bit set, so that a line break falls at every offset of a
  // word the writer scans at once.
  const std::string kShortLines = "\r\n..a";
  const std::string kLongLines =
      std::string("\r\n.\x0c\x0e\x8a\x8d\x80\xff", 9) + std::string(40, 'a');
  const std::string* alphabet = &kShortLines;
  const auto random_text = [&](size_t max) {
    std::string t;
    for (size_t n = random() % max; n > 0; --n) t += (*alphabet)[random() % alphabet->size()];
    return t;
  };
  std::string reused = "left over from an earlier message";
  for (int round = 0; round < 10000; ++round) {
    if (round == 5000) alphabet = &kLongLines;
    MessageFields f;
    f.recipient = random_text(4);
    f.cc = random_text(3);
    f.sender = random_text(4);
    f.date = "d";
    f.subject = random_text(4);
    f.x_mailer = random_text(3);
    f.body = random_text(alphabet == &kShortLines ? 40 : 300);
    std::string plain = "To: " + f.recipient + "\r\n";
    if (!f.cc.empty()) plain += "CC: " + f.cc + "\r\n";
    plain += "From: " + f.sender + "\r\nDate: d\r\nSubject: " + f.subject +
             "\r\nX-Mailer: " + f.x_mailer + "\r\n\r\n" + f.body + "\r\n";
    ASSERT_EQ(ComposeMessage(f), PlainWireText(plain)) << '"' << f.body << '"';
    ComposeMessage(
        MessageFieldsView{f.recipient, f.cc, f.sender, f.date, f.subject, f.x_mailer, f.body},
        &reused);
    ASSERT_EQ(reused, PlainWireText(plain));
    ASSERT_EQ(NormalizeLineEnds(f.body), PlainNormalize(f.body)) << '"' << f.body << '"';
  }
}

// The pieces of a streamed message joined give ComposeMessage's text (and, for a whole message,
// ToDataText's), whatever the piece size and wherever the input is cut: a CR LF, a CR before a
// dot or a dot at a line's start split between two inputs or two pieces included.
TEST(DataPieceWriter, PiecesJoinedAreTheComposedTextForEveryCutAndPieceSize) {
  std::mt19937 random(13);
  // Single bytes, and text that is mostly as it goes out (CR LF lines longer than the scan's
  // stride, now and then a dot or a bare line end), which is handed out from where it lies.
  const std::vector<std::string> kAlphabets[] = {
      {"\r", "\n", ".", ".", "a"},
      {"\r\n", "\r\n", "abcdefghijklmnopqrstuvw", "xy", "\r\n.", "\n", "\r", "."}};
  const auto random_text = [&](const std::vector<std::string>& alphabet, size_t max) {
    std::string t;
    for (size_t n = random() % max; n > 0; --n) t += alphabet[random() % alphabet.size()];
    return t;
  };
  for (int round = 0; round < 600; ++round) {
    const auto& alphabet = kAlphabets[round % 3 == 2 ? 1 : 0];
    const std::string recipient = random_text(alphabet, 4), subject = random_text(alphabet, 4),
                      body = random_text(alphabet, alphabet.size() > 5 ? 12 : 60);
    const MessageFieldsView fields{recipient, "", "s", "d", subject, "x", body};
    const std::string composed = ComposeMessage(fields);
    std::string whole;
    ToDataText(body, &whole);
    for (size_t piece = 1; piece <= composed.size() + 1; ++piece) {
      // The body cut in two at every offset.
      for (size_t cut = 0; cut <= body.size(); ++cut) {
        std::string joined;
        DataPieceWriter writer(piece, [&](std::string_view p) {
          EXPECT_EQ(p.size(), piece);
          joined += p;
          return true;
        });
        writer.Append(MessageHeaderText(fields));
        writer.Append(std::string_view(body).substr(0, cut));
        writer.Append(std::string_view(body).substr(cut));
        writer.Append("\r\n");
        ASSERT_EQ(writer.pieces(), composed.size() / piece);
        ASSERT_LT(writer.rest().size(), piece);
        joined += writer.rest();
        ASSERT_EQ(joined, composed) << "piece " << piece << " cut " << cut << " body \"" << body
                                    << '"';
      }
      if (body.empty()) continue;
      std::string source;
      DataPieceWriter writer(piece, [&](std::string_view p) {
        source += p;
        return true;
      });
      writer.Append(body);
      writer.EndWithLineEnd();
      source += writer.rest();
      ASSERT_EQ(source, whole) << "piece " << piece << " body \"" << body << '"';
    }
  }
}

// A long body in the control's piece sizes (blocks of input longer than a piece and shorter).
TEST(DataPieceWriter, LongBodyInLargePiecesAndStopsAtARefusedPiece) {
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += i % 7 == 0 ? ".dot\n" : "line of text\r\n";
  const MessageFieldsView fields{"r", "c", "s", "d", "subject", "x", body};
  const std::string composed = ComposeMessage(fields);
  for (size_t piece : {size_t{500}, size_t{65536}, size_t{1} << 20}) {
    std::string joined;
    DataPieceWriter writer(piece, [&](std::string_view p) {
      joined += p;
      return true;
    });
    writer.Append(MessageHeaderText(fields));
    writer.Append(body);
    writer.Append("\r\n");
    joined += writer.rest();
    EXPECT_EQ(joined, composed) << piece;
  }
  // The third piece is refused: no piece after it, and the rest is dropped.
  size_t handed = 0;
  DataPieceWriter writer(500, [&](std::string_view) { return ++handed < 3; });
  writer.Append(body);
  EXPECT_EQ(handed, 3u);
  EXPECT_TRUE(writer.stopped());
  EXPECT_TRUE(writer.rest().empty());
}

TEST(Extensions, SizeLimitAndTheMailLine) {
  const std::string ext = "PIPELINING\r\nsize 52428800\r\n8BITMIME\r\nSMTPUTF8x\r\nHELP";
  uint64_t limit = 1;
  ASSERT_TRUE(ExtensionSizeLimit(ext, &limit));
  EXPECT_EQ(limit, 52428800u);
  ASSERT_TRUE(ExtensionSizeLimit("SIZE", &limit));
  EXPECT_EQ(limit, 0u);  // offered without a limit
  ASSERT_TRUE(ExtensionSizeLimit("SIZE 99999999999999999999999", &limit));
  EXPECT_EQ(limit, UINT64_MAX);
  EXPECT_FALSE(ExtensionSizeLimit("SIZEX 10\r\nPIPELINING", &limit));

  EXPECT_EQ(MailFromLine("Al <a@x>", {}), "MAIL FROM: <a@x>\r\n");  // the classic line
  EXPECT_EQ(MailFromLine("a@x\r\nRSET", {true, 1234, true, true}),
            "MAIL FROM: <a@x> SIZE=1234 BODY=8BITMIME SMTPUTF8\r\n");
}

TEST(Extensions, FirstReplyLengthInPipelinedText) {
  const struct {
    const char* text;
    size_t length;
  } kCases[] = {
      {"250 ok\r\n250 ok\r\n", 8},
      {"250-first\r\n250 last\r\n354", 21},
      {"250\r\n", 5},
      {"250\n550 no\n", 4},
      {"250-more\r\n", 0},
      {"250 no line end", 0},
      {"", 0},
      {"garbage\r\n250 ok\r\n", 17},
  };
  for (const auto& c : kCases) EXPECT_EQ(FirstReplyLength(c.text), c.length) << c.text;
}

TEST(SmtpStatusText, TellsAMissingReplyFromEachClassOfReplyCode) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "success"},
      {-1, "no complete reply from the server in time, or no connection"},
      {451, "temporary failure (reply code 451)"},
      {550, "refused (reply code 550)"},
      {250, "unexpected reply (reply code 250)"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(SmtpStatusText(status), text) << status;
}

}  // namespace
}  // namespace qvmail
