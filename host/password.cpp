/*
 * Obtains the mailbox password from a file, the environment or the terminal. ObtainPassword is the
 * entry point: it first makes the process undumpable, then uses the first source that is present.
 * The readers report failure through their result and *error, and set *password only on success.
 * Fd and EchoOff undo their work in their destructors, so early returns need no cleanup.
 */
#include "host/password.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvmail {
namespace host {
namespace {

// Owns one descriptor and closes it on scope exit. A negative value from a failed open is allowed
// and is not closed; copying is barred because two owners would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Turns terminal echo off for its lifetime.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With echo off, ECHONL still shows the newline, so output after the user presses Enter starts
    // on a fresh line.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH drops input typed before the switch. `active_` stays false when either call fails,
    // and the destructor then leaves the terminal alone.
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Cuts at the first "\n" and then drops one "\r", so "abc\r\nrest" becomes "abc". Other blanks are
// kept as part of the password.
void StripLineEnd(std::string* text) {
  size_t end = text->find('\n');
  if (end != std::string::npos) text->resize(end);
  if (!text->empty() && text->back() == '\r') text->pop_back();
}

std::string Errno() { return std::strerror(errno); }

}  // namespace

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the regular
  // file test below then refuses.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    *error = "cannot open password file " + path + ": " + Errno();
    return false;
  }
  struct stat st {};
  // Examines the open descriptor, not the path, so the checks apply to the very file that is read.
  if (fstat(fd.get(), &st) != 0) {
    *error = "cannot examine password file " + path + ": " + Errno();
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "password file " + path + " is not a regular file";
    return false;
  }
  // A single bit for group or others is enough: 0640 is refused, 0600 passes.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "password file " + path + " is accessible by its group or others (mode " + mode +
             "); make it readable by its owner only: chmod 600 " + path;
    return false;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read password file " + path + ": " + Errno();
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  StripLineEnd(&text);
  *password = text;
  return true;
}

bool PromptPassword(const std::string& prompt, std::string* password, std::string* error) {
  // Opening the terminal by name lets the prompt work while standard input or output is
  // redirected.
  Fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    *error = std::string("no password: set ") + kPasswordEnvVar +
             ", use --password-file FILE, or run on a terminal";
    return false;
  }
  if (write(tty.get(), prompt.data(), prompt.size()) < 0) {
    *error = "cannot write to the terminal: " + Errno();
    return false;
  }
  std::string text;
  {
    // The inner block ends before `tty` is closed, so echo is restored through a descriptor that
    // is still open.
    EchoOff quiet(tty.get());
    char c;
    for (;;) {
      ssize_t n = read(tty.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      text.push_back(c);
    }
  }
  StripLineEnd(&text);
  *password = text;
  return true;
}

bool ObtainPassword(const std::string& password_file, const std::string& user,
                    const std::string& host, std::string* password, std::string* error) {
  // A core dump of this process must not hold the password (nor can another process of the
  // same user attach to read it).
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A named file that fails is an error; the environment and the prompt are not tried after it.
  if (!password_file.empty()) return ReadPasswordFile(password_file, password, error);
  if (const char* env = std::getenv(kPasswordEnvVar)) {
    *password = env;
    return true;
  }
  return PromptPassword("Password for " + user + "@" + host + ": ", password, error);
}

}  // namespace host
}  // namespace qvmail
