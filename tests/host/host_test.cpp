// qvmail end to end: the built binary is run as a user runs it, `qvmail script` against
// transcripts (a script and its exact expected output), and the pop, send and expand commands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/peers.h"
#include "tests/support/script_server.h"

namespace qvmail {
namespace test {
namespace {

using Vars = std::map<std::string, std::string>;

// Runs transcripts/NAME.qvs through `qvmail script` on standard input and compares standard
// output with NAME.out, both with `vars` substituted.
void ExpectTranscript(const std::string& name, const Vars& vars, int expected_exit) {
  // The script and the expected output share one base name and go through the same substitution,
  // so a port or temporary path that differs from run to run reads the same on both sides of the
  // comparison.
  const std::string base = std::string(QVMAIL_TRANSCRIPTS_DIR) + "/" + name;
  const std::string script = Substitute(ReadFile(base + ".qvs"), vars);
  const std::string expected = Substitute(ReadFile(base + ".out"), vars);
  // An empty script or expectation stops here, so two empty texts cannot pass as a match. A failed
  // ASSERT_ leaves only this helper: the calling test still goes on to the checks after its
  // ExpectTranscript call.
  ASSERT_FALSE(script.empty()) << base << ".qvs";
  ASSERT_FALSE(expected.empty()) << base << ".out";
  ProcessResult run = RunQvmail({"script"}, script);
  ASSERT_FALSE(run.timed_out);
  // CompareTranscript gives back an empty string for a match and otherwise the text that the
  // failure shows. The exit status is checked on its own, since a script can print the right
  // output and still end with the wrong status.
  EXPECT_EQ(CompareTranscript(expected, run.out), "") << "stderr:\n" << run.err;
  EXPECT_EQ(run.exit_status, expected_exit) << "stderr:\n" << run.err;
}

// The real servers, private to this test so that the mailboxes hold exactly what it seeds.
#define START_PRIVATE_PEERS(peers) \
  QV_REQUIRE_PEERS();              \
  PrivatePeers peers;              \
  ASSERT_TRUE(peers.ok()) << peers.error()

// The keys are the names a transcript can use when it runs against the private servers. The ports
// are asked of the peers on each call and never written into a transcript. Tests that need no
// server pass a smaller map holding just TMP.
Vars PeerVars(const PrivatePeers& peers, const TempDir& tmp) {
  return {{"POP3_PORT", std::to_string(peers.pop3_port())},
          {"SMTP_PORT", std::to_string(peers.smtp_port())},
          {"PEERS_DIR", peers.dir()},
          {"TMP", tmp.path()}};
}

// Both messages use CRLF line ends throughout, because StatListAndDeleAgainstDovecot compares
// their length with the size the server lists. Changing a line end changes that size.
const char kFirstMessage[] =
    "From: Alice <alice@test.example>\r\n"
    "Subject: First\r\n"
    "\r\n"
    "One.\r\n";
// The line that starts with a dot is what makes this message useful: on the wire it must travel as
// "..dot line" and come back to a single dot in whatever the user sees or saves.
const char kSecondMessage[] =
    "From: Bob <bob@test.example>\r\n"
    "Date: Thu, 24 Dec 2026 10:00:00 +0000\r\n"
    "Subject: Second\r\n"
    "\r\n"
    "Two.\r\n"
    ".dot line\r\n"
    "End.\r\n";

// ---- script transcripts --------------------------------------------------------------------

TEST(ScriptTranscript, Pop3SessionAgainstDovecot) {
  // The macro declares `peers` in the test's own scope, so it has to stand before the first use.
  // Both messages are delivered before the script runs, and the checks below depend on the script
  // fetching the second one first and deleting it.
  START_PRIVATE_PEERS(peers);
  TempDir tmp;
  ASSERT_TRUE(peers.Deliver("erin", kFirstMessage));
  ASSERT_TRUE(peers.Deliver("erin", kSecondMessage));
  ExpectTranscript("pop_dovecot", PeerVars(peers, tmp), 0);

  // The capture holds the raw reply of the first RETR, dot-stuffing and terminator included.
  std::string capture = ReadFile(tmp.path() + "/capture.txt");
  // The status line is part of the capture, so the file starts with the server's answer and not
  // with the first header field.
  EXPECT_EQ(capture.substr(0, 4), "+OK ");
  EXPECT_NE(capture.find("\r\n\r\nTwo.\r\n..dot line\r\nEnd.\r\n.\r\n"), std::string::npos)
      << capture;
  // DELE took effect at QUIT.
  std::vector<std::string> left = peers.Mailbox("erin");
  // This one is an ASSERT_ because the next line indexes left[0], which must not happen when the
  // mailbox turns out empty.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("Subject: First"), std::string::npos);
}

// The server plays a fixed dialogue, so the test pins down the exact bytes the client writes and
// how it copes with replies that are legal but awkward. The port goes into the transcript as
// SCRIPT_PORT, and the queue of steps is complete before Start.
TEST(ScriptTranscript, Pop3ExactBytesAgainstScriptedServer) {
  ScriptServer server;
  ASSERT_TRUE(server.listening());
  // The greeting arrives in two pieces 200 ms apart and must be joined into one line. USER is sent
  // with its blank even for an empty name. STAT answers 70000, which does not fit in 16 bits, and
  // then "+ok" in lower case. In the RETR reply "..starts with a dot" stands for ".starts with a
  // dot" and "..." for "..", while the lone "." ends the message.
  server.Send("+OK hel")
      .Pause(200)
      .Send("lo\r\n")
      .Expect("USER \r\n")
      .Send("+OK\r\n")
      .Expect("DELE 3\r\n")
      .Send("-ERR no such message\r\n")
      .Expect("STAT\r\n")
      .Send("+OK 70000 1\r\n")
      .Expect("STAT\r\n")
      .Send("+ok 2 2\r\n")
      .Expect("RETR 1\r\n")
      .Send(
          "+OK message follows\r\n"
          "From: Bob <bob@test.example>\r\n"
          "Subject: Exact\r\n"
          "\r\n"
          "..starts with a dot\r\n"
          "...\r\n"
          "last\r\n"
          ".\r\n")
      .Expect("QUIT\r\n")
      .Send("+OK bye\r\n")
      .Close();
  server.Start();
  TempDir tmp;
  ExpectTranscript("pop_exact",
                   {{"SCRIPT_PORT", std::to_string(server.port())}, {"TMP", tmp.path()}}, 0);
  // Waiting for the dialogue to finish comes before looking at errors(), so that a mismatch in the
  // last steps, such as QUIT, is counted too.
  EXPECT_TRUE(server.WaitDone(5000));
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(server.errors().empty()) << server.errors().front();
}

TEST(ScriptTranscript, SmtpSendAndExpandAgainstExim) {
  START_PRIVATE_PEERS(peers);
  TempDir tmp;
  ExpectTranscript("smtp_exim", PeerVars(peers, tmp), 0);

  // The end of the SMTP session does not mean the mail is in the mailbox yet, so each user is
  // waited for first. The count of one then shows that no recipient got a duplicate.
  for (const char* user : {"bob", "carol", "dave"}) {
    ASSERT_TRUE(peers.WaitMail(user, 1)) << user;
    std::vector<std::string> mail = peers.Mailbox(user);
    ASSERT_EQ(mail.size(), 1u) << user;
    EXPECT_NE(mail[0].find("To: bob@test.example, carol@test.example\n"), std::string::npos);
    // The pattern starts with the blank line after the header and has ".hidden dot" with one dot,
    // so it fails if stuffing was left in or if the dot was lost. Stored mail has bare \n line
    // ends here.
    EXPECT_NE(mail[0].find("\n\nHello.\n.hidden dot\nBye.\n"), std::string::npos) << mail[0];
    // The blind copy leaves no trace in the text.
    if (std::string(user) != "dave") {
      // Only the copies of bob and carol are searched. dave's own copy is exempt, since a
      // delivered message may name its own recipient in fields added on the way.
      EXPECT_EQ(mail[0].find("dave"), std::string::npos) << mail[0];
    }
  }
}

TEST(ScriptTranscript, PersistenceSaveResetLoad) {
  TempDir tmp;
  // Status 1 is what this transcript is expected to end with, so a nonzero status alone is no sign
  // that saving or loading went wrong.
  ExpectTranscript("persistence", {{"TMP", tmp.path()}}, 1);

  std::string pop_bag = ReadFile(tmp.path() + "/pop.bag");
  // The port is stored as a signed 16-bit number, so ports above 32767 appear negative: -25536 +
  // 65536 = 40000.
  EXPECT_NE(pop_bag.find("MailPort=-25536\n"), std::string::npos) << pop_bag;
  struct stat st {};
  ASSERT_EQ(stat((tmp.path() + "/pop.bag").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a bag holding a password is private";
}

TEST(ScriptTranscript, RefusedCallsAreReportedAndTheScriptGoesOn) {
  TempDir tmp;
  // Refused calls end the script with status 1 after it has run on, while a line that cannot be
  // parsed ends it with 2, as the tests below expect.
  ExpectTranscript("refused", {{"TMP", tmp.path()}}, 1);
}

TEST(ScriptTranscript, ParseErrorStopsWithTheLineNumber) {
  TempDir tmp;
  // This first run feeds the script through standard input; the second one below passes the path
  // as an argument, which changes the name shown in the message.
  ExpectTranscript("parse_error", {{"TMP", tmp.path()}}, 2);

  // Run from a file, the message names the file and the line.
  const std::string path = std::string(QVMAIL_TRANSCRIPTS_DIR) + "/parse_error.qvs";
  ProcessResult run = RunQvmail({"script", path});
  EXPECT_EQ(run.exit_status, 2);
  // The number after the path is the line within the file, so adding or removing lines above the
  // faulty one in parse_error.qvs breaks this check.
  EXPECT_NE(run.err.find(path + ":5: unterminated string"), std::string::npos) << run.err;
}

// ---- script syntax -------------------------------------------------------------------------

TEST(ScriptSyntax, MalformedLinesStopTheScriptAtTheirLine) {
  struct Case {
    const char* line;
    const char* message;  // part of the stderr message
  };
  // Each string passes through the C++ compiler first: "a\\qb" reaches the script as a\qb. The
  // number 2147483648 is 2^31, one more than a signed 32-bit integer can hold. The last `new` case
  // depends on the object `pop` that the script creates in its first line.
  const Case cases[] = {
      {"frobnicate pop", "unknown command: frobnicate"},
      {"get pop", "usage: get NAME PROP"},
      {"get nobody HostName", "no object named \"nobody\""},
      {"set pop HostName \"a\\qb\"", "unknown escape \\q"},
      {"set pop HostName \"\\x4\"", "\\x needs two hex digits"},
      {"set pop HostName \"ab\"cd", "a blank must follow a string"},
      {"set pop HostName ab\"cd\"", "unexpected quote"},
      {"set pop MailPort 2147483648", "integer out of the 32-bit range"},
      {"set pop HostName somewhere", "not a value: somewhere"},
      {"new 9lives Object", "not a usable name: 9lives"},
      {"new nothing Object", "not a usable name: nothing"},
      {"new pop Object", "an object named pop exists already"},
      {"get \"pop\" HostName", "a name cannot be quoted"},
      {"sounds loud", "usage: sounds print|play"},
      {"sleep soon", "sleep takes a number of milliseconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string script = "new pop QVMAIL.QVPOPCtrl.1\n# comment\n\necho one\n" +
                         std::string(c.line) + "\necho two\n";
    ProcessResult run = RunQvmail({"script", "-"}, script);
    EXPECT_EQ(run.exit_status, 2);
    // Output from before the error is kept, and "two" must be missing because nothing after the
    // faulty line may run.
    EXPECT_EQ(run.out, "one\n");
    // The argument "-" reads standard input just as leaving out the file does, and messages then
    // name the source <stdin>.
    EXPECT_NE(run.err.find("<stdin>:5: " + std::string(c.message)), std::string::npos) << run.err;
  }
}

TEST(ScriptSyntax, EscapesAndValueKindsPrintBackAsWritten) {
  // The doubled backslashes leave the escapes for qvmail to decode. \x7f goes in with a small
  // letter and is printed back as \x7F. The leading blanks and tab must be ignored, -2147483648 is
  // the lowest 32-bit value, and the string "+17" comes back as the number 17. In echo, the quoted
  // double blank survives while the unquoted tab between words becomes one blank.
  const std::string script =
      "new pop QVMAIL.QVPOPCtrl.1\n"
      "  set pop HostName \"\\r\\n\\t\\\\\\\" \\x00\\x1F\\x7f\\x80\\xFF~\"\n"
      "get pop HostName\n"
      "\tset pop RecvTimeout -2147483648\n"
      "get pop RecvTimeout\n"
      "set pop SendTimeout \"+17\"\n"
      "get pop SendTimeout\n"
      "echo \"two  blanks\" and\ta tab\n";
  ProcessResult run = RunQvmail({"script"}, script);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "pop.HostName = \"\\r\\n\\t\\\\\\\" \\x00\\x1F\\x7F\\x80\\xFF~\"\n"
            "pop.RecvTimeout = -2147483648\n"
            "pop.SendTimeout = 17\n"
            "two  blanks and a tab\n");
}

// ---- pop -----------------------------------------------------------------------------------

std::vector<std::string> PopArgs(const PrivatePeers& peers, std::vector<std::string> command,
                                 const std::string& user) {
  command.insert(command.begin(), "pop");
  for (const char* a : {"--host", "127.0.0.1", "--port"}) command.push_back(a);
  command.push_back(std::to_string(peers.pop3_port()));
  command.push_back("--user");
  command.push_back(user);
  return command;
}

// ---- send: MIME, extra fields, ready-made messages -------------------------------------------

// Waits up to ten seconds for `user`'s mailbox of `peers` to hold a message.
bool WaitForDelivery(const PrivatePeers& peers, const std::string& user) {
  // A hundred rounds of 100000 microseconds make the ten seconds. Any message ends the wait, so
  // this suits only a mailbox that was empty before; a test expecting a second message uses
  // WaitMail with a count.
  for (int i = 0; i < 100; ++i) {
    if (!peers.Mailbox(user).empty()) return true;
    usleep(100000);
  }
  return false;
}

TEST(SendCommand, HeaderOptionsRefuseLineBreaksAndFieldsOfTheirOwn) {
  // These arguments are complete and valid by themselves, so each refusal comes from what a case
  // adds. The port is 1, and a status of 64 instead of a connection error shows that arguments are
  // checked before any connection is tried.
  const std::vector<std::string> base = {"send", "--host", "127.0.0.1", "--port",    "1", "--from",
                                         "a@x",  "--to",   "b@x",       "--subject", "s"};
  // The breaks come as \n, \r\n and a lone \r, and also at the very start and end of a value, so a
  // check for one form or for the middle alone would not do. "bcc" in small letters shows that the
  // reserved field names are compared without regard to case.
  const struct {
    std::vector<std::string> extra;
    const char* message;
  } kCases[] = {
      {{"--subject", "x\nX-Injected: yes"}, "--subject must not contain a line break"},
      {{"--from", "a@x\r\nRCPT TO:<c@x>"}, "--from must not contain a line break"},
      {{"--to", "b@x\rX: y"}, "--to must not contain a line break"},
      {{"--cc", "c@x\n"}, "--cc must not contain a line break"},
      {{"--bcc", "\nd@x"}, "--bcc must not contain a line break"},
      {{"--reply-to", "r@x\nX: y"}, "--reply-to must not contain a line break"},
      {{"--header", "X-A: 1\r\nX-B: 2"}, "--header must not contain a line break"},
      {{"--header", "no colon"}, "--header needs \"NAME: VALUE\""},
      {{"--header", "Bad Name: v"}, "--header needs \"NAME: VALUE\""},
      {{"--header", "Content-Type: text/html"}, "--header cannot set Content-Type"},
      {{"--header", "bcc: x@y"}, "--header cannot set bcc"},
      {{"-t"}, "-t needs --raw"},
      {{"--raw", "-", "--attach", "f"}, "--raw sends the message as it stands"},
      {{"--attach", "/nonexistent/file"}, "cannot read /nonexistent/file"},
  };
  for (const auto& c : kCases) {
    // A fresh copy of the base for each case keeps the options of one case from reaching the next.
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult run = RunQvmail(args, "body\n");
    EXPECT_EQ(run.exit_status, 64) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST(SendCommand, AttachmentsAndUtf8ArriveAndRetrShowsThemDecoded) {
  START_PRIVATE_PEERS(peers);
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.path() + "/notes.txt", "attached\n"));
  // The literal is split before the "e" on purpose: a C++ hex escape takes in every hex digit that
  // follows, so "\x9Fe" would be read as one oversized escape. The same split appears in the
  // expected output below.
  ASSERT_TRUE(WriteFile(tmp.path() + "/body.txt",
                        "Gr\xC3\xBC\xC3\x9F"
                        "e\n.dot line\n"));
  // The directory for attachments is in place before retr is told to write into it.
  ASSERT_EQ(mkdir((tmp.path() + "/in").c_str(), 0700), 0);
  const ProcessResult sent = RunQvmail({"send",
                                        "--host",
                                        "127.0.0.1",
                                        "--port",
                                        std::to_string(peers.smtp_port()),
                                        "--from",
                                        "J\xC3\xB6rg <alice@test.example>",
                                        "--to",
                                        "erin@test.example",
                                        "--cc",
                                        "dave@test.example",
                                        "--reply-to",
                                        "bob@test.example",
                                        "--header",
                                        "X-Tag: caf\xC3\xA9",
                                        "--subject",
                                        "\xE6\x97\xA5\xE6\x9C\xAC cli",
                                        "--body-file",
                                        tmp.path() + "/body.txt",
                                        "--attach",
                                        tmp.path() + "/notes.txt"});
  ASSERT_EQ(sent.exit_status, 0) << sent.err;
  // A successful send means the server took the message; it may reach the mailbox a moment later.
  ASSERT_TRUE(WaitForDelivery(peers, "erin"));
  const std::string saved = tmp.path() + "/saved.eml";
  // One fetch is asked for three results, checked in turn below: the decoded text on standard
  // output, the attachment as a file of its own, and the message itself in `saved`.
  const ProcessResult run = RunQvmail(
      PopArgs(peers, {"retr", "1", "--save", saved, "--attachments", tmp.path() + "/in"}, "erin"),
      "", {{"QVMAIL_PASSWORD", "erinpw"}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("From: J\xC3\xB6rg <alice@test.example>\n"), std::string::npos) << run.out;
  // Subject and body are compared as plain UTF-8, so both must have been decoded for display. The
  // body follows the header after one blank line, with no MIME part headers in between.
  EXPECT_NE(run.out.find("Subject: \xE6\x97\xA5\xE6\x9C\xAC cli\n\nGr\xC3\xBC\xC3\x9F"
                         "e\n.dot line\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("attachment saved: " + tmp.path() + "/in/notes.txt\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(ReadFile(tmp.path() + "/in/notes.txt"), "attached\n");
  struct stat st {};
  ASSERT_EQ(stat((tmp.path() + "/in/notes.txt").c_str(), &st), 0);
  // Extracted attachments get the same owner-only permissions as a saved message.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string message = ReadFile(saved);
  EXPECT_NE(message.find("\r\nReply-To: bob@test.example\r\n"), std::string::npos) << message;
  // The saved file keeps the encoded form. The letter é is the UTF-8 bytes C3 A9, so only those
  // become =C3=A9 while "caf" stays readable. The surrounding \r\n shows that the field stands on
  // a line of its own.
  EXPECT_NE(message.find("\r\nX-Tag: =?UTF-8?Q?caf=C3=A9?=\r\n"), std::string::npos) << message;
}

TEST(SendCommand, RawMessageWithRecipientsFromItsFieldsLosesItsBcc) {
  START_PRIVATE_PEERS(peers);
  TempDir tmp;
  // The Bcc field is folded over two lines, so both reading the recipients and removing the field
  // have to treat the continuation line as part of it.
  const std::string raw =
      "From: Alice <alice@test.example>\nTo: erin@test.example\nBcc: dave@test.example,\n"
      " carol@test.example\nSubject: raw\n\nready-made\n";
  const ProcessResult sent = RunQvmail({"send", "--host", "127.0.0.1", "--port",
                                        std::to_string(peers.smtp_port()), "--raw", "-", "-t"},
                                       raw);
  ASSERT_EQ(sent.exit_status, 0) << sent.err;
  // Recipients are listed in the order their fields stand in the message: To first, then the two
  // from Bcc.
  EXPECT_EQ(sent.out, "sent to erin@test.example, dave@test.example, carol@test.example\n");
  for (const char* user : {"erin", "dave", "carol"}) {
    ASSERT_TRUE(WaitForDelivery(peers, user)) << user;
    const std::string saved = tmp.path() + "/" + user + ".eml";
    // The accounts used here have the user name followed by "pw" as their password.
    const ProcessResult run = RunQvmail(PopArgs(peers, {"retr", "1", "--save", saved}, user), "",
                                        {{"QVMAIL_PASSWORD", std::string(user) + "pw"}});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string message = ReadFile(saved);
    EXPECT_EQ(message.find("Bcc"), std::string::npos) << message;
    // Subject must follow To directly. If only the first line of Bcc were removed, the
    // continuation with carol's address would remain between the two and this would fail. The bare
    // \n line ends of the input arrive as CRLF.
    EXPECT_NE(message.find("\r\nTo: erin@test.example\r\nSubject: raw\r\n\r\nready-made\r\n"),
              std::string::npos)
        << message;
  }
}

TEST(PopCommand, RetrPrintsTheMessageAndSavesIt) {
  START_PRIVATE_PEERS(peers);
  TempDir tmp;
  ASSERT_TRUE(peers.Deliver("erin", kSecondMessage));
  const std::string saved = tmp.path() + "/saved.eml", captured = tmp.path() + "/raw.txt";
  // --save and --capture are given together to show that the two files differ although they come
  // from the same reply.
  ProcessResult run =
      RunQvmail(PopArgs(peers, {"retr", "1", "--save", saved, "--capture", captured}, "erin"), "",
                {{"QVMAIL_PASSWORD", "erinpw"}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // Standard output gets \n line ends and the single-dotted text, unlike the CRLF that the saved
  // file keeps.
  EXPECT_EQ(run.out,
            "From: Bob <bob@test.example>\n"
            "Date: Thu, 24 Dec 2026 10:00:00 +0000\n"
            "Subject: Second\n"
            "\n"
            "Two.\n"
            ".dot line\n"
            "End.\n");
  EXPECT_EQ(run.err, "");
  // --save keeps the message's own bytes (no dot-stuffing, mode 0600), --capture the reply.
  EXPECT_EQ(ReadFile(saved), kSecondMessage);
  struct stat st {};
  ASSERT_EQ(stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string raw = ReadFile(captured);
  EXPECT_EQ(raw.substr(0, 4), "+OK ");
  // The last five bytes are the end of the final body line followed by the terminating dot line.
  EXPECT_EQ(raw.substr(raw.size() - 5), "\r\n.\r\n");
}

// A name that is no regular file (here a pipe; /dev/null and terminals alike) is written as it
// is: a file renamed over it would replace the pipe or the device.
TEST(PopCommand, RetrSaveWritesIntoAPipeWithoutReplacingIt) {
  START_PRIVATE_PEERS(peers);
  TempDir tmp;
  ASSERT_TRUE(peers.Deliver("erin", kSecondMessage));
  const std::string pipe = tmp.path() + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string read_back;
  // Opening a pipe for reading blocks until someone opens it for writing, and the reverse holds
  // too, so the reader needs its own thread and has to be started before the command runs.
  std::thread reader([&] { read_back = ReadFile(pipe); });
  ProcessResult run =
      RunQvmail(PopArgs(peers, {"retr", "1", "--save", pipe}, "erin"), "",
                {{"QVMAIL_PASSWORD", "erinpw"}});
  // Should the command never have opened the pipe, this open lets the reader see its end.
  const int unblock = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
  if (unblock >= 0) close(unblock);
  // read_back is written by the other thread and may be looked at only after this join.
  reader.join();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(read_back, kSecondMessage);
  struct stat st {};
  // lstat looks at the name itself, so a link put in the pipe's place would not pass for it.
  ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // No temporary file with the suffix .part may be left beside the pipe.
  EXPECT_NE(access((pipe + ".part").c_str(), F_OK), 0);
}

TEST(PopCommand, StatListAndDeleAgainstDovecot) {
  START_PRIVATE_PEERS(peers);
  ASSERT_TRUE(peers.Deliver("erin", kFirstMessage));
  ASSERT_TRUE(peers.Deliver("erin", kSecondMessage));
  const Vars password{{"QVMAIL_PASSWORD", "erinpw"}};
  // The listed sizes count CRLF line ends and the text without dot-stuffing: 58 bytes for the
  // first message, 111 for the second.
  const std::string first_size = std::to_string(std::string(kFirstMessage).size());
  const std::string second_size = std::to_string(std::string(kSecondMessage).size());

  // Each RunQvmail is a POP session of its own, so the order of these calls matters: stat and list
  // need both messages, and the deletion comes after them.
  ProcessResult stat = RunQvmail(PopArgs(peers, {"stat"}, "erin"), "", password);
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  EXPECT_EQ(stat.out, "2 messages\n");

  ProcessResult list = RunQvmail(PopArgs(peers, {"list"}, "erin"), "", password);
  EXPECT_EQ(list.exit_status, 0) << list.err;
  EXPECT_EQ(list.out, "1 " + first_size + "\n2 " + second_size + "\n");

  ProcessResult one = RunQvmail(PopArgs(peers, {"list", "2"}, "erin"), "", password);
  EXPECT_EQ(one.out, "2 " + second_size + "\n");

  ProcessResult dele = RunQvmail(PopArgs(peers, {"dele", "1"}, "erin"), "", password);
  EXPECT_EQ(dele.exit_status, 0) << dele.err;
  EXPECT_EQ(dele.out, "message 1 deleted\n");
  // The mailbox is read outside the session, which shows that dele ended with a proper QUIT; a
  // POP3 server removes marked messages only then.
  EXPECT_EQ(peers.Mailbox("erin").size(), 1u);

  // Number 7 exists neither before nor after the deletion. The error must carry the failed step,
  // the control's own status and the server's reply.
  ProcessResult missing = RunQvmail(PopArgs(peers, {"retr", "7"}, "erin"), "", password);
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(
      missing.err.find("RETR failed with status 227 (RETR refused); the server replied: -ERR"),
      std::string::npos)
      << missing.err;
}

TEST(PopCommand, VerboseTraceMasksThePassword) {
  START_PRIVATE_PEERS(peers);
  ProcessResult run =
      RunQvmail(PopArgs(peers, {"stat", "-v"}, "erin"), "", {{"QVMAIL_PASSWORD", "erinpw"}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "0 messages\n");
  // Each line is searched for separately, so their order is not checked. The greeting after PASS
  // is Dovecot's own wording.
  for (const char* line :
       {"C: USER erin\n", "S: +OK Logged in.\n", "C: PASS ****\n", "C: STAT\n", "C: QUIT\n"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << " in\n" << run.err;
  }
  // The whole of standard error is searched, so the password may not turn up in any other line
  // either.
  EXPECT_EQ(run.err.find("erinpw"), std::string::npos) << run.err;
}

TEST(PopCommand, RefusedPasswordNamesTheStepAndTheReply) {
  START_PRIVATE_PEERS(peers);
  ProcessResult run =
      RunQvmail(PopArgs(peers, {"stat"}, "erin"), "", {{"QVMAIL_PASSWORD", "wrong"}});
  // A refused login has a status of its own, different from the 1 that a refused RETR gives.
  EXPECT_EQ(run.exit_status, 77);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("PASS failed with status 224 (PASS refused); the server replied: -ERR"),
            std::string::npos)
      << run.err;
}

TEST(PopCommand, PasswordFileMustBeAccessibleToItsOwnerOnly) {
  TempDir tmp;
  const std::string file = tmp.path() + "/password";
  // The file ends with a line break, as an editor would leave it.
  ASSERT_TRUE(WriteFile(file, "secret\n"));
  // Nothing listens on port 1, so a password that was accepted shows as a refused connection.
  const std::vector<std::string> args{"pop", "stat",   "--host", "127.0.0.1",       "--port",
                                      "1",   "--user", "erin",   "--password-file", file};
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ProcessResult group_readable = RunQvmail(args);
  EXPECT_EQ(group_readable.exit_status, 64);
  EXPECT_NE(group_readable.err.find("password file " + file +
                                    " is accessible by its group or others (mode 0640)"),
            std::string::npos)
      << group_readable.err;
  // The word must be missing altogether: the file is refused before any connection is attempted.
  EXPECT_EQ(group_readable.err.find("connect"), std::string::npos);

  // The arguments stay the same and only the mode changes, so the different outcome is due to the
  // permissions alone.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ProcessResult private_file = RunQvmail(args);
  EXPECT_EQ(private_file.exit_status, 75);
  EXPECT_NE(
      private_file.err.find("cannot connect to 127.0.0.1 port 1: WSAError 61 (connection refused)"),
      std::string::npos)
      << private_file.err;
}

TEST(PopCommand, WithoutAPasswordSourceOrTerminalItStops) {
  // With neither the variable nor a password file, the command has to stop with a message and not
  // wait for input. Leaving out --port causes no complaint, so it is optional, unlike --host and
  // --user.
  ProcessResult run = RunQvmail({"pop", "stat", "--host", "127.0.0.1", "--user", "erin"});
  EXPECT_EQ(run.exit_status, 64);
  EXPECT_NE(run.err.find("no password: set QVMAIL_PASSWORD"), std::string::npos) << run.err;
}

TEST(PopCommand, PortAbove32767ReachesTheSocketUnchanged) {
  // MailPort holds 40000 as -25536; the connection still goes to port 40000.
  ProcessResult run =
      RunQvmail({"pop", "stat", "-v", "--host", "127.0.0.1", "--port", "40000", "--user", "erin"},
                "", {{"QVMAIL_PASSWORD", "x"}});
  // The expected status is that of a failed connection, so the test needs port 40000 to be closed
  // on the machine it runs on.
  EXPECT_EQ(run.exit_status, 75);
  EXPECT_NE(run.err.find("* connecting to 127.0.0.1 port 40000\n"), std::string::npos) << run.err;
}

TEST(CommandLine, BadArgumentsExitWithTheUsageStatus) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Where an option is missing, only that one is, so the message can be tied to it. The ports 0
  // and 65536 lie just outside the range 1 to 65535. --save belongs to retr and is unknown to
  // stat, and fetch wants a destination to write to.
  const Case cases[] = {
      {{"pop", "stat", "--user", "u"}, "--host HOST is required"},
      {{"pop", "stat", "--host", "h"}, "--user USER is required"},
      {{"pop", "stat", "--host", "h", "--user", "u", "--port", "0"}, "--port takes a number"},
      {{"pop", "stat", "--host", "h", "--user", "u", "--port", "65536"}, "--port takes a number"},
      {{"pop", "retr", "--host", "h", "--user", "u"}, "qvmail pop retr: takes one message number"},
      {{"pop", "stat", "--save", "f", "--host", "h", "--user", "u"}, "unknown option --save"},
      {{"pop", "stat", "--password", "p", "--host", "h", "--user", "u"}, "unknown option"},
      {{"pop", "fetch", "--host", "h", "--user", "u"}, "name one destination"},
      {{"pop", "frob", "--host", "h", "--user", "u"}, "unknown command frob"},
      {{"send", "--host", "h", "--to", "a@b", "--subject", "s"}, "--from is required"},
      {{"expand", "--host", "h"}, "name one mailing list"},
      {{"frobnicate"}, "unknown command frobnicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    ProcessResult run = RunQvmail(c.args);
    EXPECT_EQ(run.exit_status, 64);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // Help that was asked for is a success and goes to standard output, while the usage errors above
  // go to standard error.
  ProcessResult help = RunQvmail({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("qvmail script [FILE]"), std::string::npos);
}

// ---- send and expand -----------------------------------------------------------------------

// The body from standard input, and from a file (which the control reads as it sends).
TEST(SendCommand, SendExpandAndRetrieveRoundTrip) {
  START_PRIVATE_PEERS(peers);
  const std::string port = std::to_string(peers.smtp_port());
  const std::string body = "First line\n.starts with a dot\nlast line\n";
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.path() + "/body.txt", body));
  for (const bool from_file : {false, true}) {
    std::vector<std::string> args = {"send", "--host", "127.0.0.1", "--port", port,
                                     "--from", "alice@test.example", "--to",
                                     "bob@test.example", "--cc", "carol@test.example",
                                     "--subject", "Round trip", "--domain", "client.test"};
    // The options are the same in both rounds; when the body comes from the file, standard input
    // is empty, so the text cannot arrive by that way.
    if (from_file) args.insert(args.end(), {"--body-file", tmp.path() + "/body.txt"});
    ProcessResult send = RunQvmail(args, from_file ? "" : body);
    EXPECT_EQ(send.exit_status, 0) << send.err;
    EXPECT_EQ(send.out, "sent to bob@test.example, carol@test.example\n");
  }

  ProcessResult expand = RunQvmail({"expand", "team", "--host", "127.0.0.1", "--port", port});
  EXPECT_EQ(expand.exit_status, 0) << expand.err;
  // The list is printed as bare addresses, one to a line, without the reply codes of the server.
  EXPECT_EQ(expand.out, "<alice@test.example>\n<bob@test.example>\n<carol@test.example>\n");

  // The loop above sent two messages, and both must be there before numbers 1 and 2 are fetched.
  ASSERT_TRUE(peers.WaitMail("bob", 2));
  for (const char* number : {"1", "2"}) {
    ProcessResult retr =
        RunQvmail(PopArgs(peers, {"retr", number}, "bob"), "", {{"QVMAIL_PASSWORD", "bobpw"}});
    EXPECT_EQ(retr.exit_status, 0) << retr.err;
    // No date was given to send, yet a Date field must stand right after From.
    EXPECT_NE(retr.out.find("From: alice@test.example\nDate: "), std::string::npos) << retr.out;
    EXPECT_NE(retr.out.find("Subject: Round trip\n\n"), std::string::npos) << retr.out;
    // The body comes back with the line ends and the leading dot it was sent with, and ends
    // where it ended.
    const std::string tail = "\n\nFirst line\n.starts with a dot\nlast line\n";
    // The size is tested first because the subtraction would wrap round for an output shorter than
    // `tail`. Comparing the very end shows that no line was added after the body.
    EXPECT_TRUE(retr.out.size() > tail.size() &&
                retr.out.compare(retr.out.size() - tail.size(), tail.size(), tail) == 0)
        << retr.out;
  }
}

// A list of 3.26 MB expands whole; a line of a million characters fails, and says so.
TEST(ExpandCommand, ListsOfAnyLengthExpandAndTheCapIsNamed) {
  START_PRIVATE_PEERS(peers);
  ProcessResult big = RunQvmail(
      {"expand", "biglist", "--host", "127.0.0.1", "--port", std::to_string(peers.smtp_port())});
  EXPECT_EQ(big.exit_status, 0) << big.err;
  // One line for each member, numbered 000000 to 063999. On the wire each takes 51 bytes with
  // "250-" and CRLF, which gives 64000 * 51 = 3,264,000 bytes.
  EXPECT_EQ(std::count(big.out.begin(), big.out.end(), '\n'), 64000);
  // The last line is 46 characters long with its \n, so finding it at size - 46 means that it ends
  // the output and the list was not cut off.
  EXPECT_EQ(big.out.rfind("<member-of-the-long-list-063999@test.example>\n"), big.out.size() - 46);

  ScriptServer server;
  // The limit applies to a single line, here 1,000,004 characters with its "250-", and not to the
  // whole reply, which was far larger for biglist. A valid last line follows, but the command must
  // still fail, print no part of the list and say QUIT.
  server.Send("220 scripted\r\n")
      .Expect("EXPN huge\r\n")
      .Send("250-" + std::string(1000000, 'x') + "\r\n250 last@x\r\n")
      .Expect("QUIT\r\n")
      .Send("221 bye\r\n");
  server.Start();
  ProcessResult huge =
      RunQvmail({"expand", "huge", "--host", "127.0.0.1", "--port", std::to_string(server.port())});
  EXPECT_EQ(huge.exit_status, 1);
  EXPECT_EQ(huge.out, "");
  EXPECT_NE(huge.err.find("ExpandMailList failed: the reply exceeded 1,000,000 characters"),
            std::string::npos)
      << huge.err.substr(0, 200);
  // The failure must not be reported as a timeout.
  EXPECT_EQ(huge.err.find("in time"), std::string::npos) << huge.err.substr(0, 200);
  EXPECT_TRUE(server.WaitDone(5000));
}

TEST(SendCommand, RefusedRelayReportsTheCodeAndTheServersText) {
  START_PRIVATE_PEERS(peers);
  const std::string port = std::to_string(peers.smtp_port());
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.path() + "/body.txt", "hello\n"));
  ProcessResult run = RunQvmail({"send", "--host", "127.0.0.1", "--port", port, "--from",
                                 "alice@test.example", "--to", "someone@elsewhere.example",
                                 "--subject", "relay", "--body-file", tmp.path() + "/body.txt"});
  // A refused recipient gives a different status from a refused list, which ends with 1 below.
  EXPECT_EQ(run.exit_status, 65);
  EXPECT_EQ(run.out, "");
  // The code appears twice because the first 550 is the number the command reports and the second
  // begins the server's own line, quoted whole.
  EXPECT_NE(run.err.find("the server refused RCPT TO: <someone@elsewhere.example> with 550: 550 "
                         "relay not permitted"),
            std::string::npos)
      << run.err;

  ProcessResult refused_list =
      RunQvmail({"expand", "nosuch", "--host", "127.0.0.1", "--port", port});
  EXPECT_EQ(refused_list.exit_status, 1);
  EXPECT_NE(refused_list.err.find("the server refused EXPN nosuch with 553: 553 "),
            std::string::npos)
      << refused_list.err;
}

}  // namespace
}  // namespace test
}  // namespace qvmail
