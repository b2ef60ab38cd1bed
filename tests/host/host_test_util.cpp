/*
 * Runs a program as a child process, feeds it input, collects what it prints, and gives tests
 * temporary directories, file access and transcript comparison. RunQvmail settles arguments and
 * environment and hands them to RunProcess, which forks, serves three pipes from one poll loop
 * until both outputs end or the deadline passes, then reaps the child. Substitute fills in
 * placeholders with known values, while CompareTranscript lets "@*@" marks match text that varies.
 */
#include "tests/host/host_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qvmail {
namespace test {
namespace {

// dup2 clears close-on-exec on the copy it makes, so the child's descriptors 0 to 2 survive execve
// although both pipe ends carry the flag.
void SetCloexecPipe(int fds[2]) {
  if (pipe(fds) != 0) fds[0] = fds[1] = -1;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

// The steady clock keeps a deadline unaffected by changes to the system time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env, int timeout_ms) {
  ProcessResult result;
  // Everything the child needs is built here: between fork and exec only async-signal-safe
  // calls are allowed, since other threads (a scripted server) may hold the allocator's lock.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : env) {
    if (value == "\x01") {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : merged) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  // These pointers refer into env_strings, which must be complete by now: growing it could move
  // the strings and leave them dangling.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  SetCloexecPipe(in);
  SetCloexecPipe(out);
  SetCloexecPipe(err);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(args[0], args.data(), envp.data());
    // A failed execve shows up as exit status 127. _exit skips the exit handlers and stdio buffers
    // copied from the parent.
    _exit(127);
  }
  // The parent must drop its copies of the child's ends; while it held a write end, reading the
  // output would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  // A blocking write of a large input could stall on a full pipe while the child stalls on its own
  // unread output, and neither would move again.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int in_fd = in[1];
  // With nothing to send, closing at once gives the child end of file on its standard input.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  const int64_t deadline = NowMs() + timeout_ms;
  while (out_fd >= 0 || err_fd >= 0) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, static_cast<int>(std::min<int64_t>(left, 1000))) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A lasting error gives up on the rest of the input: counting it as written makes the next
        // check close the pipe.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[8192];
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file and lasting errors both retire the descriptor; -1 keeps it out of the next
      // poll set, and the loop ends once both outputs are retired.
      if (r <= 0) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
        continue;
      }
      (fds[i].fd == out_fd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
    }
  }
  // Descriptors are still open here after a timeout or a poll error, or when the child ended its
  // output without taking all its input.
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child, where getrusage with RUSAGE_CHILDREN would mix in
  // earlier ones. A killed child is reaped here too and keeps exit_status at -1.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  result.max_rss_kb = usage.ru_maxrss;
  return result;
}

ProcessResult RunQvmail(const std::vector<std::string>& args, const std::string& input,
                        const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{QVMAIL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // The network subcommands speak plaintext to the test servers unless a test picks a mode or
  // names a TLS option itself (qvmail's own default is a required upgrade).
  const bool network = !args.empty() && (args[0] == "pop" || args[0] == "send" || args[0] == "expand");
  // For example, {"pop", "stat"} gains --plaintext, while {"pop", "stat", "--tls"} stays as it is.
  // "--" counts as a choice because an option appended after it would by convention be read as an
  // operand.
  const bool chosen = std::find_if(args.begin(), args.end(), [](const std::string& a) {
                        return a == "--tls" || a == "--starttls" || a == "--plaintext" ||
                               a == "--ca-file" || a == "--insecure" || a == "--help" ||
                               a == "-h" || a == "--";
                      }) != args.end();
  if (network && !chosen) argv.push_back("--plaintext");
  // The password variable of the surrounding environment is removed by default; a test's own value
  // replaces the marker in the loop below.
  std::map<std::string, std::string> full_env{{"QVMAIL_PASSWORD", "\x01"}};
  for (const auto& [k, v] : env) full_env[k] = v;
  return RunProcess(argv, input, full_env);
}


TempDir::TempDir() {
  // mkdtemp rewrites the X's in place, so this must be a writable array. On failure path_ stays
  // empty and the destructor does nothing.
  char name[] = "/tmp/qvmail-host-test-XXXXXX";
  if (mkdtemp(name) != nullptr) path_ = name;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (DIR* d = opendir(path_.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        unlink((path_ + "/" + entry->d_name).c_str());
      }
    }
    closedir(d);
  }
  rmdir(path_.c_str());
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  return static_cast<bool>(file);
}

// Keys are applied in map order, so inserted text is still scanned for later keys: with A="@B@"
// and B="x", "@A@" becomes "@B@" and then "x". Within one key the search resumes after the
// inserted value, so a value containing its own mark cannot loop.
std::string Substitute(std::string text, const std::map<std::string, std::string>& vars) {
  for (const auto& [key, value] : vars) {
    const std::string mark = "@" + key + "@";
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

namespace {

// Whether `line` matches `pattern`, where "@*@" stands for any run of characters.
bool LineMatches(const std::string& pattern, const std::string& line) {
  static const std::string kAny = "@*@";
  size_t star = pattern.find(kAny);
  if (star == std::string::npos) return pattern == line;
  if (line.compare(0, star, pattern, 0, star) != 0) return false;
  std::string rest = pattern.substr(star + kAny.size());
  // Tries each possible end of the run, including an empty run and the whole remainder. For
  // "a@*@c" and "abbc" the rest "c" is tried against "bbc", "bc" and then "c", which matches.
  for (size_t from = star; from <= line.size(); ++from) {
    if (LineMatches(rest, line.substr(from))) return true;
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // getline hides whether the last line was terminated, so the marker makes "a" and "a\n" compare
  // as different. Text that is not empty yields at least one line, so back() is valid.
  if (!text.empty() && text.back() != '\n') lines.back() += "<no line end>";
  return lines;
}

}  // namespace

std::string CompareTranscript(const std::string& expected, const std::string& actual) {
  std::vector<std::string> want = Lines(expected), got = Lines(actual);
  // Running to the longer count makes a missing or extra line a difference too.
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    if (i < want.size() && i < got.size() && LineMatches(want[i], got[i])) continue;
    std::ostringstream diff;
    diff << "first difference at output line " << i + 1
         << "\n  expected: " << (i < want.size() ? want[i] : "<end of output>")
         << "\n  actual:   " << (i < got.size() ? got[i] : "<end of output>") << "\nwhole output:\n"
         << actual;
    return diff.str();
  }
  return std::string();
}

}  // namespace test
}  // namespace qvmail
