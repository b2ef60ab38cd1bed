// The command line of qvmail: the option tables against the parser, the help and the manual
// page; the exit statuses; the bounds it keeps against a hostile server (memory, --max-time).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/exit_status.h"
#include "host/options.h"
#include "host/tracing_socket.h"
#include "tests/host/host_test_util.h"
#include "tests/support/peers.h"
#include "tests/support/script_server.h"

namespace qvmail {
namespace test {
namespace {

using host::Commands;
using host::CommandSpec;
using host::Invocation;
using host::OptionSpec;
using host::OptionTable;
using host::ParseOutcome;
using host::TracingSocketLayer;

// What `print` writes.
std::string Capture(const std::function<void(std::FILE*)>& print) {
  // `data` and `size` belong to the stream until it is closed, and the buffer then belongs to the
  // caller. That is why both start empty, `std::free` comes last, and the text is copied out in
  // between.
  char* data = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  print(out);
  // Closing flushes the stream and sets `data` and `size` to their final values. Building the
  // string before this could see a null pointer or a short length.
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

std::string CommandHelp(const CommandSpec& command) {
  return Capture([&](std::FILE* out) { host::PrintCommandHelp(out, command); });
}

// "--max-time" as roff writes it.
std::string RoffName(const std::string& name) {
  // Dashes are the one thing escaped; a space, as in "pop retr", passes through unchanged.
  // `std::string(1, c)` gives both branches of the conditional the same type.
  std::string out;
  for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// ---- the tables ----------------------------------------------------------------------------

TEST(OptionTables, EveryOptionParsesAndIsDocumentedInTheHelpAndTheManualPage) {
  // Both pages are printed once, before the loops, and searched again for each command and option.
  // A new row in the tables is thus covered without a change here.
  const std::string man = Capture(host::PrintManPage);
  const std::string overview = Capture(host::PrintOverview);
  for (const CommandSpec& command : Commands()) {
    SCOPED_TRACE(command.name);
    EXPECT_NE(overview.find(std::string("qvmail ") + command.name), std::string::npos);
    EXPECT_NE(man.find(std::string(".SS \"qvmail ") + RoffName(command.name)), std::string::npos);
    const std::string help = CommandHelp(command);
    // `rfind(text, 0)` can match at position 0 alone, so this is a prefix test: the help has to
    // open with its usage line, not just contain it somewhere.
    EXPECT_EQ(help.rfind(std::string("usage: qvmail ") + command.name, 0), 0u) << help;
    for (const OptionTable* table : command.options) {
      for (const OptionSpec& option : *table) {
        SCOPED_TRACE(option.name);
        // The two spaces ask for an indented entry. A mention of the option inside a sentence,
        // after a single space, does not count.
        EXPECT_NE(help.find(std::string("  ") + option.name), std::string::npos) << help;
        EXPECT_NE(man.find(".B " + RoffName(option.name)), std::string::npos);
        // The option is parsed alone, with a value exactly when its row names an argument. A row
        // whose `argument` disagrees with the parser fails here, either as a missing value or as
        // an unexpected one.
        std::vector<std::string> args{option.name};
        if (option.argument != nullptr) args.push_back("value");
        // A fresh result for each option, so that `Has` cannot be satisfied by an option parsed in
        // an earlier round.
        Invocation parsed;
        std::string error;
        // A fatal assertion, because the checks that follow read `parsed`, which means nothing
        // after a refusal.
        ASSERT_EQ(host::ParseInvocation(command, args, &parsed, &error), ParseOutcome::kOk)
            << error;
        EXPECT_TRUE(parsed.Has(option.name));
        if (option.argument != nullptr) {
          EXPECT_EQ(parsed.Value(option.name), "value");
        }
      }
    }
  }
  const std::string readme = ReadFile(std::string(QVMAIL_SOURCE_DIR) + "/README.md");
  for (const host::ExitStatusRow& row : host::ExitStatusTable()) {
    const std::string status = std::to_string(row.status);
    // What surrounds the number in these three searches keeps one status from matching inside
    // another: without the line end, looking for 7 would be satisfied by ".B 75".
    EXPECT_NE(man.find(".B " + status + "\n"), std::string::npos) << status;
    EXPECT_NE(overview.find("  " + status + " "), std::string::npos) << status;
    EXPECT_NE(readme.find("\n| " + status + " | "), std::string::npos) << status;
  }
}

const CommandSpec& Command(const std::string& name) {
  for (const CommandSpec& command : Commands()) {
    if (name == command.name) return command;
  }
  // `ADD_FAILURE` marks the test as failed but does not leave the function, which still has to
  // return a reference. The first command stands in, so the table must not be empty.
  ADD_FAILURE() << "no command " << name;
  return Commands().front();
}

TEST(OptionParser, RefusesWhatTheTablesDoNotSayAndNeverRepeatsAValue) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    const char* error;  // the whole message, for errors
  };
  // All cases use the table of "pop retr". Parsing stops at --help, so the unknown --bogus behind
  // it raises no error, while after "--" the word --help no longer asks for help. For an unknown
  // option given with "=", the message holds just the part before that sign.
  const Case cases[] = {
      // A mistyped secret stays out of the message.
      {{"--password=hunter2"}, ParseOutcome::kError, "unknown option --password"},
      {{"--pasword", "hunter2"}, ParseOutcome::kError, "unknown option --pasword"},
      {{"-x"}, ParseOutcome::kError, "unknown option -x"},
      {{"--quiet-rule=hunter2"}, ParseOutcome::kError, "--quiet-rule takes no value"},
      {{"--host"}, ParseOutcome::kError, "--host needs a value (HOST)"},
      {{"1", "--help", "--bogus"}, ParseOutcome::kHelp, ""},
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"--host=a=b", "--", "--help"}, ParseOutcome::kOk, ""},
  };
  for (const Case& c : cases) {
    // Relies on each case having at least one word.
    SCOPED_TRACE(c.args[0]);
    Invocation parsed;
    std::string error;
    // `error` starts empty and is compared whole below, so the help and success cases also check
    // that nothing was written to it.
    EXPECT_EQ(host::ParseInvocation(Command("pop retr"), c.args, &parsed, &error), c.outcome);
    EXPECT_EQ(error, c.error);
  }
  Invocation parsed;
  std::string error;
  ASSERT_EQ(host::ParseInvocation(Command("pop retr"),
                                  {"--host=a=b", "--user", "-v", "7", "--host", "c", "--", "-v"},
                                  &parsed, &error),
            ParseOutcome::kOk);
  EXPECT_EQ(parsed.Value("--host"), "c") << "a later value replaces an earlier one";
  EXPECT_EQ(parsed.Value("--user"), "-v") << "a value may start with a dash";
  // The word -v occurs twice in this command line, once as the value of --user and once after
  // "--", and neither place makes it an option.
  EXPECT_FALSE(parsed.Has("-v"));
  // The separator "--" itself is not kept: 7 comes from before it and -v from behind it.
  EXPECT_EQ(parsed.positional, (std::vector<std::string>{"7", "-v"}));
  EXPECT_EQ(parsed.program, "qvmail pop retr");
}

TEST(CommandLine, HelpVersionAndTheInstalledManualPage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_start;
  };
  // `out_start` is compared as a prefix. The two cases that exit with 64 leave it empty, which
  // matches any output, so for them the status is what counts.
  const Case cases[] = {
      {{"send", "-h"}, 0, "usage: qvmail send [options]\n"},
      {{"pop", "retr", "--host", "h", "--help"}, 0, "usage: qvmail pop retr N [options]\n"},
      {{"help", "pop", "list"}, 0, "usage: qvmail pop list [N] [options]\n"},
      {{"pop", "--help"}, 0, "usage: qvmail pop COMMAND [ARGS]: one of stat, list, "},
      {{"--version"}, 0, "qvmail 4."},
      {{"--help"}, 0, "usage: qvmail COMMAND [ARGS]\n"},
      {{"help", "frobnicate"}, 64, ""},
      {{}, 64, ""},
  };
  for (const Case& c : cases) {
    // The case without arguments has no first or last word to read, hence the separate label.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
    ProcessResult run = RunQvmail(c.args);
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    EXPECT_EQ(run.out.rfind(c.out_start, 0), 0u) << run.out;
  }
  // A refused value is not repeated either, whichever option it was given to.
  for (const char* option : {"--port", "--timeout", "--max-time", "--pasword"}) {
    SCOPED_TRACE(option);
    // The message has to name the option, so that the user can find the mistake, without showing
    // the word that followed it. For --pasword that word may be a real password typed after a
    // misspelt option.
    ProcessResult run = RunQvmail({"pop", "stat", "--host", "h", "--user", "u", option, "hunter2"});
    EXPECT_EQ(run.exit_status, 64);
    EXPECT_NE(run.err.find(option), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
  }
  // The page the build writes is the one the tables give, and groff reads it without a warning.
  ProcessResult man = RunQvmail({"help", "--man"});
  // Three copies must agree byte for byte: what the binary prints, what `PrintManPage` writes when
  // called in this process, and the file at `QVMAIL_MAN_PAGE`.
  EXPECT_EQ(man.out, Capture(host::PrintManPage));
  EXPECT_EQ(ReadFile(QVMAIL_MAN_PAGE), man.out);
  // Without groff on the machine this part is left out and the comparisons above still count.
  if (std::system("command -v groff >/dev/null 2>&1") == 0) {
    // The page goes in on standard input. -z suppresses the formatted output and -ww turns on all
    // warnings, so an empty standard error means groff had nothing to complain about.
    ProcessResult check = RunProcess({"/bin/sh", "-c", "groff -man -ww -z -Tutf8"}, man.out);
    EXPECT_EQ(check.exit_status, 0);
    EXPECT_EQ(check.err, "");
  }
}

// ---- the last command line, for messages ---------------------------------------------------

// Takes every byte sent; nothing else is used.
class SinkSocketLayer : public SocketLayer {
 public:
  int32_t Startup() override { return 0; }
  void Cleanup() override {}
  SocketHandle Open(AddressFamily) override { return 1; }
  void Close(SocketHandle) override {}
  bool LookupService(const char*, uint16_t*) override { return false; }
  bool ResolveHost(const std::string&, std::vector<std::string>*) override { return false; }
  bool Connect(SocketHandle, const std::string&, uint16_t) override { return true; }
  bool SetSendTimeout(SocketHandle, uint32_t) override { return true; }
  bool SetRecvTimeout(SocketHandle, uint32_t) override { return true; }
  int64_t Send(SocketHandle, const char*, size_t size) override {
    // Reports the whole block as taken, so a sender has no remainder to send again and the blocks
    // of a test keep the boundaries it chose.
    return static_cast<int64_t>(size);
  }
  int64_t Recv(SocketHandle, char*, size_t) override { return 0; }
  int64_t RecvReady(SocketHandle, char*, size_t) override { return 0; }
  int32_t LastError() override { return 0; }
  // Time stands still here, so nothing in these tests can depend on how long they take.
  uint64_t NowMs() override { return 0; }
};

// The trace masks PASS's argument, AUTH's initial responses and every line of a SASL exchange,
// which ends with the server's first answer that is no challenge.
TEST(TracingSocketLayer, MasksPasswordsAndSaslExchanges) {
  SinkSocketLayer sink;
  // One object serves the whole test. What `Mask` returns depends on the blocks and server replies
  // before it, so the calls below cannot be reordered or dropped singly.
  TracingSocketLayer tracing(sink, nullptr);
  EXPECT_EQ(tracing.Mask("USER a\r\nPASS secret\r\n"), "USER a\r\nPASS ****\r\n");
  EXPECT_EQ(tracing.Mask("AUTH PL"), "");  // undecided until the next block
  // The bytes held back from the previous call come out here together with the new ones, which is
  // why the result starts with the full "AUTH PLAIN" although this block starts with "AIN".
  EXPECT_EQ(tracing.Mask("AIN AGFsaWNlAHB3\r\n"), "AUTH PLAIN ****\r\n");
  EXPECT_EQ(tracing.Mask("NOOP\r\n"), "****\r\n") << "still inside the exchange";
  char reply[] = "235 ok\r\n";
  // `sizeof` counts the terminating NUL of the array; the 1 taken off keeps it out of the text.
  tracing.OnTlsText(1, false, reply, sizeof reply - 1);  // not a challenge: the exchange ends
  // Without an initial response there is nothing to hide on this line, yet it opens an exchange:
  // the client line after the challenge is masked.
  EXPECT_EQ(tracing.Mask("AUTH LOGIN\r\n"), "AUTH LOGIN\r\n");
  char challenge[] = "334 VXNlcm5hbWU6\r\n";
  tracing.OnTlsText(1, false, challenge, sizeof challenge - 1);
  EXPECT_EQ(tracing.Mask("YWxpY2U=\r\n"), "****\r\n");
  tracing.OnTlsText(1, false, reply, sizeof reply - 1);
  // Shown in full because the 235 just before closed the exchange.
  EXPECT_EQ(tracing.Mask("MAIL FROM: <a@b>\r\n"), "MAIL FROM: <a@b>\r\n");
  // Many lines in one block, bare LF line ends among them.
  EXPECT_EQ(tracing.Mask("a\r\nb\nPASS s\nc\r\nAUTH PLAIN x\r\nd\r\ne"),
            "a\r\nb\nPASS ****\r\nc\r\nAUTH PLAIN ****\r\n****\r\n****");
}

TEST(TracingSocketLayer, LastLineIsTheLastCompleteLineMaskedAndClippedInAnyChunking) {
  struct Case {
    std::vector<std::string> blocks;
    std::string last_line;
  };
  // Far longer than the limit, so that the clipping shows. "MAIL FROM: <" has 12 characters, so
  // `kLineLimit - 12` letters fill the expected line to exactly `kLineLimit`.
  const std::string long_line(100000, 'a');
  // The cases cut commands at awkward places. "USER a", line end, "PA" followed by "SS secret"
  // must still be recognized as PASS, and an unfinished "STA" must not displace the complete line
  // before it. In "one\ntwo\nthr" plus "ee", a bare LF ends a line, so "two" is the last complete
  // one.
  const Case cases[] = {
      {{"USER a\r\n"}, "USER a"},
      {{"USER a\r\nPA", "SS secret\r\n"}, "PASS ****"},
      {{"pass secret\r\nSTA"}, "pass ****"},
      {{"RCPT TO: <a@b>\r\n", "DATA\r\n", "Subject: x\r\n\r\nbody", "\r\n.\r\n"}, "."},
      {{"MAIL FROM: <", long_line, ">\r\n"},
       "MAIL FROM: <" + long_line.substr(0, TracingSocketLayer::kLineLimit - 12)},
      {{"one\ntwo\nthr", "ee"}, "two"},
      {{"USER a\r\nNOOP\r\nPA", "SS x\r\nNOOP\r\nPASS y\r\n"}, "PASS ****"},
      {{"AUTH PLAIN AGFsaWNl", "AGFsaWNlcHc=\r\n"}, "AUTH PLAIN ****"},
      {{"AUTH LOGIN\r\n", "YWxpY2U=\r\n"}, "AUTH LOGIN"},  // a response names its AUTH line
      {{"auth xoauth2 dXNlcj1h\r\n", "\r\n"}, "auth xoauth2 ****"},
  };
  for (const Case& c : cases) {
    // The clipped case expects a very long line; 20 characters are enough to tell the cases apart.
    SCOPED_TRACE(c.last_line.substr(0, 20));
    // New layers for each case, since an exchange left open by one would mask the lines of the
    // next.
    SinkSocketLayer sink;
    TracingSocketLayer tracing(sink, nullptr);
    for (const std::string& block : c.blocks) tracing.Send(1, block.data(), block.size());
    EXPECT_EQ(tracing.last_line(), c.last_line);
  }
}

// ---- exit statuses -------------------------------------------------------------------------

// One session against a scripted server: what it sends and which status qvmail exits with.
struct ScriptedCase {
  const char* name;
  // Chooses the client command: `send` when true, `pop stat` when false.
  bool smtp;
  std::vector<std::string> chunks;  // sent in turn, each after reading one line (but the first)
  int status;
  // A substring, so a case can pin down the telling part of the message and leave out the rest.
  const char* message;  // part of standard error
};

int RunScriptedCase(const ScriptedCase& c, std::string* err) {
  ScriptServer server;
  // No case expects -1, so a server that could not listen shows up as a failed status check and
  // not as a pass.
  if (!server.listening()) return -1;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    // The server speaks first, so the greeting waits for nothing and each later chunk answers one
    // client line. In "pop user refused", chunk 0 is the greeting, chunk 1 refuses USER, and chunk
    // 2 answers the line after that.
    if (i > 0) server.ExpectLine();
    server.Send(c.chunks[i]);
  }
  // Reading on until the client closes lets qvmail end the session in its own way once the replies
  // have run out. The whole script is queued before `Start`.
  server.DrainUntilClose();
  server.Start();
  const std::string port = std::to_string(server.port());
  std::vector<std::string> args;
  if (c.smtp) {
    args = {"send",   "--host",         "127.0.0.1",   "--port",         port,
            "--from", "a@test.example", "--to",        "b@test.example", "--subject",
            "s",      "--domain",       "client.test", "--timeout",      "1000"};
  } else {
    args = {"pop", "stat",   "--host", "127.0.0.1", "--port",
            port,  "--user", "u",      "--timeout", "1000"};
  }
  // The password travels in the environment and not among the arguments. It is set for `send` as
  // well, though that command line names no user.
  ProcessResult run = RunQvmail(args, c.smtp ? "body\n" : "", {{"QVMAIL_PASSWORD", "pw"}});
  *err = run.err;
  return run.exit_status;
}

TEST(ExitStatus, ScriptedServersGetTheStatusTheirReplyMeans) {
  // The reply code decides, not just the stage. A greeting of plain -ERR gives 69 but [SYS/TEMP]
  // turns it into 75; a refused PASS gives 77 with [AUTH] but 75 with [IN-USE]. In "pop no
  // greeting" the empty chunk sends no bytes, so the client has to run into its --timeout.
  const ScriptedCase cases[] = {
      {"pop greeting refused",
       false,
       {"-ERR go away\r\n"},
       69,
       "the server's greeting is not +OK: -ERR go away"},
      {"pop greeting busy", false, {"-ERR [SYS/TEMP] try later\r\n"}, 75, "greeting is not +OK"},
      {"pop login refused",
       false,
       {"+OK hi\r\n", "+OK\r\n", "-ERR [AUTH] no\r\n", "+OK\r\n"},
       77,
       "PASS failed with status 224 (PASS refused); the server replied: -ERR [AUTH] no"},
      {"pop mailbox in use",
       false,
       {"+OK hi\r\n", "+OK\r\n", "-ERR [IN-USE] locked\r\n", "+OK\r\n"},
       75,
       "[IN-USE]"},
      {"pop user refused",
       false,
       {"+OK hi\r\n", "-ERR who\r\n", "+OK\r\n"},
       77,
       "USER failed with status 223"},
      {"pop stat refused",
       false,
       {"+OK hi\r\n", "+OK\r\n", "+OK\r\n", "-ERR no\r\n", "+OK\r\n"},
       1,
       "STAT failed with status 221"},
      {"pop no greeting", false, {""}, 75, "no greeting from the server in time"},
      {"smtp greeting refused",
       true,
       {"554 not here\r\n", "503 no\r\n", "503 no\r\n"},
       69,
       "the server's greeting is not 2xx: 554 not here"},
      {"smtp greeting busy", true, {"421 busy\r\n"}, 75, "greeting is not 2xx: 421 busy"},
      {"smtp helo refused",
       true,
       {"220 hi\r\n", "550 not you\r\n", "221 bye\r\n"},
       69,
       "refused EHLO client.test with 550"},  // FastReply: EHLO, for PIPELINING
      {"smtp rcpt deferred",
       true,
       {"220 hi\r\n", "250 ok\r\n", "250 ok\r\n", "451 later\r\n", "221 bye\r\n"},
       75,
       "refused RCPT TO: <b@test.example> with 451: 451 later"},
  };
  for (const ScriptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    // The text after `<<` is evaluated after the call and just on failure, so `err` already holds
    // what qvmail printed.
    EXPECT_EQ(RunScriptedCase(c, &err), c.status) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST(ExitStatus, ConnectionFailuresAreTemporary) {
  // Nothing listens on port 1; a server that resets at once.
  ProcessResult refused = RunQvmail({"send", "--host", "127.0.0.1", "--port", "1", "--from", "a@b",
                                     "--to", "c@d", "--subject", "s"},
                                    "x\n");
  EXPECT_EQ(refused.exit_status, 75) << refused.err;
  EXPECT_NE(refused.err.find("WSAError 61 (connection refused)"), std::string::npos) << refused.err;

  ScriptServer server;
  ASSERT_TRUE(server.listening());
  // The reset comes after the greeting and one client line, so this covers a connection lost in
  // mid-session, where the run above never got one.
  server.Send("+OK hi\r\n").ExpectLine().Reset();
  server.Start();
  ProcessResult reset =
      RunQvmail({"pop", "stat", "--host", "127.0.0.1", "--port", std::to_string(server.port()),
                 "--user", "u", "--timeout", "1000"},
                "", {{"QVMAIL_PASSWORD", "pw"}});
  EXPECT_EQ(reset.exit_status, 75) << reset.err;
}

// ---- secrets --------------------------------------------------------------------------------

// Starts qvmail with `args` in `dir` with core dumps allowed, aborts it after `ms`, and says
// whether it left a core file there.
bool LeavesACore(const std::vector<std::string>& args, const std::string& input,
                 const std::string& dir, int ms) {
  // `argv` will point into these strings, so the vector is filled completely first: a later
  // insertion could move them and leave the pointers dangling. The same holds for `env` and `envp`
  // below.
  std::vector<std::string> words{QVMAIL_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // A sanitized build dumps no core unless asked to.
  std::vector<std::string> env{"QVMAIL_PASSWORD=hunter2-in-memory",
                               "ASAN_OPTIONS=disable_coredump=0:detect_leaks=0",
                               "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2];
  if (pipe(in) != 0) return false;
  // The argument and environment arrays are built before the fork, so the child has little left to
  // do but set itself up and call `execve`.
  const pid_t pid = fork();
  if (pid == 0) {
    // Raised in the child, so the test process keeps its own limit. Resource limits survive
    // `execve`, so qvmail starts with this one.
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    dup2(in[0], 0);
    close(in[0]);
    // Were the write end left open here, the child would hold its own standard input open and
    // could not see its end after the parent closes it.
    close(in[1]);
    // A core pattern without a directory writes into the working directory, which is the one
    // listed below. `_exit` leaves without running the exit handlers or flushing the stdio buffers
    // copied from the test process.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  if (write(in[1], input.data(), input.size()) < 0) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  kill(pid, SIGABRT);
  // Closed after the signal, so that qvmail does not meet the end of its input and finish by
  // itself before it is aborted.
  close(in[1]);
  int status = 0;
  // A core is written before the process can be reaped, so once this returns the listing shows the
  // final state of the directory.
  waitpid(pid, &status, 0);
  DIR* listing = opendir(dir.c_str());
  bool found = false;
  while (dirent* entry = listing ? readdir(listing) : nullptr) {
    // Matches a plain "core" as well as names with a suffix, such as "core.1234".
    if (std::string(entry->d_name).rfind("core", 0) == 0) found = true;
  }
  if (listing) closedir(listing);
  return found;
}

TEST(Secrets, NoCoreDumpOnceAPasswordIsRead) {
  // Without a password (a script that sleeps) the process dumps a core where this system
  // writes them; with one it does not.
  TempDir script_dir, pop_dir;
  // The control run comes first, because on a system that writes no core here the second run would
  // pass without proving anything. Each run has its own directory, so the core of the control
  // cannot be taken for one of the other. Both get the same environment; the command is what
  // differs.
  if (!LeavesACore({"script"}, "sleep 5000\n", script_dir.path(), 500)) {
    GTEST_SKIP() << "this system writes no core file into the working directory";
  }
  ScriptServer server;
  ASSERT_TRUE(server.listening());
  // After the greeting and one client line the server goes silent, so qvmail is still waiting in
  // its session when the abort comes at 500 ms.
  server.Send("+OK hi\r\n").ExpectLine().Stall();
  server.Start();
  EXPECT_FALSE(LeavesACore({"pop", "stat", "--host", "127.0.0.1", "--port",
                            std::to_string(server.port()), "--user", "u"},
                           "", pop_dir.path(), 500));
}

// ---- bounds against a hostile server ------------------------------------------------------

std::map<std::string, std::string> ChildEnv() {
  // Freed blocks go back at once, so that the peak shows what is held, not what waits in the
  // sanitizer's quarantine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options inherited from the caller stay in front, and an unset variable gives just
  // ":quarantine_size_mb=0". The null check is needed because a `std::string` cannot be built from
  // a null pointer.
  return {{"QVMAIL_PASSWORD", "pw"},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}};
}

// The point of the session where the flood starts; the numeric value appears in the trace of a
// failed test.
enum class FloodAt { kPopGreeting, kRetrReply, kHeloReply };

// Peak RSS (KB) of one qvmail run against a server that floods `megabytes` MB without a line
// end at `where`, then closes.
long FloodPeak(FloodAt where, size_t megabytes, std::string* err) {
  ScriptServer server;
  if (!server.listening()) return -1;
  std::vector<std::string> args;
  const std::string port = std::to_string(server.port());
  // Each case plays the session up to the reply that is to be flooded. The greeting case queues
  // nothing, so the flood itself takes the place of the greeting.
  switch (where) {
    case FloodAt::kPopGreeting:
      args = {"pop", "stat"};
      break;
    case FloodAt::kRetrReply:
      // The greeting, two accepted login commands, then the first line of the RETR reply: the
      // flood lands in the body of the message.
      server.Send("+OK hi\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK\r\n");
      server.ExpectLine().Send("+OK message follows\r\n");
      args = {"pop", "retr", "1"};
      break;
    case FloodAt::kHeloReply:
      server.Send("220 hi\r\n").ExpectLine();
      args = {"send", "--from", "a@b", "--to", "c@d", "--subject", "s"};
      break;
  }
  // The shift turns megabytes into bytes: 8 becomes 8,388,608.
  server.Flood(megabytes << 20, 65536).Close();
  server.Start();
  for (const char* a : {"--host", "127.0.0.1", "--port"}) args.push_back(a);
  args.push_back(port);
  if (where != FloodAt::kHeloReply) {
    args.push_back("--user");
    args.push_back("u");
  }
  args.push_back("--timeout");
  args.push_back("1000");  // for the command after the flood, which gets no reply
  ProcessResult run = RunQvmail(args, "body\n", ChildEnv());
  *err = run.err.substr(0, 2000);
  // A run that had to be killed or that reported success gives no usable peak. The caller requires
  // a value above 0, so -1 fails there.
  if (run.timed_out || run.exit_status == 0) return -1;
  return run.max_rss_kb;
}

TEST(HostileServer, AFloodWithoutLineEndsLeavesTheHostsMemoryFlat) {
  for (FloodAt where : {FloodAt::kPopGreeting, FloodAt::kRetrReply, FloodAt::kHeloReply}) {
    SCOPED_TRACE(static_cast<int>(where));
    std::string small_err, large_err;
    // Two runs of the same session, so the memory qvmail needs anyway cancels out in the
    // difference. The second gets 136 - 8 = 128 MB more; holding one copy of that would add about
    // 131,072 KB, against the 8,192 KB allowed.
    const long small = FloodPeak(where, 8, &small_err);
    // `FloodPeak` cuts the error text at 2000 characters, which is above the 1500 checked below,
    // so an overlong message still fails.
    const long large = FloodPeak(where, 136, &large_err);
    ASSERT_GT(small, 0) << small_err;
    ASSERT_GT(large, 0) << large_err;
    // 128 MB more from the server may cost buffers, never a copy of what it sent.
    EXPECT_LT(large - small, 8 * 1024)
        << "peak " << small << " KB after 8 MB, " << large << " KB after 136 MB";
    // The message shows a clipped start of what came, not all of it.
    EXPECT_LT(large_err.size(), 1500u);
  }
}

TEST(HostileServer, MaxTimeEndsTheSessionWhateverTheServerDoes) {
  struct Case {
    const char* name;
    // Queues the server's steps; it runs before `Start`, so the script is complete when the client
    // connects.
    std::function<void(ScriptServer&)> script;
    bool smtp;
  };
  const Case cases[] = {
      {"a trickle of one byte every 300 ms",
       [](ScriptServer& s) {
         s.Send("+OK hi\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK\r\n");
         s.ExpectLine().Send("+OK message follows\r\n");
         // 60 bytes at 300 ms apart last 18 s, well beyond the limit. The gaps are shorter than
         // 1.5 s, so a limit that began anew with each byte would not end this session.
         for (int i = 0; i < 60; ++i) s.Send("x").Pause(300);
       },
       false},
      {"no greeting", [](ScriptServer& s) { s.Stall(); }, false},
      {"a server that stops reading a large message",
       [](ScriptServer& s) {
         // Four client lines are answered, the last with 354, and then the server stops reading:
         // the client is stuck while sending the message, not while waiting for a reply.
         s.Send("220 hi\r\n").ExpectLine().Send("250 ok\r\n").ExpectLine().Send("250 ok\r\n");
         s.ExpectLine().Send("250 ok\r\n").ExpectLine().Send("354 go\r\n").StopReading().Stall();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server;
    ASSERT_TRUE(server.listening());
    c.script(server);
    server.Start();
    std::vector<std::string> args{
        "--host",    "127.0.0.1", "--port",     std::to_string(server.port()),
        "--timeout", "2000",      "--max-time", "1.5"};
    std::string input;
    if (c.smtp) {
      // The command words go in front of the options shared by all cases.
      args.insert(args.begin(), {"send", "--from", "a@b", "--to", "c@d", "--subject", "s"});
      // 20 MB, meant to be far more than the socket buffers between the two processes take, so
      // that sending really blocks.
      input.assign(20 << 20, 'y');
    } else {
      args.insert(args.begin(), {"pop", "retr", "1", "--user", "u"});
    }
    // A steady clock, so that setting the system time during the run cannot distort the result.
    const auto started = std::chrono::steady_clock::now();
    ProcessResult run = RunQvmail(args, input, ChildEnv());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(run.exit_status, 75) << run.err;
    EXPECT_NE(run.err.find("gave up after --max-time 1.5 seconds"), std::string::npos) << run.err;
    // The limit, plus the start of a sanitized process; far below what the server would take.
    EXPECT_LT(seconds.count(), 6.0);
  }
}

TEST(HostileServer, MaxTimeEndsAScriptWhereverItIs) {
  ScriptServer server;
  ASSERT_TRUE(server.listening());
  // One greeting and then silence: connecting succeeds and USER gets no answer. The limit may
  // strike in that wait or in the sleep after it, and the checks below hold for both.
  server.Send("+OK hi\r\n").Stall();
  server.Start();
  const std::string script =
      "new pop QVMAIL.QVPOPCtrl.1\nset pop HostName \"127.0.0.1\"\n"
      "set pop MailPort " +
      std::to_string(server.port()) +
      "\ncall pop ConnectToPOPServer\necho connected\n"
      "call pop USER\nsleep 20000\necho never\n";
  const auto started = std::chrono::steady_clock::now();
  ProcessResult run = RunQvmail({"script", "--max-time", "1"}, script);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(run.exit_status, 75) << run.err;
  // Shows that the script ran past the connection before it was stopped; a limit that struck at
  // the very start would otherwise look the same.
  EXPECT_NE(run.out.find("connected\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("never"), std::string::npos) << run.out;
  // The message begins with the command that gave up and repeats the limit as it was typed, hence
  // "1 seconds".
  EXPECT_NE(run.err.find("qvmail script: gave up after --max-time 1 seconds"), std::string::npos)
      << run.err;
  EXPECT_LT(seconds.count(), 5.0);
}

}  // namespace
}  // namespace test
}  // namespace qvmail
