/*
 * These tests pin down the MIME layer from the bottom up: the base64, quoted-printable and charset
 * codecs first, then header text and parameters, then whole messages taken apart and put together,
 * and last the file names. Many tests walk a table of input and expected output, where a `why`
 * string or the input itself names the row that failed. Others write a value, read it back and
 * compare, so that writer and reader must agree with each other as well as with the tables.
 * LongestLine serves all of these to check line limits, and Leaves flattens a message into strings
 * that compare in one step.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "mime/codec.h"
#include "mime/entity.h"
#include "mime/file_name.h"
#include "mime/header.h"

namespace qvmail::mime {
namespace {

// Every line of `text` (CR LF separated) at most `limit` characters long.
size_t LongestLine(const std::string& text) {
  // Returns the length of the longest line without its CR LF; a bare LF does not end a line here.
  // For "ab\r\ncde" the loop records 2 and moves `start` to 4, and the return adds the unfinished
  // last line, 7 - 4 = 3, so the result is 3.
  size_t longest = 0, start = 0;
  for (size_t lf = text.find("\r\n"); lf != std::string::npos; lf = text.find("\r\n", start)) {
    longest = std::max(longest, lf - start);
    start = lf + 2;
  }
  return std::max(longest, text.size() - start);
}

// Any output that is not empty ends in CR LF, even a single short line, while empty data gives no
// line at all. The rows cover each remainder of a length divided by three, which decides between
// two, one or no "=" signs.
TEST(Base64, KnownVectorsBothWays) {
  const struct {
    const char* data;
    const char* text;
  } kCases[] = {
      {"", ""},
      {"f", "Zg==\r\n"},
      {"fo", "Zm8=\r\n"},
      {"foo", "Zm9v\r\n"},
      {"foob", "Zm9vYg==\r\n"},
      {"fooba", "Zm9vYmE=\r\n"},
      {"foobar", "Zm9vYmFy\r\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(EncodeBase64(c.data), c.text) << c.data;
    EXPECT_EQ(DecodeBase64(c.text), c.data) << c.text;
  }
}

TEST(Base64, LinesOfExactly76AndDecoderSkipsNoise) {
  // 57 bytes are 19 groups of three, and each group becomes four characters: 19 * 4 = 76. With CR
  // LF a line takes 78, so the three lines make 234, with no empty line after the last full one.
  const std::string data(57 * 3, '\xA5');  // exactly three full lines
  const std::string text = EncodeBase64(data);
  EXPECT_EQ(text.size(), 3 * 78u);
  EXPECT_EQ(LongestLine(text), 76u);
  // One byte more than a full line: the first break must stand at 76 and the 58th byte goes to a
  // second line.
  EXPECT_EQ(EncodeBase64(std::string(58, 'x')).find("\r\n"), 76u);
  // Blanks, bare LFs and stray characters are skipped; "=" ends the data.
  EXPECT_EQ(DecodeBase64(" Zm9v\nYm\tFy!==garbage"), "foobar");
  // Two characters hold 12 bits; the first 8 are the "f" and the other 4 are dropped.
  EXPECT_EQ(DecodeBase64("Zg"), "f");  // unpadded
  EXPECT_EQ(DecodeBase64("Z"), "");    // a lone character carries no byte
  // The strict check accepts missing padding but not what DecodeBase64 skips. It refuses a blank,
  // five characters (4 + 1 leaves a lone one) and anything after the "=".
  EXPECT_TRUE(IsStrictBase64("Zm9vYg=="));
  EXPECT_TRUE(IsStrictBase64("Zm9vYg"));
  EXPECT_FALSE(IsStrictBase64("Zm9v Yg=="));
  EXPECT_FALSE(IsStrictBase64("Zm9vY"));
  EXPECT_FALSE(IsStrictBase64("Zg=a"));
}

TEST(QuotedPrintable, EncodingTable) {
  const struct {
    const char* data;
    const char* text;
    const char* why;
  } kCases[] = {
      {"plain text", "plain text", "printable ASCII stays"},
      {"a=b", "a=3Db", "the escape character itself"},
      {"trailing \r\nline", "trailing=20\r\nline", "a blank before a line end"},
      {"tab\t", "tab=09", "a tab at the end"},
      {"gr\xC3\xBC\xC3\x9F", "gr=C3=BC=C3=9F", "bytes above 127"},
      {"bare\nlf", "bare=0Alf", "a bare LF is data"},
      {"bare\rcr", "bare=0Dcr", "a bare CR is data"},
      {"\r\n\r\n", "\r\n\r\n", "empty lines"},
  };
  // CR LF passes through as a line end, but a CR or LF on its own is escaped. A decoder could
  // otherwise not tell data from line structure.
  for (const auto& c : kCases) EXPECT_EQ(EncodeQuotedPrintable(c.data), c.text) << c.why;
}

TEST(QuotedPrintable, SoftBreaksKeepLinesAtMost76AndNeverSplitAnEscape) {
  // The lengths run past the limit of 76 once and then twice for the plain letter. The byte 0xE9
  // becomes "=E9", so 25 of them fill 75 columns and a 26th would reach 78: the break has to come
  // between escapes, not at a fixed column.
  for (size_t n = 70; n <= 160; ++n) {
    for (const char filler : {'a', '\xE9'}) {
      std::string data(n, filler);
      // The hard line end after the filler makes the encoder handle a full line that is followed
      // by CR LF, not just one at the end of the data.
      data += "\r\nnext";
      const std::string text = EncodeQuotedPrintable(data);
      EXPECT_LE(LongestLine(text), 76u) << n;
      EXPECT_EQ(DecodeQuotedPrintable(text), data) << n;
    }
  }
  // A line of exactly 76 needs no break; 77 does.
  EXPECT_EQ(EncodeQuotedPrintable(std::string(76, 'a')), std::string(76, 'a'));
  // The "=" of a soft break counts towards the 76, so a broken line carries 75 letters. The two
  // left over, 77 - 75, go on the next line.
  EXPECT_EQ(EncodeQuotedPrintable(std::string(77, 'a')), std::string(75, 'a') + "=\r\n" + "aa");
}

// Malformed escapes are kept as they are instead of failing. Blanks count as trailing only when
// the line end follows directly: in "keep  =\r\nx" the "=" stands after them, so they are data.
TEST(QuotedPrintable, DecodingTable) {
  const struct {
    const char* text;
    const char* data;
    const char* why;
  } kCases[] = {
      {"a=3Db", "a=b", "an escape"},
      {"a=3db", "a=b", "lower-case hex"},
      {"soft=\r\nbreak", "softbreak", "a soft break"},
      {"soft=  \r\nbreak", "softbreak", "blanks after the soft break's ="},
      {"soft=\nbreak", "softbreak", "a soft break with a bare LF"},
      {"end=", "end", "a soft break at the very end"},
      {"trail  \r\nx", "trail\r\nx", "blanks before a line end dropped"},
      {"a=ZZb", "a=ZZb", "not an escape: kept"},
      {"a=4", "a=4", "an escape cut short: kept"},
      {"keep  =\r\nx", "keep  x", "blanks before a soft break stay"},
  };
  for (const auto& c : kCases) EXPECT_EQ(DecodeQuotedPrintable(c.text), c.data) << c.why;
}

TEST(Codecs, RandomDataSurvivesEncodeThenDecode) {
  // The fixed seed repeats the same data on each run, so a failing round can be reproduced.
  std::mt19937 random(12);
  // The alphabet gathers the bytes that the encoders treat specially. `sizeof` counts 12, the
  // written \x00 and the terminator included; taking off 1 leaves 11, so NUL is still drawn.
  const char alphabet[] = "ab =\r\n\t.\x80\xFF\x00";
  for (int round = 0; round < 2000; ++round) {
    std::string data(random() % 300, '\0');
    for (char& c : data) {
      // Odd rounds take any byte value. Even rounds draw from the alphabet, which makes runs such
      // as blank, CR, LF far more frequent than chance would.
      c = round % 2 ? static_cast<char>(random()) : alphabet[random() % (sizeof alphabet - 1)];
    }
    ASSERT_EQ(DecodeBase64(EncodeBase64(data)), data);
    ASSERT_EQ(DecodeBase64(EncodeBase64(data, 0)), data);
    const std::string qp = EncodeQuotedPrintable(data);
    ASSERT_EQ(DecodeQuotedPrintable(qp), data);
    ASSERT_LE(LongestLine(qp), 76u);
    ASSERT_TRUE(IsAscii(qp));
  }
}

// The scan goes by blocks of 64 bytes: a byte above 127 is found wherever it is, in a block or
// in the tail after the last one.
TEST(Charsets, IsAsciiFindsAnEightBitByteAtEveryPlace) {
  // 63, 64 and 65 lie around one block; 130 is two blocks and a tail of 2, and 200 is three blocks
  // and a tail of 8. Size 0 checks that empty text counts as ASCII, and its inner loop does not
  // run.
  for (const size_t size : {0, 1, 63, 64, 65, 130, 200}) {
    const std::string text(size, 'a');
    EXPECT_TRUE(IsAscii(text)) << size;
    for (size_t at = 0; at < size; ++at) {
      // 0x80 has the top bit alone and 0xff has all eight, so the result must depend on the top
      // bit and not on the others.
      for (const char c : {'\x80', '\xff'}) {
        std::string eight = text;
        eight[at] = c;
        EXPECT_FALSE(IsAscii(eight)) << size << " bytes, at " << at;
      }
    }
  }
}

TEST(Charsets, EightBitCharsetsToUtf8) {
  // A byte that the charset cannot explain becomes U+FFFD, the bytes EF BF BD. Each bad byte gets
  // its own: the overlong pair C0 AF yields two of them.
  const struct {
    const char* name;
    const char* bytes;
    const char* utf8;
  } kCases[] = {
      {"ISO-8859-1", "\xE9\xA4", "\xC3\xA9\xC2\xA4"},
      {"latin1", "\xFF", "\xC3\xBF"},
      {"iso-8859-15", "\xA4\xBD", "\xE2\x82\xAC\xC5\x93"},       // euro, oe
      {"windows-1252", "\x80\x93", "\xE2\x82\xAC\xE2\x80\x9C"},  // euro, left quote
      {"cp1252", "\x81", "\xEF\xBF\xBD"},                        // undefined
      {"UTF-8", "\xC3\xA9\xFF", "\xC3\xA9\xEF\xBF\xBD"},         // malformed byte
      {"utf-8", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong form
      {"us-ascii", "a\xE9", "a\xEF\xBF\xBD"},
      {"UTF-8*de", "ok", "ok"},  // RFC 2231 language
  };
  for (const auto& c : kCases) {
    // The function appends, so each row needs a fresh string.
    std::string out;
    // The result is true even for malformed bytes: it says whether the charset can be read, not
    // whether the input was well formed.
    ASSERT_TRUE(AppendAsUtf8(c.bytes, CharsetFromName(c.name), &out)) << c.name;
    EXPECT_EQ(out, c.utf8) << c.name;
  }
  std::string out;
  // For a charset that is not read, nothing is appended, so a caller can still fall back to the
  // text as it came.
  EXPECT_FALSE(AppendAsUtf8("x", CharsetFromName("koi8-r"), &out));
  EXPECT_TRUE(out.empty());
}

TEST(EncodedWords, DecodingTable) {
  // A word that cannot be decoded stays in the text exactly as written. The blank between two
  // words goes only when both are decoded, which is why it stays before the ISO-8859-2 word.
  // Adjacent words must be joined as bytes before conversion: =C3 and =BC in separate words make
  // one character. Some expected strings are cut before an "e", since C++ would otherwise read
  // that letter as part of the hex escape.
  const struct {
    const char* value;
    const char* text;
    const char* why;
  } kCases[] = {
      // The examples of RFC 2047, section 8.
      {"=?ISO-8859-1?Q?a?=", "a", "one word"},
      {"=?ISO-8859-1?Q?a?= b", "a b", "a word and text"},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", "ab", "the blank between words goes"},
      {"=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=", "ab", "several blanks between words"},
      {"=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=", "ab", "a folded line between words"},
      {"=?ISO-8859-1?Q?a_b?=", "a b", "underscore is a blank"},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=", "a =?ISO-8859-2?Q?_b?=",
       "another charset is left encoded"},
      {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>",
       "an address"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>",
       "Keld J\xC3\xB8rn Simonsen <keld@dkuug.dk>", "latin-1 to UTF-8"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>",
       "Andr\xC3\xA9 Pirard <PIRARD@vm1.ulg.ac.be>", "a word then text"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?= "
       "=?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       "If you can read this yo =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       "B words, the second of an unread charset"},
      // Ours.
      {"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "UTF-8 Q"},
      {"=?utf-8?b?R3LDvMOfZQ==?=",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "UTF-8 B, lower case"},
      {"=?UTF-8?Q?=C3?= =?UTF-8?Q?=BC?=", "\xC3\xBC", "a character split between words"},
      {"=?windows-1252?Q?=80?=", "\xE2\x82\xAC", "Windows-1252"},
      {"=?UTF-8*en?Q?hi?=", "hi", "a language suffix"},
      {"=?UTF-8?Q?bad=ZZ?=", "=?UTF-8?Q?bad=ZZ?=", "a bad Q escape"},
      {"=?UTF-8?B?!!!?=", "=?UTF-8?B?!!!?=", "bad base64"},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?=", "an unknown encoding"},
      {"=?UTF-8?Q?no end", "=?UTF-8?Q?no end", "no closing ?="},
      {"=??Q?abc?=", "=??Q?abc?=", "no charset"},
      {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?=", "a blank inside the word"},
      {"plain =? text ?=", "plain =? text ?=", "not a word at all"},
      {"a =?UTF-8?Q?x?= b", "a x b", "text around a word keeps its blanks"},
      {"raw \xFF byte", "raw \xEF\xBF\xBD byte", "raw bytes that are not UTF-8"},
      {"raw \xC3\xA9 utf8", "raw \xC3\xA9 utf8", "raw UTF-8 stays"},
  };
  for (const auto& c : kCases) EXPECT_EQ(DecodeHeaderText(c.value), c.text) << c.why;
}

TEST(EncodedWords, EncodingRoundTripsWithWordsOfAtMost75) {
  // The texts are a name with blanks, a run of 200 letters with no blank to break at, characters
  // next to text that itself looks like an encoded word, and a long row of four-byte characters.
  // The last two would come back changed if markers were left unescaped or a character got lost at
  // a word's edge.
  const std::vector<std::string> kTexts = {
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln",
      std::string(200, 'x') + "\xC3\xA9",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBB\xB6\xE5\x90\x8D"
      "_=?x?=",
      [] {
        std::string s;
        // 60 times 5 bytes make 300, which base64 alone would turn into 400 characters, so one
        // word of 75 cannot hold them.
        for (int i = 0; i < 60; ++i) s += "\xF0\x9F\x98\x80 ";  // four-byte characters
        return s;
      }(),
  };
  for (const std::string& text : kTexts) {
    const std::string encoded = EncodeHeaderText(text);
    EXPECT_TRUE(IsAscii(encoded));
    // 76 leaves room for a word of 75 and the blank that starts a folded line.
    EXPECT_LE(LongestLine(encoded), 76u);
    EXPECT_EQ(DecodeHeaderText(encoded), text);
  }
  EXPECT_EQ(EncodeHeaderText("plain ascii"), "plain ascii");
  EXPECT_EQ(EncodeHeaderText("caf\xC3\xA9"), "=?UTF-8?Q?caf=C3=A9?=");
  // Only display names are encoded; addresses and separators stay readable. The comma in the
  // quoted name does not end the entry, and since the quotes go when the name is encoded, it must
  // be written as =2C or a reader would see two entries.
  EXPECT_EQ(EncodeAddressList("J\xC3\xB6rg <j@x.example>, b@x.example, \"M\xC3\xBC, A\" <m@x>"),
            "=?UTF-8?Q?J=C3=B6rg?= <j@x.example>, b@x.example, =?UTF-8?Q?M=C3=BC=2C_A?= <m@x>");
  EXPECT_EQ(DecodeHeaderText(EncodeAddressList("\xC3\x89lise <e@x>")), "\xC3\x89lise <e@x>");
}

TEST(HeaderFields, FindAndFoldAddressLists) {
  const std::string header =
      "Received: x\r\nSubject: first\r\n  continued\r\nsubject: second\r\nX:\r\n\r\nBody: no\r\n";
  std::string_view value;
  // The name matches in any case and the first of the two subjects wins. The value still holds its
  // fold; unfolding takes out the CR LF and leaves the two blanks after it.
  ASSERT_TRUE(FindHeaderField(header, "SUBJECT", &value));
  EXPECT_EQ(value, "first\r\n  continued");
  EXPECT_EQ(UnfoldHeaderValue(value), "first  continued");
  ASSERT_TRUE(FindHeaderField(header, "x", &value));
  // A field with an empty value is found, which differs from a field that is absent.
  EXPECT_EQ(value, "");
  // The search ends at the empty line, so a body line shaped like a field is not taken for one.
  // The next check shows that the start of a name is no match either.
  EXPECT_FALSE(FindHeaderField(header, "Body", &value));
  EXPECT_FALSE(FindHeaderField(header, "Subj", &value));

  // A line of exactly 998 stays; one more folds at the commas, outside quotes.
  std::string list;
  while (list.size() < 994) list += "user" + std::to_string(list.size()) + "@test.example, ";
  // "To: " takes 4 characters, so 994 of list make the line exactly 998. The cut may fall inside
  // an address, which does no harm to a length check.
  list.resize(994);
  std::string out;
  AppendAddressField("To", list, &out);
  EXPECT_EQ(out, "To: " + list + "\r\n");
  // The new entry pushes the line over 998 and has a comma inside quotes, where a fold would break
  // the name apart.
  list = "\"Last, First\" <lf@test.example>, " + list;
  // AppendAddressField adds to what is there, so the first result has to go.
  out.clear();
  AppendAddressField("To", list, &out);
  // 998 only decides whether to fold; once folding starts, the lines are held to 78.
  EXPECT_LE(LongestLine(out), 78u);
  EXPECT_NE(out.find("To: \"Last, First\" <lf@test.example>, "), std::string::npos);
  // The break goes between a comma and its blank, and that blank starts the next line. Unfolding
  // therefore gives back the list byte for byte.
  EXPECT_NE(out.find(",\r\n user"), std::string::npos);
  std::string_view folded;
  ASSERT_TRUE(FindHeaderField(out, "To", &folded));
  EXPECT_EQ(UnfoldHeaderValue(folded), list);
}

TEST(Parameters, ReadingTable) {
  // The type comes back in lower case while parameter values keep their case. Numbered sections
  // are joined by number, not by position: *1 "b", *0 "a" and *2 %41 give "abA". A gap stops the
  // joining, so *0 and *2 without *1 give just "a".
  const struct {
    const char* value;
    const char* type;
    const char* name;
    const char* expected;  // null: absent
    const char* why;
  } kCases[] = {
      {"text/plain; charset=us-ascii", "text/plain", "charset", "us-ascii", "a token"},
      {"Text/Plain ; CHARSET = \"UTF-8\" ", "text/plain", "charset", "UTF-8", "quoted, spaced"},
      {"a/b; name=\"x\\\"y\\\\z\"", "a/b", "name", "x\"y\\z", "escapes in quotes"},
      {"a/b; name=\"semi;colon\"; x=1", "a/b", "name", "semi;colon", "a quoted semicolon"},
      {"a/b (comment); name=v (c)", "a/b", "name", "v", "comments"},
      {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt", "attachment", "filename",
       "r\xC3\xA9sum\xC3\xA9.txt", "RFC 2231 extended"},
      {"attachment; filename*=iso-8859-1'en'%E9t%E9", "attachment", "filename", "\xC3\xA9t\xC3\xA9",
       "RFC 2231 latin-1 with a language"},
      {"a/b; name*1=\"b\"; name*0=\"a\"; name*2*=%41", "a/b", "name", "abA",
       "sections out of order"},
      {"a/b; name*0*=utf-8''%C3; name*1*=%A9", "a/b", "name", "\xC3\xA9",
       "a character split between sections"},
      {"a/b; name*0=a; name*2=c", "a/b", "name", "a", "a gap ends the sections"},
      {"a/b; filename=\"plain\"; filename*=utf-8''ext", "a/b", "filename", "ext",
       "the extended form wins"},
      {"a/b; name=\"=?UTF-8?B?w6k=?=\"", "a/b", "name", "\xC3\xA9", "an encoded word in quotes"},
      {"a/b; name*=koi8-r''%C1", "a/b", "name", "%C1", "an unknown charset left encoded"},
      {"a/b; novalue; x=1", "a/b", "novalue", nullptr, "a parameter without a value"},
      {"a/b; name=\"unterminated", "a/b", "name", "unterminated", "an open quote"},
      {"", "", "charset", nullptr, "empty"},
      {"a/b; (open comment \\", "a/b", "x", nullptr, "a comment ending in a backslash"},
  };
  for (const auto& c : kCases) {
    const FieldParameters p = ParseFieldParameters(c.value);
    EXPECT_EQ(p.value, c.type) << c.why;
    const std::string* found = p.Find(c.name);
    // Null means absent: "novalue" must not turn up as an empty string. The ASSERT below guards
    // the dereference after it.
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.why;
    } else {
      ASSERT_NE(found, nullptr) << c.why;
      EXPECT_EQ(*found, c.expected) << c.why;
    }
  }
}

TEST(Parameters, WrittenParametersReadBack) {
  // The values call for different written forms: a plain token, escaped quotes, non-ASCII text, a
  // name too long for one line, characters with a meaning in RFC 2231, and an empty value. The
  // last one looks like an encoded word, which the reader decodes even in quotes, so the writer
  // has to keep it from being taken for one.
  const std::vector<std::string> kValues = {"simple.txt",
                                            "with \"quotes\" and \\",
                                            "r\xC3\xA9sum\xC3\xA9.pdf",
                                            std::string(150, 'n') + "\xE6\x97\xA5.bin",
                                            "100% sure; really'",
                                            "",
                                            "not =?UTF-8?Q?a?= word"};
  for (const std::string& v : kValues) {
    std::string field = "attachment";
    AppendParameter("filename", v, &field);
    // 150 letters cannot fit in 78 columns, so the long name passes only if it is split over
    // several lines.
    EXPECT_LE(LongestLine(field), 78u) << field;
    // The written field may contain folds, so it is unfolded before it is parsed, as for a
    // received header.
    const FieldParameters p = ParseFieldParameters(UnfoldHeaderValue(field));
    ASSERT_NE(p.Find("filename"), nullptr) << field;
    EXPECT_EQ(*p.Find("filename"), v) << field;
  }
}

// The leaves of a message as "type name decoded-body" lines.
std::vector<std::string> Leaves(std::string_view message) {
  std::vector<std::string> leaves;
  // An empty name or body still leaves its separating blank, which explains the double and triple
  // blanks in the expected strings. The last number is the depth: 0 for the message itself, 1 for
  // its parts.
  ForEachLeaf(message, [&](const Entity& e) {
    leaves.push_back(e.content_type.value + " " + e.file_name + " " + DecodeBody(e) + " " +
                     std::to_string(e.depth));
  });
  return leaves;
}

TEST(Multipart, NestedPartsBoundaryLinesAndMalformedShapes) {
  // A delimiter must start a line: the one in the preamble does not count. Blanks may follow it,
  // as in "--outer  ", but other characters make it ordinary text, as in "--outerX". The inner
  // boundary contains a blank and so needs its quotes.
  const std::string nested =
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "preamble --outer not a delimiter\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=\"in ner\"\r\n\r\n"
      "--in ner\r\n\r\nplain\r\n--in ner\r\nContent-Type: text/html\r\n\r\n<p>\r\n--in ner--\r\n"
      "--outer  \r\n"
      "Content-Type: application/pdf; name=a.pdf\r\n\r\n"
      "foo\r\n"
      "--outerX is no delimiter\r\n"
      "--outer--\r\nepilogue\r\n";
  // The line end before a delimiter belongs to the delimiter, so "plain" and "<p>" come back
  // without one. Preamble and epilogue give no leaves.
  EXPECT_EQ(Leaves(nested),
            (std::vector<std::string>{"text/plain  plain 2", "text/html  <p> 2",
                                      "application/pdf a.pdf foo\r\n--outerX is no delimiter 1"}));
  // Bare LF line ends, and a multipart that never closes.
  EXPECT_EQ(Leaves("Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n"),
            (std::vector<std::string>{"text/plain  one 1", "text/plain  two\n 1"}));
  // No boundary parameter, no delimiter: one part.
  EXPECT_EQ(Leaves("Content-Type: multipart/mixed\r\n\r\nbody"),
            (std::vector<std::string>{"multipart/mixed  body 0"}));
  // When the named delimiter does not occur, the whole body becomes one leaf and keeps its
  // multipart type, so the content is not lost.
  EXPECT_EQ(Leaves("Content-Type: multipart/mixed; boundary=zz\r\n\r\nbody"),
            (std::vector<std::string>{"multipart/mixed  body 0"}));
  // No header at all, and no empty line.
  EXPECT_EQ(Leaves("\r\nonly body"), (std::vector<std::string>{"text/plain  only body 0"}));
  // A header without a body still gives one leaf, with the default type and empty data.
  EXPECT_EQ(Leaves("Subject: x"), (std::vector<std::string>{"text/plain   0"}));
}

TEST(Multipart, DeepNestingIsBoundedAndLinear) {
  std::string message;
  // Each round opens a multipart whose first part is the next round's multipart, and none is
  // closed.
  for (int i = 0; i < 200; ++i) {
    message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
               std::to_string(i) + "\r\n";
  }
  message += "\r\ninnermost\r\n";
  int leaves = 0;
  ForEachLeaf(message, [&](const Entity& e) {
    ++leaves;
    // The descent stops at kMaxNesting and hands over all that remains as a single leaf, so
    // hostile nesting cannot deepen the recursion further.
    EXPECT_EQ(e.depth, kMaxNesting);
  });
  EXPECT_EQ(leaves, 1);
}

TEST(Compose, TextAndAttachmentsReadBackWithBoundariesOutsideEveryPart) {
  const std::string binary = [] {
    std::string s;
    // 7 is odd, so i * 7 cut to a byte passes through all 256 values before it repeats. NUL, CR
    // and LF are among them.
    for (int i = 0; i < 5000; ++i) s.push_back(static_cast<char>(i * 7));
    return s;
  }();
  // The text holds the boundary that the first random number would give.
  const std::string text = "hello\r\n--" + MakeBoundary(42) + "\r\n\xC3\xA9\r\n";
  BodyParts parts;
  parts.text = text;
  parts.charset = "utf-8";
  parts.eight_bit_allowed = true;
  // A fixed number in place of RandomNumber() makes the clash with the text certain.
  parts.random = 42;
  // The attachments include one with neither name nor data, and one whose name looks like a path.
  parts.attachments = {{"bin.dat", binary}, {"", ""}, {"\xE6\x97\xA5 ../x.txt", "t"}};
  // The message starts as an open header: AppendMimeBody adds its own fields to it before the
  // empty line and the body.
  std::string message = "Subject: x\r\n";
  // True here, where the text goes out as 8-bit, and false below, where it is encoded: the result
  // tells the caller which kind of message it has to send.
  EXPECT_TRUE(AppendMimeBody(parts, &message));
  EXPECT_EQ(message.find("boundary=\"" + MakeBoundary(42) + "\""), std::string::npos);
  // The limit is 998 and not 76 because text sent unencoded keeps its own lines.
  EXPECT_LE(LongestLine(message), 998u);
  const MessageParts read = ReadMessageParts(message);
  EXPECT_TRUE(read.has_text);
  EXPECT_EQ(read.text, text);
  ASSERT_EQ(read.attachments.size(), 3u);
  EXPECT_EQ(read.attachments[0].file_name, "bin.dat");
  EXPECT_EQ(read.attachments[0].data, binary);
  EXPECT_EQ(read.attachments[1].data, "");
  // Reading returns the name as it was sent, "../" included. Making it fit for a disk is a
  // separate step, SafeFileName.
  EXPECT_EQ(read.attachments[2].file_name, "\xE6\x97\xA5 ../x.txt");
  EXPECT_EQ(read.attachments[2].data, "t");

  // Without 8-bit, the text goes quoted-printable and the result is ASCII.
  parts.eight_bit_allowed = false;
  // AppendMimeBody appends, so the first message has to be cleared away.
  message.clear();
  EXPECT_FALSE(AppendMimeBody(parts, &message));
  EXPECT_TRUE(IsAscii(message));
  EXPECT_EQ(ReadMessageParts(message).text, text);
}

TEST(Compose, TextEncodingChoice) {
  EXPECT_EQ(ChooseTextEncoding("ascii\r\n", false), TransferEncoding::k7Bit);
  EXPECT_EQ(ChooseTextEncoding("\xC3\xA9\r\n", true), TransferEncoding::k8Bit);
  EXPECT_EQ(ChooseTextEncoding("\xC3\xA9\r\n", false), TransferEncoding::kQuotedPrintable);
  // The limit of 998 does not count the CR LF. One letter more forces quoted-printable, even for
  // pure ASCII and with 8-bit allowed.
  EXPECT_EQ(ChooseTextEncoding(std::string(998, 'a') + "\r\n", true), TransferEncoding::k7Bit);
  EXPECT_EQ(ChooseTextEncoding(std::string(999, 'a') + "\r\n", true),
            TransferEncoding::kQuotedPrintable);
  // The explicit length of 4 keeps the NUL; built from the literal alone, the string would end at
  // 3.
  EXPECT_EQ(ChooseTextEncoding(std::string("nul\0", 4), true), TransferEncoding::kQuotedPrintable);
  EXPECT_EQ(ChooseTextEncoding("bare\nlf", true), TransferEncoding::kQuotedPrintable);
}

TEST(Compose, MessageIdsAndBoundaries) {
  // Both numbers are written in hex, the first without leading zeros and the second padded to 16
  // digits.
  EXPECT_EQ(MakeMessageId("mail.test.example", 0x1234, 0xabc),
            "<1234.0000000000000abc@mail.test.example>");
  // A blank or ">" in the host would break the id's syntax, so the whole host is replaced by
  // localhost, as is an empty one.
  EXPECT_EQ(MakeMessageId("bad host>", 1, 2), "<1.0000000000000002@localhost>");
  EXPECT_EQ(MakeMessageId("", 1, 2), "<1.0000000000000002@localhost>");
  EXPECT_NE(RandomNumber(), RandomNumber());
  // The boundary begins with "=_", a pair that quoted-printable cannot produce, since there "=" is
  // followed by hex digits or a line end. Base64 has no "_" either, so a clash can come only from
  // unencoded text.
  EXPECT_EQ(MakeBoundary(1), "=_qv0000000000000001");
}

TEST(FileNames, NamesFromMessagesAreMadeSafe) {
  // Both kinds of slash end a directory, and only the last piece of a path is kept. Forbidden
  // characters are replaced one for one: the seven in "what?<>|*:\"x" give seven underscores.
  // Device names count in any case and with an extension, but only as the whole stem, so "com10"
  // stays.
  const struct {
    const char* name;
    const char* safe;
    const char* why;
  } kCases[] = {
      {"report.pdf", "report.pdf", "a plain name"},
      {"../../etc/passwd", "passwd", "a relative path"},
      {"/etc/shadow", "shadow", "an absolute path"},
      {"C:\\Windows\\win.ini", "win.ini", "a Windows path"},
      {"..", "attachment", "dot-dot alone"},
      {"...", "attachment", "dots only"},
      {".hidden", "hidden", "a leading dot"},
      {"trailing. . ", "trailing", "trailing dots and blanks"},
      {"", "attachment", "empty"},
      {"a\x01"
       "b\nc\x7f",
       "a_b_c_", "control characters"},
      {"what?<>|*:\"x", "what_______x", "characters Windows refuses"},
      {"CON", "_CON", "a device name"},
      {"nul.txt", "_nul.txt", "a device name with an extension"},
      {"com1", "_com1", "COM1"},
      {"lpt9.log", "_lpt9.log", "LPT9"},
      {"com10", "com10", "not a device"},
      {"console", "console", "not a device either"},
      {"r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9.txt", "UTF-8 stays"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt", "bytes that are not UTF-8"},
  };
  for (const auto& c : kCases) EXPECT_EQ(SafeFileName(c.name), c.safe) << c.why;
  // Long names keep their extension and whole characters.
  std::string longer;
  // 150 characters of two bytes make 300, well over the limit of 200 bytes. With ".pdf" taking 4,
  // at most 196 are left for the stem, or 98 whole characters.
  for (int i = 0; i < 150; ++i) longer += "\xC3\xA9";
  const std::string safe = SafeFileName(longer + ".pdf");
  EXPECT_LE(safe.size(), 200u);
  EXPECT_EQ(safe.substr(safe.size() - 4), ".pdf");
  // A cut between the two bytes of a character would leave a lone C3, which is not UTF-8.
  EXPECT_TRUE(IsUtf8(safe));
  // A cut that ends at a dot loses it.
  EXPECT_EQ(SafeFileName(std::string(199, 'a') + "..b." + std::string(30, 'c')),
            std::string(199, 'a'));
  // The number goes before the extension so that the file keeps its type; a name without one gets
  // it at the end.
  EXPECT_EQ(NumberedFileName("report.pdf", 2), "report (2).pdf");
  EXPECT_EQ(NumberedFileName("README", 1), "README (1)");
}

}  // namespace
}  // namespace qvmail::mime
