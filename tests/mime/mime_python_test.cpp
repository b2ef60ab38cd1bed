// Our MIME layer against the standard library's email package, both ways.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../framework/temp_dir.h"
#include "mime/codec.h"
#include "mime/entity.h"
#include "mime/header.h"
#include "python_email.h"

namespace qvmail::mime {
namespace {

// A file that cannot be opened reads as an empty string, so callers must check for that
// themselves.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before another process reads it.
  std::ofstream(path, std::ios::binary) << data;
}

// Drops the first ("defects") line of a summary.
std::string AfterFirstLine(const std::string& summary) {
  // Without a newline, npos + 1 wraps to 0 and the whole summary is returned.
  return summary.substr(summary.find('\n') + 1);
}

// The Python side leaves pairs 0.eml and 0.summary to 3.eml and 3.summary in the directory; our
// parser's summary of each message must equal the one Python wrote, less its defects line.
TEST(PythonEmail, WeReadWhatItComposes) {
  TempDir dir;
  bool ok = false;
  testing::RunEmailCheck("write " + dir.path(), &ok);
  ASSERT_TRUE(ok);
  for (int n = 0; n < 4; ++n) {
    const std::string base = dir.path() + "/" + std::to_string(n);
    const std::string message = ReadFile(base + ".eml");
    ASSERT_FALSE(message.empty()) << base;
    EXPECT_EQ(testing::OurSummary(message), AfterFirstLine(ReadFile(base + ".summary")))
        << message.substr(0, 2000);
  }
}

// The fields hold plain UTF-8 before any encoding, so the test can compare them directly with what
// a reader decodes.
struct Composed {
  std::string from, to, subject, text;
  std::vector<AttachmentData> attachments;
  bool eight_bit;
};

// A whole message as the SMTP control composes one, of UTF-8 fields.
std::string Compose(const Composed& c, uint64_t random) {
  std::string m;
  AppendAddressField("To", EncodeAddressList(c.to), &m);
  AppendAddressField("From", EncodeAddressList(c.from), &m);
  m += "Date: Fri, 18 Dec 1998 14:03:09 -0500\r\nSubject: " + EncodeHeaderText(c.subject) +
       "\r\nMessage-ID: " + MakeMessageId("test.example", 1, random) + "\r\n";
  BodyParts parts;
  parts.text = c.text;
  parts.charset = IsAscii(c.text) ? "us-ascii" : "utf-8";
  parts.eight_bit_allowed = c.eight_bit;
  parts.attachments = c.attachments;
  parts.random = random;
  AppendMimeBody(parts, &m);
  return m;
}

TEST(PythonEmail, ItReadsWhatWeComposeWithoutDefects) {
  std::string binary;
  // The values wrap at 256: i = 1 gives 16, i = 15 gives 245, and i = 16 gives 262, stored as 6.
  // Every byte value occurs, NUL, CR and LF included.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 131) >> 3));
  std::string many;
  // The 120 plain addresses alone make 2170 characters, well past the 998 that a mail line may
  // hold.
  for (int i = 0; i < 120; ++i) many += "r" + std::to_string(i) + "@test.example, ";
  many += "\xC3\x89lise <elise@test.example>";
  // Some literals are split because a hex escape swallows every hex digit after it: "\x9F"
  // followed directly by "e" would be read as one escape. The second case gathers the awkward
  // input: an overlong line, boundary-like text, and empty, binary and non-ASCII-named
  // attachments.
  const std::vector<Composed> kCases = {
      {"J\xC3\xB6rg M\xC3\xBCller <joerg@test.example>",
       "alice@test.example",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC",
       "Hall\xC3\xB6"
       "chen,\r\n.dot line\r\n\xE2\x82\xAC\r\n",
       {},
       false},
      {"bob@test.example",
       many,
       std::string(150, 's') + " \xC3\xA9 long subject",
       "text with a --=_qv boundary-like line\r\n" + std::string(1500, 'L') + "\r\n",
       {{"binary.bin", binary},
        {"empty.dat", ""},
        {"r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", "\xC3\xA4 text\r\n"},
        {std::string(100, 'a') + "\xC3\xBC.png", "x"}},
       true},
      {"c@test.example",
       "d@test.example",
       "ascii",
       "plain\r\n",
       {{"a \"quoted\" name", "q"}},
       false},
  };
  TempDir dir;
  std::string files;
  for (size_t n = 0; n < kCases.size(); ++n) {
    const std::string path = dir.path() + "/" + std::to_string(n) + ".eml";
    WriteFile(path, Compose(kCases[n], 1000 + n));
    files += " " + path;
  }
  bool ok = false;
  const std::string out = testing::RunEmailCheck("read" + files, &ok);
  ASSERT_TRUE(ok);
  size_t at = 0;
  for (size_t n = 0; n < kCases.size(); ++n) {
    // Each summary starts with "defects", so searching from at + 1 skips the current one and finds
    // the next. For the last case npos makes substr run to the end.
    const size_t next = out.find("defects", at + 1);
    const std::string summary = out.substr(at, next == std::string::npos ? next : next - at);
    at = next;
    const Composed& c = kCases[n];
    std::string expected = "defects 0 -\nsubject " + testing::Hex(c.subject) + "\nfrom " +
                           testing::Hex(c.from) + "\nto " + testing::Hex(c.to) + "\ntext " +
                           testing::Hex(c.text) + "\n";
    for (const AttachmentData& a : c.attachments) {
      char crc[16];
      // Zero padding to eight digits keeps checksums with leading zeros comparable as text.
      std::snprintf(crc, sizeof crc, "%08x", testing::Crc32(a.data));
      expected += "attachment " + testing::Hex(a.file_name) + " " + std::to_string(a.data.size()) +
                  " " + crc + "\n";
    }
    EXPECT_EQ(summary, expected) << "case " << n;
    // And ours agrees with itself.
    EXPECT_EQ(testing::OurSummary(Compose(c, 1000 + n)), AfterFirstLine(expected));
  }
}

}  // namespace
}  // namespace qvmail::mime
