// `qvmail pop fetch`, `retr --save`, `uidl` and `top` against a dovecot of the test's own:
// a mailbox of mixed sizes fetched into a Maildir and an mbox byte for byte, --new, --delete,
// and runs killed at random points that, run again, store every message exactly once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/peers.h"
#include "tests/support/script_server.h"

namespace qvmail {
namespace test {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

#define START_PRIVATE_PEERS(peers)       \
  QV_REQUIRE_PEERS();                    \
  PrivatePeers peers(/*pop_only=*/true); \
  ASSERT_TRUE(peers.ok()) << peers.error()

// Puts every message into `user`'s Maildir at once (tmp/, then new/), owned as the server's
// own deliveries are.
bool DeliverAll(const PrivatePeers& peers, const std::string& user,
                const std::vector<std::string>& messages) {
  const std::string maildir = peers.dir() + "/mail/" + user;
  struct stat owner {};
  if (stat(maildir.c_str(), &owner) != 0) return false;
  for (size_t i = 0; i < messages.size(); ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "1700000000.M%06zuP1Q1.test", i);
    const std::string tmp = maildir + "/tmp/" + name;
    if (!WriteFile(tmp, messages[i]) || chown(tmp.c_str(), owner.st_uid, owner.st_gid) != 0 ||
        rename(tmp.c_str(), (maildir + "/new/" + name).c_str()) != 0) {
      return false;
    }
  }
  return true;
}

// Messages of mixed sizes: mostly small, with lines "." and ".." and "From " lines, a few over
// 1 MB, one without a final line end, and (when `huge`) one of 30 MB.
std::vector<std::string> MixedMailbox(int small, int large, bool huge) {
  std::mt19937 rng(1234);
  const char* const kOdd[] = {".", "..", ".x", "From here", ">From there", ""};
  std::vector<std::string> out;
  auto header = [](size_t i) {
    return "From: sender@test.example\r\nSubject: message " + std::to_string(i) +
           "\r\nMessage-ID: <" + std::to_string(i) + "@test.example>\r\n\r\n";
  };
  for (int i = 0; i < small; ++i) {
    std::string m = header(out.size());
    const int lines = static_cast<int>(rng() % 80);
    for (int l = 0; l < lines; ++l) {
      if (rng() % 5 == 0) {
        m += kOdd[rng() % 6];
      } else {
        m += std::string(rng() % 120, static_cast<char>('a' + rng() % 26));
      }
      m += "\r\n";
    }
    out.push_back(m);
  }
  out.push_back(header(out.size()) + "the last line has no line end");
  auto big = [&](size_t bytes) {
    std::string m = header(out.size());
    const std::string line = std::string(76, 'q') + "\r\n";
    while (m.size() < bytes) m += (m.size() / 78) % 1000 == 0 ? ".\r\n..\r\n" : line;
    return m;
  };
  for (int i = 0; i < large; ++i) out.push_back(big(1100000 + 150000 * i));
  if (huge) out.push_back(big(30 * 1000 * 1000));
  return out;
}

// What a message is once retrieved: a POP3 server ends the last line before the terminator.
std::string Retrieved(const std::string& message) {
  return message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0
             ? message
             : message + "\r\n";
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> Expected(const std::vector<std::string>& delivered) {
  std::vector<std::string> out;
  for (const std::string& m : delivered) out.push_back(Retrieved(m));
  return Sorted(out);
}

// Every message of a Maildir (new/ and cur/).
std::vector<std::string> MaildirMessages(const std::string& dir) {
  std::vector<std::string> out;
  for (const char* sub : {"/new", "/cur"}) {
    if (!fs::exists(dir + sub)) continue;
    for (const auto& e : fs::directory_iterator(dir + sub)) out.push_back(ReadFile(e.path()));
  }
  return Sorted(out);
}

// The entries of an mboxrd file: split at "From " lines after an empty line, the quoting undone.
std::vector<std::string> MboxMessages(const std::string& path) {
  const std::string text = ReadFile(path);
  std::vector<std::string> out;
  std::string entry;
  bool in_entry = false;
  bool previous_empty = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    at = end;
    if (previous_empty && line.compare(0, 5, "From ") == 0) {
      if (in_entry) out.push_back(entry.substr(0, entry.size() - 1));  // its empty line
      entry.clear();
      in_entry = true;
      previous_empty = false;
      continue;
    }
    previous_empty = line == "\n";
    const size_t quotes = line.find_first_not_of('>');
    if (quotes != std::string::npos && quotes > 0 && line.compare(quotes, 5, "From ") == 0) {
      line.erase(0, 1);
    }
    entry += line;
  }
  if (in_entry) out.push_back(entry.substr(0, entry.size() - 1));
  return Sorted(out);
}

std::vector<std::string> PopArgs(const PrivatePeers& peers, std::vector<std::string> command,
                                 const std::string& user) {
  command.insert(command.begin(), "pop");
  for (const std::string& a :
       {std::string("--host"), std::string("127.0.0.1"), std::string("--port"),
        std::to_string(peers.pop3_port()), std::string("--user"), user}) {
    command.push_back(a);
  }
  return command;
}

Vars Password(const std::string& user) { return {{"QVMAIL_PASSWORD", user + "pw"}}; }

int ServerCount(const PrivatePeers& peers, const std::string& user) {
  ProcessResult stat = RunQvmail(PopArgs(peers, {"stat"}, user), "", Password(user));
  return stat.exit_status == 0 ? std::atoi(stat.out.c_str()) : -1;
}

TEST(Fetch, AMixedMailboxLandsInMaildirAndMboxByteForByte) {
  START_PRIVATE_PEERS(peers);
  TempDir tmp;
  const std::vector<std::string> delivered = MixedMailbox(240, 3, true);
  ASSERT_TRUE(DeliverAll(peers, "alice", delivered));
  const std::vector<std::string> want = Expected(delivered);
  const std::string maildir = tmp.path() + "/Mail", mbox = tmp.path() + "/mbox";

  ProcessResult run =
      RunQvmail(PopArgs(peers, {"fetch", "--maildir", maildir}, "alice"), "", Password("alice"));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "") << "no progress bar on a pipe";
  EXPECT_EQ(run.out.find("fetched " + std::to_string(delivered.size()) + " messages"), 0u)
      << run.out;
  EXPECT_NE(run.out.find("pipelined"), std::string::npos) << run.out;
  EXPECT_TRUE(MaildirMessages(maildir) == want) << "the Maildir differs";
  for (const auto& e : fs::directory_iterator(maildir + "/new")) {
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    break;
  }

  run = RunQvmail(PopArgs(peers, {"fetch", "--mbox", mbox, "--no-pipelining"}, "alice"), "",
                  Password("alice"));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(MboxMessages(mbox) == want) << "the mbox differs";

  // --new: everything is recorded already, so a second run (and a third) stores nothing.
  for (int i = 0; i < 2; ++i) {
    run = RunQvmail(PopArgs(peers, {"fetch", "--maildir", maildir, "--new"}, "alice"), "",
                    Password("alice"));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out.find("fetched 0 messages"), 0u) << run.out;
  }
  EXPECT_EQ(MaildirMessages(maildir).size(), delivered.size());

  // retr --save of the 30 MB message: whole, though far over the size limit; without --save
  // the same retrieval is cut, and says so.
  const std::string saved = tmp.path() + "/huge.eml";
  const std::string huge = std::to_string(delivered.size());
  run = RunQvmail(PopArgs(peers, {"retr", huge, "--save", saved}, "alice"), "", Password("alice"));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(ReadFile(saved) == Retrieved(delivered.back()));
  run = RunQvmail(PopArgs(peers, {"retr", huge}, "alice"), "", Password("alice"));
  EXPECT_NE(run.exit_status, 0);
  EXPECT_NE(run.err.find("larger than the size limit"), std::string::npos) << run.err;
  run = RunQvmail(PopArgs(peers, {"retr", "2", "--save", "-"}, "alice"), "", Password("alice"));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, Retrieved(delivered[1]));
  EXPECT_FALSE(fs::exists("-"));

  // uidl and top.
  run = RunQvmail(PopArgs(peers, {"uidl", "3"}, "alice"), "", Password("alice"));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out.size(), 17u) << run.out;  // dovecot's 16 hex digits and a line end
  run = RunQvmail(PopArgs(peers, {"top", "1", "0"}, "alice"), "", Password("alice"));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("Subject: message 0"), std::string::npos) << run.out;

  // --delete removes what is stored (everything, already recorded) and empties the mailbox.
  run = RunQvmail(PopArgs(peers, {"fetch", "--maildir", maildir, "--delete"}, "alice"), "",
                  Password("alice"));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("deleted " + std::to_string(delivered.size())), std::string::npos)
      << run.out;
  EXPECT_EQ(ServerCount(peers, "alice"), 0);
  EXPECT_TRUE(MaildirMessages(maildir) == want) << "nothing stored twice";
}

TEST(Fetch, LimitTakesTheFirstMessagesOnly) {
  START_PRIVATE_PEERS(peers);
  TempDir tmp;
  const std::vector<std::string> delivered = MixedMailbox(5, 0, false);
  ASSERT_TRUE(DeliverAll(peers, "bob", delivered));
  const std::string maildir = tmp.path() + "/Mail";
  ProcessResult run =
      RunQvmail(PopArgs(peers, {"fetch", "--maildir", maildir, "--limit", "2", "--new"}, "bob"), "",
                Password("bob"));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(MaildirMessages(maildir), Sorted({Retrieved(delivered[0]), Retrieved(delivered[1])}));
  run = RunQvmail(PopArgs(peers, {"fetch", "--maildir", maildir, "--new"}, "bob"), "",
                  Password("bob"));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(MaildirMessages(maildir) == Expected(delivered));
  // Usage errors.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"fetch"},
                                              {"fetch", "--maildir", maildir, "--mbox", "x"},
                                              {"fetch", "--maildir", maildir, "--limit", "-1"}}) {
    run = RunQvmail(PopArgs(peers, bad, "bob"), "", Password("bob"));
    EXPECT_NE(run.exit_status, 0);
    EXPECT_NE(run.err, "");
  }
}

// Runs killed with SIGKILL at random points, then one run to its end: every message stored
// exactly once, and the mailbox empty (so none was deleted before it was stored).
TEST(Fetch, KilledRunsThenARerunStoreEveryMessageExactlyOnce) {
  START_PRIVATE_PEERS(peers);
  TempDir tmp;
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const struct {
    const char* user;
    const char* option;
  } kCases[] = {{"carol", "--maildir"}, {"dave", "--mbox"}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.option);
    const std::vector<std::string> delivered = MixedMailbox(300, 4, false);
    ASSERT_TRUE(DeliverAll(peers, k.user, delivered));
    const std::string destination = tmp.path() + "/" + k.user;
    const std::vector<std::string> args =
        // Plaintext: the kills land in the middle of sessions, never in a TLS handshake that
        // the server's login process would then wait out.
        PopArgs(peers, {"fetch", k.option, destination, "--delete", "--plaintext"}, k.user);
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), QVMAIL_BINARY);
    int killed = 0;
    for (int i = 0; i < 6; ++i) {
      const int after_ms = 5 + static_cast<int>(rng() % 150);
      ProcessResult run = RunProcess(argv, "", Password(k.user), after_ms);
      if (!run.timed_out) {
        ASSERT_EQ(run.exit_status, 0) << run.err;
        break;  // finished before the kill: the mailbox is empty now
      }
      ++killed;
    }
    RecordProperty(std::string("killed_runs_") + k.user, killed);
    ProcessResult run = RunQvmail(args, "", Password(k.user));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::vector<std::string> stored = std::string(k.option) == "--maildir"
                                                ? MaildirMessages(destination)
                                                : MboxMessages(destination);
    EXPECT_EQ(stored.size(), delivered.size()) << killed << " runs killed";
    EXPECT_TRUE(stored == Expected(delivered)) << killed << " runs killed";
    EXPECT_EQ(ServerCount(peers, k.user), 0);
  }
}

// A message cut short (the server closes in its middle): a temporary failure that says why, and
// no file, not even a partial one; the fetch of the same stores nothing and deletes nothing.
TEST(Fetch, AMessageCutShortIsNeitherSavedNorStoredNorDeleted) {
  TempDir tmp;
  const std::string saved = tmp.path() + "/m.eml", maildir = tmp.path() + "/Mail";
  const std::string cut = "+OK\r\nSubject: cut\r\n\r\nhalf a mes";
  ScriptServer retr;
  retr.Send("+OK\r\n").Expect("USER u\r\n").Send("+OK\r\n").Expect("PASS p\r\n");
  retr.Send("+OK\r\n").Expect("RETR 1\r\n").Send(cut).Close();
  retr.Start();
  ProcessResult run =
      RunQvmail({"pop", "retr", "1", "--save", saved, "--host", "127.0.0.1", "--port",
                 std::to_string(retr.port()), "--user", "u", "--timeout", "300"},
                "", {{"QVMAIL_PASSWORD", "p"}});
  EXPECT_EQ(run.exit_status, 75) << run.err;
  EXPECT_NE(run.err.find("did not come whole"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_FALSE(fs::exists(saved + ".part"));

  ScriptServer fetch;
  fetch.Send("+OK\r\n").Expect("USER u\r\n").Send("+OK\r\n").Expect("PASS p\r\n");
  fetch.Send("+OK\r\n").Expect("CAPA\r\n").Send("+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n");
  fetch.Expect("LIST \r\n").Send("+OK\r\n1 40\r\n2 40\r\n.\r\n");
  fetch.Expect("UIDL\r\n").Send("+OK\r\n1 a\r\n2 b\r\n.\r\n");
  fetch.Expect("RETR 1\r\nRETR 2\r\n").Send(cut).Close();
  fetch.Start();
  run = RunQvmail({"pop", "fetch", "--maildir", maildir, "--delete", "--host", "127.0.0.1",
                   "--port", std::to_string(fetch.port()), "--user", "u", "--timeout", "300"},
                  "", {{"QVMAIL_PASSWORD", "p"}});
  EXPECT_EQ(run.exit_status, 75) << run.err;
  EXPECT_NE(run.err.find("message 1 did not come whole"), std::string::npos) << run.err;
  EXPECT_TRUE(MaildirMessages(maildir).empty());
  EXPECT_TRUE(fs::is_empty(maildir + "/tmp"));
  EXPECT_TRUE(fetch.WaitDone(5000));
  EXPECT_TRUE(fetch.errors().empty()) << fetch.errors().front();
}

}  // namespace
}  // namespace test
}  // namespace qvmail
