/*
 * Finds the mail servers the tests talk to and drives them through the scripts/peers program. The
 * free functions work on one shared set, described by environment variables that are read once;
 * PrivatePeers starts a set of its own, learns its directory and ports from the script's output
 * and stops it on destruction. In both cases a message is delivered by writing it to a temporary
 * file and handing the script that path, while counting and reading mail look straight into the
 * new and cur folders below the set's directory.
 */
#include "tests/support/peers.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

extern char** environ;

namespace qvmail {
namespace test {
namespace {

// Writes *port only on success, so a caller may ignore the result and keep the earlier value. The
// whole text must be a number from 1 to 65535: "0", "65536" and "25x" are all refused, the last
// because end stops at the x.
bool ParsePort(const char* text, uint16_t* port) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a stale value would reject a good port.
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Without a directory or either plain port there is no set at all. The TLS ports and the CA are
// optional, and a missing one leaves its field as constructed.
std::unique_ptr<Peers> LoadPeers() {
  const char* dir = std::getenv("QVMAIL_PEERS_DIR");
  if (dir == nullptr || *dir == '\0') return nullptr;
  auto peers = std::make_unique<Peers>();
  peers->dir = dir;
  if (!ParsePort(std::getenv("QVMAIL_POP3_PORT"), &peers->pop3_port) ||
      !ParsePort(std::getenv("QVMAIL_SMTP_PORT"), &peers->smtp_port)) {
    return nullptr;
  }
  ParsePort(std::getenv("QVMAIL_POP3S_PORT"), &peers->pop3s_port);
  ParsePort(std::getenv("QVMAIL_SUBMISSION_PORT"), &peers->submission_port);
  ParsePort(std::getenv("QVMAIL_SMTPS_PORT"), &peers->smtps_port);
  const char* ca = std::getenv("QVMAIL_TLS_CA");
  if (ca != nullptr) peers->tls_ca = ca;
  return peers;
}

std::string PeersScript() { return std::string(QVMAIL_SOURCE_DIR) + "/scripts/peers"; }

// Runs scripts/peers with `args` (no shell involved) and tells whether it exited with 0. Its
// standard output goes to *out when given, else to ours.
bool RunPeersScript(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string script = PeersScript();
  std::vector<char*> argv;
  // argv holds pointers into script and copies, so both must stay alive and unresized until
  // posix_spawn returns.
  argv.push_back(script.data());
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr) {
    // Close-on-exec keeps both pipe ends out of the child; the duplicate made as its standard
    // output does not inherit the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return false;
    }
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  pid_t pid = 0;
  const bool spawned =
      posix_spawn(&pid, script.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    // Our own write end has to go first, or read would never report end of file. For the same
    // reason the loop below lasts until every process holding the script's output has closed it.
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    // Draining comes before waitpid because a script that filled the pipe would block and never
    // exit.
    while (spawned &&
           ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
      if (n > 0) out->append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
  }
  if (!spawned) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file removed when it goes out of scope.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/qvmail-peers-msg-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return;
    fd_ = fd;
    path_ = name;
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Works once per file: success closes the descriptor, so a second call returns false. The
  // exchange clears fd_ before the result of close is known, which keeps the destructor from
  // closing it again.
  bool Write(const std::string& content) {
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = write(fd_, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return close(std::exchange(fd_, -1)) == 0;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Returns -1 for a folder that cannot be opened, as distinct from 0 for an empty one.
int CountEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

const Peers* GetPeers() {
  // The first call decides for the whole process; later changes to the environment go unseen, and
  // a null result is kept too.
  static const std::unique_ptr<Peers> peers = LoadPeers();
  return peers.get();
}

bool PeersRequired() {
  const char* value = std::getenv("QVMAIL_REQUIRE_PEERS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// RunPeersScript waits for the script to exit, so the temporary file outlives its use. On failure
// *path is left untouched.
bool DeliverMessage(const std::string& user, const std::string& content, std::string* path) {
  const Peers* peers = GetPeers();
  if (peers == nullptr) return false;
  TempFile file;
  if (!file.Write(content)) return false;
  std::string out;
  if (!RunPeersScript({"deliver", peers->dir, user, file.path()}, &out)) return false;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (path != nullptr) *path = out;
  return true;
}

bool WaitForMail(const std::string& user, int count, double timeout_s) {
  const Peers* peers = GetPeers();
  if (peers == nullptr || count < 0 || timeout_s < 0) return false;
  char timeout[32];
  std::snprintf(timeout, sizeof timeout, "%.3f", timeout_s);
  return RunPeersScript({"wait-mail", peers->dir, user, std::to_string(count), timeout});
}

int CountMail(const std::string& user) {
  const Peers* peers = GetPeers();
  // The user name becomes part of a path, so a slash in it is refused.
  if (peers == nullptr || user.empty() || user.find('/') != std::string::npos) return -1;
  std::string maildir = peers->dir + "/mail/" + user;
  int fresh = CountEntries(maildir + "/new");
  int seen = CountEntries(maildir + "/cur");
  if (fresh < 0 || seen < 0) return -1;
  return fresh + seen;
}

PrivatePeers::PrivatePeers(bool pop_only) {
  std::vector<std::string> args{"start"};
  if (pop_only) args.push_back("--pop-only");
  std::string out;
  if (!RunPeersScript(args, &out)) {
    error_ = "scripts/peers start failed";
    return;
  }
  Peers started{};
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // A last line without a newline still counts: end becomes the size, and pos then passes it and
    // ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    // Splits at the first '=', so a value may itself contain one.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "QVMAIL_PEERS_DIR") started.dir = value;
    if (key == "QVMAIL_POP3_PORT") ParsePort(value.c_str(), &started.pop3_port);
    if (key == "QVMAIL_SMTP_PORT") ParsePort(value.c_str(), &started.smtp_port);
    if (key == "QVMAIL_POP3S_PORT") ParsePort(value.c_str(), &started.pop3s_port);
    if (key == "QVMAIL_SUBMISSION_PORT") ParsePort(value.c_str(), &started.submission_port);
    if (key == "QVMAIL_SMTPS_PORT") ParsePort(value.c_str(), &started.smtps_port);
    if (key == "QVMAIL_TLS_CA") started.tls_ca = value;
  }
  if (started.dir.empty() || started.pop3_port == 0 || (!pop_only && started.smtp_port == 0)) {
    error_ = "unexpected output of scripts/peers start: " + out;
    // peers_ never receives this directory, so the destructor could not stop these servers later.
    if (!started.dir.empty()) RunPeersScript({"stop", started.dir});
    return;
  }
  peers_ = started;
}

PrivatePeers::~PrivatePeers() {
  if (ok()) RunPeersScript({"stop", peers_.dir});
}

bool PrivatePeers::Deliver(const std::string& user, const std::string& content) {
  TempFile file;
  std::string out;
  return ok() && file.Write(content) &&
         RunPeersScript({"deliver", peers_.dir, user, file.path()}, &out);
}

bool PrivatePeers::WaitMail(const std::string& user, int count, double timeout_s) {
  char timeout[32];
  std::snprintf(timeout, sizeof timeout, "%.3f", timeout_s);
  return ok() && RunPeersScript({"wait-mail", peers_.dir, user, std::to_string(count), timeout});
}

// A folder that cannot be opened adds nothing, so an unknown user yields an empty list.
std::vector<std::string> PrivatePeers::Mailbox(const std::string& user) const {
  std::vector<std::string> paths;
  for (const char* sub : {"/new", "/cur"}) {
    const std::string folder = peers_.dir + "/mail/" + user + sub;
    if (DIR* d = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(d)) {
        if (entry->d_name[0] != '.') paths.push_back(folder + "/" + entry->d_name);
      }
      closedir(d);
    }
  }
  // Delivery order: the file names start with the delivery time.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    // Comparing from the last slash ignores the folder, so /new/100 sorts before /cur/200.
    return a.substr(a.rfind('/')) < b.substr(b.rfind('/'));
  });
  std::vector<std::string> messages;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    messages.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return messages;
}

}  // namespace test
}  // namespace qvmail
