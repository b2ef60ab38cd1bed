// The SMTP control's MIME messages: composition read back by the standard library's email
// package, DATA's pieces and ready-made messages against the scripted server, and round trips
// of attachments and UTF-8 text through exim and dovecot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/prop_exchange.h"
#include "mime/codec.h"
#include "mime/entity.h"
#include "mime/header.h"
#include "pop/pop_ctrl.h"
#include "smtp/smtp_ctrl.h"
#include "smtp/smtp_text.h"
#include "tests/framework/temp_dir.h"
#include "tests/mime/python_email.h"
#include "tests/smtp/smtp_test_util.h"
#include "tests/support/peers.h"
#include "tests/support/script_server.h"

namespace qvmail {
namespace {

using test::GetPeers;
using test::ScriptServer;
using test::SendRecordingLayer;
using test::TestControl;
using Strings = std::vector<std::string>;

// Checks the messages the SMTP control composes or passes on, at three depths. The SmtpMime tests
// build raw text with ComposeMimeMessage and read it back through Python or the mime helpers,
// without a connection. The script tests run DATA against a fixed dialogue and look at the bytes
// that left and how they were cut, while the property test only saves and loads. The MimeRoundTrip
// tests send with SendMail and fetch with Retrieve, which knows its message by the Token ending
// the subject, so the token must stay last there.
constexpr char kGreeting[] = "220 script ESMTP\r\n";
constexpr char kDate[] = "Fri, 18 Dec 1998 14:03:09 -0500";
constexpr int kLoose = 15000;

// Binary mode keeps line ends and 8-bit bytes as given. The stream is a temporary, closed at the
// end of the statement, so the file is complete when the function returns. A failed write is not
// reported.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The generator is seeded with the length, so the same `n` gives the same bytes on each run and a
// failure can be repeated.
std::string Binary(size_t n) {
  std::string data(n, '\0');
  std::mt19937 random(static_cast<unsigned>(n));
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// Python's summary of each message file, one block per file.
Strings PythonSummaries(const Strings& files) {
  // The paths are joined by plain spaces with no quoting, so the file names passed in here contain
  // none.
  std::string arguments = "read";
  for (const std::string& f : files) arguments += " " + f;
  bool ok = false;
  const std::string out = testing::RunEmailCheck(arguments, &ok);
  EXPECT_TRUE(ok);
  Strings blocks;
  // A block runs from one line starting with "defects" up to the next. With "defects 0 -\ndefects
  // 1 -\n", `next` is 11, the first block is the 12 characters through the line end, and `at`
  // moves to 12. The last block takes the rest. Output without the word gives no blocks, which the
  // callers catch by checking the count.
  for (size_t at = out.find("defects"); at != std::string::npos;) {
    const size_t next = out.find("\ndefects", at);
    blocks.push_back(out.substr(at, next == std::string::npos ? next : next + 1 - at));
    at = next == std::string::npos ? next : next + 1;
  }
  return blocks;
}

TEST(SmtpMime, ComposedMessagesAreReadByPythonWithoutDefects) {
  const std::string binary = Binary(30000);
  std::string many;
  for (int i = 0; i < 80; ++i) many += "user" + std::to_string(i) + "@test.example, ";
  many += "\xC3\x89lise <elise@test.example>";
  struct Case {
    MessageFieldsView fields;
    std::vector<MimeMessageFields::Attachment> attachments;
    bool eight_bit;
    std::string to, from, subject, text;  // as Python reads them back
  };
  // The expected text has each line end as CR LF and one more CR LF at the end, and the line
  // ".dot" keeps its single dot, since stuffing is not part of composing. In the second case byte
  // E9 must come back as UTF-8 C3 A9, and 80 as the euro sign, E2 82 AC. Literals are split after
  // \x9F because a following "e" would be read as part of the hex escape.
  const std::vector<Case> kCases = {
      {{"Ren\xC3\xA9 <rene@test.example>", "", "J\xC3\xB6rg <j@test.example>", kDate,
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE6\x97\xA5\xE6\x9C\xAC",
        "X", "caf\xC3\xA9\n.dot\r\nend"},
       {},
       false,
       "Ren\xC3\xA9 <rene@test.example>",
       "J\xC3\xB6rg <j@test.example>",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE6\x97\xA5\xE6\x9C\xAC",
       "caf\xC3\xA9\r\n.dot\r\nend\r\n"},
      // Windows-1252 bytes (text that is not UTF-8), 8-bit allowed, a long address list.
      {{many, "", "s@test.example", kDate, "\xE9t\xE9", "X", "\x80 price"},
       {},
       true,
       many,
       "s@test.example",
       "\xC3\xA9t\xC3\xA9",
       "\xE2\x82\xAC price\r\n"},
      {{"r@test.example", "", "s@test.example", kDate, "files", "X", "see attached"},
       {{"data.bin", binary}, {"empty", ""}, {"r\xC3\xA9sum\xC3\xA9.txt", "t"}},
       false,
       "r@test.example",
       "s@test.example",
       "files",
       "see attached\r\n"},
  };
  TempDir dir;
  Strings files;
  for (size_t n = 0; n < kCases.size(); ++n) {
    MimeMessageFields m;
    m.fields = kCases[n].fields;
    m.domain = "client.test";
    m.eight_bit_allowed = kCases[n].eight_bit;
    m.attachments = kCases[n].attachments;
    // The case index serves as the random value, so each run composes a case from the same input.
    m.random = n;
    std::string raw;
    ComposeMimeMessage(m, &raw);
    files.push_back(dir.File(std::to_string(n) + ".eml"));
    WriteFile(files.back(), raw);
  }
  const Strings summaries = PythonSummaries(files);
  // Must stop the test on a mismatch: the loop below indexes `summaries` by case number.
  ASSERT_EQ(summaries.size(), kCases.size());
  for (size_t n = 0; n < kCases.size(); ++n) {
    const Case& c = kCases[n];
    // The fields are compared in hex, which keeps line ends and non-ASCII bytes inside one summary
    // line.
    std::string expected = "defects 0 -\nsubject " + testing::Hex(c.subject) + "\nfrom " +
                           testing::Hex(c.from) + "\nto " + testing::Hex(c.to) + "\ntext " +
                           testing::Hex(c.text) + "\n";
    for (const auto& a : c.attachments) {
      char crc[16];
      // Eight digits with leading zeros, so a small checksum still has the width the summary uses;
      // the 16-byte buffer leaves room for the terminating null.
      std::snprintf(crc, sizeof crc, "%08x", testing::Crc32(a.data));
      expected += "attachment " + testing::Hex(mime::IsUtf8(a.file_name) ? a.file_name : "") + " " +
                  std::to_string(a.data.size()) + " " + crc + "\n";
    }
    EXPECT_EQ(summaries[n], expected) << "case " << n;
  }
}

TEST(SmtpMime, OnlyAnOverlongAsciiAddressLineChangesTheClassicText) {
  std::string many;
  while (many.size() < 1200) many += "someone" + std::to_string(many.size()) + "@test.example, ";
  MessageFieldsView f{many, "", "s@test.example", kDate, "S", "X", "body"};
  // Length alone does not call for MIME: the two answers differ for this message, and the composer
  // has to fold the address line without adding MIME fields.
  EXPECT_FALSE(NeedsMime(f, false));
  EXPECT_TRUE(HasOverlongAddressLine(f));
  MimeMessageFields m;
  m.fields = f;
  m.mime = false;
  std::string raw;
  // The result is false here, yet `raw` is filled; the checks below read it.
  EXPECT_FALSE(ComposeMimeMessage(m, &raw));
  std::string_view header, body;
  mime::SplitEntity(raw, &header, &body);
  EXPECT_EQ(header.find("MIME-Version"), std::string::npos);
  // Measures each line without its CR LF. For "ab\r\ncde\r\n" the ends are found at 2 and 7 and
  // `start` goes from 0 to 4, giving lengths 2 and 3. Text after a last CR LF would not be
  // measured, but the body is checked below to end with one.
  size_t longest = 0, start = 0;
  for (size_t lf = raw.find("\r\n"); lf != std::string::npos; lf = raw.find("\r\n", start)) {
    longest = std::max(longest, lf - start);
    start = lf + 2;
  }
  // 78 characters, not counting CR LF, is the line length RFC 5322 recommends.
  EXPECT_LE(longest, 78u);
  std::string_view to;
  ASSERT_TRUE(mime::FindHeaderField(header, "To", &to));
  // The list was built with a comma and a space after its last address; folding and unfolding must
  // keep even those.
  EXPECT_EQ(mime::UnfoldHeaderValue(to), many);
  EXPECT_EQ(body, "body\r\n");
  // Short enough: the classic text exactly.
  f.recipient = "r@test.example";
  EXPECT_FALSE(HasOverlongAddressLine(f));
}

// --- DATA against the scripted server ---

TEST(SmtpMimeScript, MessageSourceGoesAsItStandsInPiecesOfDataPieceSize) {
  // One source covers four cases: bare LF, CR LF, a line starting with a dot, and a last line
  // without an end. On the wire the LFs become CR LF, the dot is doubled and the missing end is
  // added.
  const std::string source = "Subject: ready-made\nX-Any: kept\n\n.dot line\r\nlast";
  std::string wire;
  ToDataText(source, &wire);
  EXPECT_EQ(wire, "Subject: ready-made\r\nX-Any: kept\r\n\r\n..dot line\r\nlast\r\n");
  ScriptServer server;
  server.Send(kGreeting)
      .Expect("DATA\r\n")
      .Send("354 go\r\n")
      .Expect(wire + ".\r\n")
      .Send("250 ok\r\n");
  server.Start();
  SendRecordingLayer layer;
  TestControl t(server.mail_port(), layer);
  t.ctrl.SetMessageSource(source);
  t.ctrl.SetMessageBody("not sent");
  // The path does not exist, and an unreadable attachment makes DATA return -1, so a result of 0
  // shows that the source takes the place of the attachments.
  t.ctrl.SetAttachments("/nonexistent/ignored with a source");
  t.ctrl.SetDataPieceSize(7);
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  // The call at index `before` is the DATA command itself; the message pieces start one later,
  // which is why the loop below begins at `before + 1`.
  const size_t before = layer.calls().size();
  t.log->events.clear();
  EXPECT_EQ(t.ctrl.DATA(), 0);
  ASSERT_TRUE(server.WaitDone(kLoose));
  EXPECT_EQ(server.errors(), Strings{});
  std::vector<size_t> sends;
  const auto calls = layer.calls();
  for (size_t i = before + 1; i < calls.size(); ++i) sends.push_back(calls[i].bytes.size());
  // `wire` has 54 bytes, so seven pieces of 7 are expected, then one of 5, then the 3 bytes of the
  // terminating line as a send of their own: nine in all.
  std::vector<size_t> expected(wire.size() / 7, 7);
  if (wire.size() % 7 != 0) expected.push_back(wire.size() % 7);
  expected.push_back(3);
  EXPECT_EQ(sends, expected);
  // Nine events are expected although DATA makes ten sends, counting the command.
  EXPECT_EQ(t.log->Count("PacketSent"), static_cast<int>(expected.size()));
  t.ctrl.CleanupConnection();

  // The range: 1 to 1,048,576; a value outside is refused and changes nothing.
  for (const auto& [set, ok] : std::vector<std::pair<int32_t, bool>>{
           {0, false}, {-5, false}, {1, true}, {1048576, true}, {1048577, false}, {65536, true}}) {
    // The values build on each other: 0 and -5 must leave the 7 set above, and 1048577 must leave
    // the 1048576 accepted just before it.
    const int32_t before_set = t.ctrl.GetDataPieceSize();
    EXPECT_EQ(t.ctrl.SetDataPieceSize(set), ok ? kSOk : kCtlEInvalidPropertyValue) << set;
    EXPECT_EQ(t.ctrl.GetDataPieceSize(), ok ? set : before_set) << set;
  }
}

TEST(SmtpMimeScript, AnAttachmentThatCannotBeReadBeginsNoMessage) {
  ScriptServer server;
  server.Send(kGreeting).DrainUntilClose();
  server.Start();
  TestControl t(server.mail_port());
  TempDir dir;
  WriteFile(dir.File("there.txt"), "x");
  // The readable file comes first, so the failure shows up only at the second entry, and still
  // nothing may have been sent by then.
  t.ctrl.SetAttachments(dir.File("there.txt") + "\r\n" + dir.File("missing.txt"));
  ASSERT_NE(t.ctrl.ConnectToSMTPServer(), 0);
  EXPECT_EQ(t.ctrl.DATA(), -1);
  // Has to come before WaitDone, because the server's script ends only when the client closes.
  t.ctrl.CleanupConnection();
  ASSERT_TRUE(server.WaitDone(kLoose));
  // Empty means that not even the DATA command went out.
  EXPECT_EQ(server.received(), "");
}

TEST(SmtpMimeProperties, NewPropertiesAreStoredLastWithTheirDefaults) {
  // The port is only stored; this test never connects.
  TestControl t(25);
  EXPECT_EQ(t.ctrl.GetDataPieceSize(), 500);
  t.ctrl.SetAttachments("a\r\nb");
  t.ctrl.SetMessageSource("Subject: s\r\n\r\nb\r\n");
  t.ctrl.SetDataPieceSize(65536);
  PropertyBag bag;
  t.ctrl.Save(bag);
  std::vector<std::string> names;
  for (const auto& entry : bag.entries()) names.push_back(entry.first);
  // Guards the `end() - 4` below, which would be invalid on a shorter list.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(Strings(names.end() - 4, names.end()),
            (Strings{"Password", "Attachments", "MessageSource", "DataPieceSize"}));
  TestControl loaded(25);
  loaded.ctrl.Load(bag);
  EXPECT_EQ(loaded.ctrl.GetAttachments(), "a\r\nb");
  EXPECT_EQ(loaded.ctrl.GetMessageSource(), "Subject: s\r\n\r\nb\r\n");
  EXPECT_EQ(loaded.ctrl.GetDataPieceSize(), 65536);
  // A bag as saved without the three properties. It is loaded into the control that already holds
  // other values, so the defaults must be put back by Load; a new control would pass without that.
  PropertyBag old_bag;
  for (const auto& entry : bag.entries()) {
    if (entry.first != "Attachments" && entry.first != "MessageSource" &&
        entry.first != "DataPieceSize") {
      old_bag.Write(entry.first, entry.second);
    }
  }
  loaded.ctrl.Load(old_bag);
  EXPECT_EQ(loaded.ctrl.GetAttachments(), "");
  EXPECT_EQ(loaded.ctrl.GetMessageSource(), "");
  EXPECT_EQ(loaded.ctrl.GetDataPieceSize(), 500);
}

// --- Round trips through exim and dovecot ---

std::string Token() {
  // Seeded once per process; later calls continue the same sequence. The process id helps keep
  // tokens of parallel runs apart.
  static std::mt19937 random(std::random_device{}());
  return "mime" + std::to_string(getpid()) + "x" + std::to_string(random());
}

// Retrieves (and deletes) the message of `user` whose subject ends with `token`, saving its
// attachments into `folder` when not empty; *pop keeps the results.
bool Retrieve(const std::string& user, const std::string& token, const std::string& folder,
              CQVPOPCtrl* pop) {
  // The limit is checked only between sessions, so a session already under way runs to its end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pop->SetHostAddress("127.0.0.1");
    pop->SetMailPort(static_cast<int16_t>(GetPeers()->pop3_port));
    pop->SetUserName(user);
    pop->SetPassword(user + "pw");
    pop->SetRecvTimeout(10000);
    pop->SetFastReply(true);
    bool found = false;
    // The order is that of POP3: PASS follows USER, and STAT has to succeed before the message
    // total is read. Any failure falls through to QUIT and another try.
    if (pop->ConnectToPOPServer() != 0 && pop->USER() == 0 && pop->PASS() == 0 &&
        pop->STAT() == 0) {
      for (int n = pop->GetTotalMessages(); n >= 1 && !found; --n) {
        pop->SetMessageNumber(std::to_string(n));
        // The scan retrieves other tests' messages too, so saving is switched off until the
        // subject matches; the match is then retrieved a second time with the folder set.
        pop->SetAttachmentFolder("");
        if (pop->RETR() != 0) continue;
        const std::string& subject = pop->GetDecodedSubject();
        // The length test must come first: with a shorter subject the unsigned subtraction would
        // wrap and compare would throw.
        if (subject.size() < token.size() ||
            subject.compare(subject.size() - token.size(), token.size(), token) != 0) {
          continue;
        }
        found = true;
        if (!folder.empty()) {
          pop->SetAttachmentFolder(folder);
          EXPECT_EQ(pop->RETR(), 0);
        }
        pop->DELE();
      }
    }
    // A POP3 server removes messages marked by DELE only at QUIT. A new session is also needed to
    // see mail that arrived after this one opened.
    pop->QUIT();
    if (found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class MimeRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { QV_REQUIRE_PEERS(); }
};

// An SMTP control aimed at the real exim.
struct EximSender {
  EximSender() : smtp(PlatformSocketLayer(), &silent) {
    smtp.OnResetState();
    smtp.SetHostAddress("127.0.0.1");
    smtp.SetMailPort(static_cast<int16_t>(GetPeers()->smtp_port));
    smtp.SetFastReply(true);
    smtp.SetDomainName("client.test");
    smtp.SetSender("alice@test.example");
  }
  // Declared before `smtp`, which gets a pointer to it: members are built in this order and
  // destroyed in reverse, so the player outlives the control.
  SilentSoundPlayer silent;
  CQVSMTPCtrl smtp;
};

TEST_F(MimeRoundTrip, AttachmentsAndUtf8TextArriveAndAreSavedDecoded) {
  const std::string token = Token();
  TempDir out_dir, in_dir;
  const std::string small = Binary(3000);
  const std::string utf8_name = "\xE6\x97\xA5\xE6\x9C\xAC r\xC3\xA9sum\xC3\xA9.txt";
  WriteFile(out_dir.File("small.bin"), small);
  WriteFile(out_dir.File("empty.dat"), "");
  WriteFile(out_dir.File(utf8_name), "\xC3\xA4\r\n");
  WriteFile(out_dir.File("..."), "dots");  // only dots: saved under a name of its own
  // Takes the name of an incoming attachment, which must then be saved as "small (1).bin" and
  // leave these bytes alone.
  WriteFile(in_dir.File("small.bin"), "already there");

  EximSender s;
  s.smtp.SetSender("J\xC3\xB6rg <alice@test.example>");
  s.smtp.SetRecipient("Ren\xC3\xA9 <carol@test.example>, bob@test.example");
  s.smtp.SetMessageSubject(
      "Gr\xC3\xBC\xC3\x9F"
      "e " +
      token);
  s.smtp.SetMessageBody(
      "Hall\xC3\xB6"
      "chen\r\n.a dot line\r\n");
  // The doubled CR LF makes an empty entry before the last path; it must be skipped, as only four
  // attachments are expected back.
  s.smtp.SetAttachments(out_dir.File("small.bin") + "\r\n" + out_dir.File("empty.dat") + "\r\n" +
                        out_dir.File(utf8_name) + "\r\n\r\n" + out_dir.File("..."));
  ASSERT_EQ(s.smtp.SendMail(), 0);

  CQVPOPCtrl pop(PlatformSocketLayer(), &s.silent);
  pop.OnResetState();
  ASSERT_TRUE(Retrieve("carol", token, in_dir.path(), &pop));
  EXPECT_EQ(pop.GetDecodedSubject(),
            "Gr\xC3\xBC\xC3\x9F"
            "e " +
                token);
  EXPECT_EQ(pop.GetDecodedSender(), "J\xC3\xB6rg <alice@test.example>");
  // The body already ended with CR LF and still gets one more, and the dot line returns with a
  // single dot.
  EXPECT_EQ(pop.GetMessageText(),
            "Hall\xC3\xB6"
            "chen\r\n.a dot line\r\n\r\n");
  EXPECT_EQ(pop.GetAttachments(), in_dir.File("small (1).bin") + "\r\n" + in_dir.File("empty.dat") +
                                      "\r\n" + in_dir.File(utf8_name) + "\r\n" +
                                      in_dir.File("attachment"));
  EXPECT_EQ(ReadFileBytes(in_dir.File("small.bin")), "already there");
  EXPECT_EQ(ReadFileBytes(in_dir.File("small (1).bin")), small);
  EXPECT_EQ(ReadFileBytes(in_dir.File("empty.dat")), "");
  EXPECT_EQ(ReadFileBytes(in_dir.File(utf8_name)), "\xC3\xA4\r\n");
  EXPECT_EQ(ReadFileBytes(in_dir.File("attachment")), "dots");
  // The whole retrieved message, as the standard library reads it: no defects.
  const std::string header = pop.GetMessageHeader().substr(2);
  WriteFile(in_dir.File("message.eml"), header + "\r\n" + pop.GetMessageBody());
  const Strings summaries = PythonSummaries({in_dir.File("message.eml")});
  ASSERT_EQ(summaries.size(), 1u);
  // Twelve characters are exactly the defects line; the other fields were checked above.
  EXPECT_EQ(summaries[0].substr(0, 12), "defects 0 -\n");
}

// A reply is kept only up to 1,000,000 bytes, so a 10 MB message is checked in the capture file
// of its retrieval.
TEST_F(MimeRoundTrip, TenMegabyteAttachmentArrivesWhole) {
  const std::string token = Token();
  TempDir dir;
  const std::string big = Binary(10 * 1024 * 1024);
  WriteFile(dir.File("big.bin"), big);
  EximSender s;
  s.smtp.SetRecipient("carol@test.example");
  s.smtp.SetMessageSubject("big " + token);
  s.smtp.SetMessageBody("ten megabytes");
  s.smtp.SetAttachments(dir.File("big.bin"));
  // The file alone is 10,485,760 bytes: 160 pieces of this size, against more than 20,900 at the
  // default of 500.
  s.smtp.SetDataPieceSize(65536);
  s.smtp.SetRecvTimeout(30000);
  ASSERT_EQ(s.smtp.SendMail(), 0);

  CQVPOPCtrl pop(PlatformSocketLayer(), &s.silent);
  pop.OnResetState();
  pop.SetLocalFileName(dir.File("capture.txt"));
  // With no folder the match is retrieved once and the scan ends there, so its reply is the last
  // in the capture.
  ASSERT_TRUE(Retrieve("carol", token, "", &pop));
  const std::string capture = ReadFileBytes(dir.File("capture.txt"));
  // The last message captured is ours: "+OK" line, the message, the terminating line.
  const size_t start = capture.rfind("+OK ");
  ASSERT_NE(start, std::string::npos);
  std::string message = capture.substr(capture.find("\r\n", start) + 2);
  ASSERT_GE(message.size(), 3u);
  // Drops only the dot and its CR LF; the CR LF before them ends the message's own last line. The
  // size check above keeps the subtraction from wrapping.
  message.resize(message.size() - 3);
  const mime::MessageParts parts = mime::ReadMessageParts(message);
  EXPECT_EQ(parts.text, "ten megabytes\r\n");
  ASSERT_EQ(parts.attachments.size(), 1u);
  EXPECT_EQ(parts.attachments[0].file_name, "big.bin");
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not ten megabytes of data.
  EXPECT_TRUE(parts.attachments[0].data == big) << parts.attachments[0].data.size();
}

TEST_F(MimeRoundTrip, APythonComposedMessageSentWithMessageSourceArrivesByteForByte) {
  const std::string token = Token();
  TempDir dir;
  bool ok = false;
  testing::RunEmailCheck("write " + dir.path() + " " + token, &ok);
  ASSERT_TRUE(ok);
  // The four messages share one token, so each is retrieved and deleted before the next is sent;
  // otherwise Retrieve could return the wrong one.
  for (int n = 0; n < 4; ++n) {
    const std::string source = ReadFileBytes(dir.File(std::to_string(n) + ".eml"));
    ASSERT_FALSE(source.empty());
    SilentSoundPlayer silent;
    CQVSMTPCtrl smtp(PlatformSocketLayer(), &silent);
    smtp.OnResetState();
    smtp.SetHostAddress("127.0.0.1");
    smtp.SetMailPort(static_cast<int16_t>(GetPeers()->smtp_port));
    smtp.SetFastReply(true);
    smtp.SetDomainName("client.test");
    smtp.SetDomainName("client.test");
    smtp.SetSender("alice@test.example");
    smtp.SetRecipient("erin@test.example");
    smtp.SetMessageSource(source);
    ASSERT_EQ(smtp.SendMail(), 0) << n;
    CQVPOPCtrl pop(PlatformSocketLayer(), &silent);
    pop.OnResetState();
    ASSERT_TRUE(Retrieve("erin", token, "", &pop)) << n;
    // The server adds its trace fields at the top; the message follows them unchanged.
    const std::string got = pop.GetMessageHeader().substr(2) + "\r\n" + pop.GetMessageBody();
    // Keeps the offset below from wrapping when the message came back shorter than it was sent.
    ASSERT_GE(got.size(), source.size());
    EXPECT_TRUE(got.compare(got.size() - source.size(), source.size(), source) == 0)
        << got.substr(0, 3000);
    // The added trace fields must not change how the message is parsed.
    EXPECT_EQ(testing::OurSummary(got), testing::OurSummary(source));
  }
}

}  // namespace
}  // namespace qvmail
