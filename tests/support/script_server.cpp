/*
 * Plays a list of steps against a client over a loopback TCP socket, on one background thread, and
 * keeps what arrived and what went wrong for the test to read. The step methods only append to
 * steps_; Start listens and launches Run, which accepts a client and feeds the steps to RunStep
 * until one returns false. Socket waits are cut into short polls so that the thread notices stop_
 * and its deadline. The descriptors have no lock: Stop closes them only after joining the thread.
 * Results are shared under mutex_, and cv_ announces both a stop and the end of the script.
 */
#include "tests/support/script_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

namespace qvmail {
namespace test {
namespace {

// The steady clock keeps deadlines right when the system time is changed during a test.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Printable form of bytes for error messages.
std::string Escape(const std::string& bytes) {
  std::string out;
  // The unsigned type matters for bytes from 0x80 up: 0xe9 prints as \xe9, where a negative char
  // would be sign-extended by %02x.
  for (unsigned char c : bytes.substr(0, 200)) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (bytes.size() > 200) out += "...";
  return out;
}

constexpr int kPollSliceMs = 20;  // how often a blocked step looks at the stop flag
constexpr int kSmallReceiveBuffer = 4096;

// The few socket calls that differ between POSIX and Winsock. Descriptors are kept as int on
// both (a Winsock SOCKET fits; INVALID_SOCKET becomes -1). Send and receive never block, and
// report their failures through errno on both.
#ifdef _WIN32
void StartWinsock() {
  // Started once for the process and never ended: the code under test starts and ends its own
  // uses, which only counts up and down on top of this one.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
SOCKET AsSocket(int fd) { return static_cast<SOCKET>(fd); }
// The step code decides by errno whether to retry, so the retryable Winsock codes must map to
// their POSIX names; codes not listed here become EIO and end the step.
void SetErrnoFromWinsock() {
  const int err = WSAGetLastError();
  errno = err == WSAEWOULDBLOCK    ? EWOULDBLOCK
          : err == WSAEINTR        ? EINTR
          : err == WSAECONNRESET   ? ECONNRESET
          : err == WSAECONNABORTED ? ECONNABORTED
                                   : EIO;
}
int OpenSocket() {
  StartWinsock();
  return static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
}
// Windows lets SO_REUSEADDR take over a port that another socket is bound to, so two servers
// could share one; the port search copes with a port in TIME_WAIT instead.
void AllowQuickReuse(int) {}
int SetOption(int fd, int level, int name, const void* value, int size) {
  return setsockopt(AsSocket(fd), level, name, static_cast<const char*>(value), size);
}
int CloseSocket(int fd) { return closesocket(AsSocket(fd)); }
int PollOne(int fd, short events, int ms) {
  WSAPOLLFD p{AsSocket(fd), events, 0};
  return WSAPoll(&p, 1, ms);
}
int AcceptOne(int fd) {
  const SOCKET s = accept(AsSocket(fd), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // Winsock has no per-call MSG_DONTWAIT, so the accepted socket itself is made non-blocking;
  // otherwise DrainPending would hang once nothing is left to read.
  u_long non_blocking = 1;
  ioctlsocket(s, FIONBIO, &non_blocking);
  return static_cast<int>(s);
}
ssize_t SendNow(int fd, const char* data, size_t size) {
  const int n = send(AsSocket(fd), data, static_cast<int>(size), 0);
  if (n < 0) SetErrnoFromWinsock();
  return n;
}
ssize_t RecvNow(int fd, char* buffer, size_t size) {
  const int n = recv(AsSocket(fd), buffer, static_cast<int>(size), 0);
  if (n < 0) SetErrnoFromWinsock();
  return n;
}
#else
// SOCK_CLOEXEC keeps the descriptor out of programs the test process executes; an inherited copy
// would hold the connection open after it is closed here.
int OpenSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void AllowQuickReuse(int fd) {
  // Without this option, bind can be refused while old connections on the port are still in
  // TIME_WAIT.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}
int SetOption(int fd, int level, int name, const void* value, int size) {
  return setsockopt(fd, level, name, value, static_cast<socklen_t>(size));
}
int CloseSocket(int fd) { return close(fd); }
int PollOne(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms);
}
int AcceptOne(int fd) { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
ssize_t SendNow(int fd, const char* data, size_t size) {
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the default SIGPIPE
  // would kill the whole test process.
  return send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}
ssize_t RecvNow(int fd, char* buffer, size_t size) { return recv(fd, buffer, size, MSG_DONTWAIT); }
#endif

}  // namespace

ScriptServer::ScriptServer() { Bind(kFirstPort, kLastPort); }

ScriptServer::ScriptServer(uint16_t port) { Bind(port, port); }

ScriptServer::~ScriptServer() { Stop(); }

void ScriptServer::Bind(uint16_t first, uint16_t last) {
  const int count = last - first + 1;
  std::random_device seed;
  // The random start makes test processes running side by side unlikely to try the same ports in
  // the same order. The search wraps round: for 20000-32000 count is 12001, so start 12000 tries
  // 32000 first and then 20000. With a single port, count is 1 and start is 0.
  const int start = static_cast<int>(seed() % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    const uint16_t port = static_cast<uint16_t>(first + (start + i) % count);
    int fd = OpenSocket();
    // Failing to create a socket has nothing to do with the port, so trying further ports is
    // pointless; listen_fd_ stays -1 and Start reports it.
    if (fd < 0) break;
    AllowQuickReuse(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      listen_fd_ = fd;
      port_ = port;
      return;
    }
    CloseSocket(fd);
  }
}

ScriptServer& ScriptServer::Add(Step step) {
  // Noted while the script is being built, because Start must shrink the buffer before any client
  // connects, long before the step itself runs.
  if (step.kind == StepKind::kStopReading) small_receive_buffer_ = true;
  steps_.push_back(std::move(step));
  return *this;
}

ScriptServer& ScriptServer::Send(const std::string& bytes) {
  return Add({StepKind::kSend, bytes, 0, 0});
}
ScriptServer& ScriptServer::Expect(const std::string& bytes) {
  return Add({StepKind::kExpect, bytes, 0, 0});
}
ScriptServer& ScriptServer::ExpectLine() { return Add({StepKind::kExpectLine, {}, 0, 0}); }
ScriptServer& ScriptServer::Pause(int ms) { return Add({StepKind::kPause, {}, ms, 0}); }
ScriptServer& ScriptServer::Close() { return Add({StepKind::kClose, {}, 0, 0}); }
ScriptServer& ScriptServer::Reset() { return Add({StepKind::kReset, {}, 0, 0}); }
ScriptServer& ScriptServer::Stall() { return Add({StepKind::kStall, {}, 0, 0}); }
ScriptServer& ScriptServer::StopReading() { return Add({StepKind::kStopReading, {}, 0, 0}); }
ScriptServer& ScriptServer::Flood(size_t total_bytes, size_t chunk, char fill) {
  // The fill byte travels in bytes and the total in number. A chunk of 0 is raised to 1, since an
  // empty block would never reduce the amount left and the send loop would not end.
  return Add({StepKind::kFlood, std::string(1, fill), static_cast<int64_t>(total_bytes),
              std::max<size_t>(chunk, 1)});
}
ScriptServer& ScriptServer::DrainUntilClose() {
  return Add({StepKind::kDrainUntilClose, {}, 0, 0});
}
ScriptServer& ScriptServer::NextConnection() { return Add({StepKind::kNextConnection, {}, 0, 0}); }

void ScriptServer::Start() {
  if (thread_.joinable()) return;
  if (listen_fd_ < 0) {
    Fail("no port could be bound");
    // No thread will run, so the script is marked done here; otherwise WaitDone would sit out its
    // whole time-out.
    MarkDone();
    return;
  }
  if (small_receive_buffer_) {
    // Accepted sockets inherit it; it must be set before the handshake to shrink the window.
    int size = kSmallReceiveBuffer;
    SetOption(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // From here the system completes handshakes by itself, so a client may connect before the script
  // reaches the step that accepts it.
  if (listen(listen_fd_, 8) != 0) {
    Fail(std::string("listen: ") + std::strerror(errno));
    MarkDone();
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

void ScriptServer::Stop() {
  {
    // stop_ is atomic, yet it is set under the mutex: a waiter that has just tested it and is
    // about to sleep would otherwise miss the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  // The join must come before the closes, because the script thread uses both descriptors without
  // a lock.
  if (thread_.joinable()) thread_.join();
  CloseConnection();
  if (listen_fd_ >= 0) {
    CloseSocket(listen_fd_);
    listen_fd_ = -1;
  }
}

void ScriptServer::Run() {
  if (AcceptNext()) {
    bool stalled = false;
    for (const Step& step : steps_) {
      // Noted before the step runs, because Stall returns false and leaves the loop. Its
      // connection must stay open, so closing it is left to Stop.
      if (step.kind == StepKind::kStall) stalled = true;
      if (!RunStep(step)) break;
    }
    if (!stalled && conn_fd_ >= 0 && !stop_) {
      DrainPending();
      CloseConnection();
    }
  }
  MarkDone();
}

bool ScriptServer::RunStep(const Step& step) {
  if (stop_) return false;
  // Pause and NextConnection need no open connection, so they may follow Close or Reset; any other
  // step there is an error in the script.
  if (conn_fd_ < 0 && step.kind != StepKind::kNextConnection && step.kind != StepKind::kPause) {
    Fail("step after the connection was closed");
    return false;
  }
  switch (step.kind) {
    case StepKind::kSend:
    case StepKind::kFlood: {
      const bool flood = step.kind == StepKind::kFlood;
      // One deadline covers the whole step, however many writes it takes.
      const int64_t deadline = NowMs() + kStepCapMs;
      int64_t left = flood ? step.number : static_cast<int64_t>(step.bytes.size());
      const std::string block = flood ? std::string(step.chunk, step.bytes[0]) : step.bytes;
      while (left > 0) {
        // A Flood of 10000 bytes with chunk 4096 goes out as pieces of 4096, 4096 and 1808. A Send
        // is a single piece, and an empty one writes nothing.
        const size_t piece = std::min<size_t>(block.size(), static_cast<size_t>(left));
        size_t sent = 0;
        // The socket may take only part of a piece, so the rest is offered again until the piece
        // is complete.
        while (sent < piece) {
          if (!WaitWritable(deadline)) return false;
          ssize_t n = SendNow(conn_fd_, block.data() + sent, piece - sent);
          if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            Fail(std::string("send: ") + std::strerror(errno));
            return false;
          }
          sent += static_cast<size_t>(n);
        }
        left -= static_cast<int64_t>(piece);
      }
      return true;
    }
    case StepKind::kExpect: {
      const int64_t deadline = NowMs() + kStepCapMs;
      std::string got;
      while (got.size() < step.bytes.size()) {
        char buffer[4096];
        // Never asks for more than is still expected, so bytes that belong to the next step stay
        // in the socket. With 6 bytes expected and 2 received, at most 4 are read.
        const size_t want = std::min(sizeof buffer, step.bytes.size() - got.size());
        size_t n = 0;
        if (!ReadSome(buffer, want, deadline, &n)) {
          Fail("expected \"" + Escape(step.bytes) + "\", time-out after \"" + Escape(got) + "\"");
          return false;
        }
        if (n == 0) {
          Fail("expected \"" + Escape(step.bytes) + "\", EOF after \"" + Escape(got) + "\"");
          return false;
        }
        got.append(buffer, n);
        // Comparing the prefix after each read reports a wrong byte at once instead of waiting for
        // the full length to arrive.
        if (step.bytes.compare(0, got.size(), got) != 0) {
          Fail("expected \"" + Escape(step.bytes) + "\", got \"" + Escape(got) + "\"");
          return false;
        }
      }
      return true;
    }
    case StepKind::kExpectLine: {
      const int64_t deadline = NowMs() + kStepCapMs;
      std::string line;
      for (;;) {
        // Reading one byte at a time leaves everything after the LF in the socket for the next
        // step.
        char c;
        size_t n = 0;
        if (!ReadSome(&c, 1, deadline, &n) || n == 0) {
          if (!stop_) Fail("expected a line, got \"" + Escape(line) + "\" then EOF or time-out");
          return false;
        }
        if (c == '\n') break;
        line += c;
      }
      // A line ended by a bare LF is accepted too, and only one CR is removed.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Locked only now: ReadSome takes the same non-recursive mutex through Record, so holding it
      // during the read would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      return true;
    }
    case StepKind::kPause:
      return SleepFor(step.number);
    case StepKind::kClose:
      // Closing a socket that still holds unread data can send a reset instead of the orderly FIN.
      DrainPending();
      CloseConnection();
      return true;
    case StepKind::kReset: {
      // Lingering switched on with a time of zero makes the close drop the connection with an RST.
      // Nothing is drained first.
      linger hard{1, 0};
      SetOption(conn_fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      CloseConnection();
      return true;
    }
    case StepKind::kStall:
      // Called before the wait, so that WaitDone returns while the connection is still held open,
      // and before the lock, which MarkDone takes itself.
      MarkDone();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return stop_.load(); });
      }
      return false;
    case StepKind::kStopReading:
      reading_stopped_ = true;
      return true;
    case StepKind::kDrainUntilClose: {
      const int64_t deadline = NowMs() + kStepCapMs;
      for (;;) {
        char buffer[16384];
        size_t n = 0;
        if (!ReadSome(buffer, sizeof buffer, deadline, &n)) {
          Fail("the client did not close");
          return false;
        }
        if (n == 0) return true;
      }
    }
    case StepKind::kNextConnection:
      DrainPending();
      CloseConnection();
      // Cleared only after DrainPending, which must still honour it for the old connection. The
      // small receive buffer, set on the listening socket, applies to the later connections as
      // well.
      reading_stopped_ = false;
      return AcceptNext();
  }
  return false;
}

bool ScriptServer::AcceptNext() {
  const int64_t deadline = NowMs() + kStepCapMs;
  while (!stop_) {
    if (NowMs() >= deadline) {
      Fail("no connection came");
      return false;
    }
    if (PollOne(listen_fd_, POLLIN, kPollSliceMs) <= 0) continue;
    int fd = AcceptOne(listen_fd_);
    if (fd < 0) continue;
    conn_fd_ = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
    return true;
  }
  return false;
}

// False on time-out, stop or a read error (recorded); *got = 0 with true means EOF.
bool ScriptServer::ReadSome(char* buffer, size_t size, int64_t deadline_ms, size_t* got) {
  *got = 0;
  if (reading_stopped_) {
    Fail("read step after StopReading");
    return false;
  }
  while (!stop_) {
    // A time-out is not recorded here; the calling step does that, as it knows what it was waiting
    // for.
    if (NowMs() >= deadline_ms) return false;
    if (PollOne(conn_fd_, POLLIN, kPollSliceMs) <= 0) continue;
    ssize_t n = RecvNow(conn_fd_, buffer, size);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      Fail(std::string("recv: ") + std::strerror(errno));
      return false;
    }
    Record(buffer, static_cast<size_t>(n));
    *got = static_cast<size_t>(n);
    return true;
  }
  return false;
}

bool ScriptServer::WaitWritable(int64_t deadline_ms) {
  while (!stop_) {
    if (NowMs() >= deadline_ms) {
      Fail("the client did not take the data in time");
      return false;
    }
    // An error on the connection also ends the poll with a positive result; the send that follows
    // then reports it.
    if (PollOne(conn_fd_, POLLOUT, kPollSliceMs) > 0) return true;
  }
  return false;
}

void ScriptServer::DrainPending() {
  if (conn_fd_ < 0 || reading_stopped_) return;
  char buffer[16384];
  for (;;) {
    ssize_t n = RecvNow(conn_fd_, buffer, sizeof buffer);
    // Ends alike on EOF, on an error and when nothing more has arrived yet; none of these is
    // recorded, as the connection is about to be closed.
    if (n <= 0) return;
    Record(buffer, static_cast<size_t>(n));
  }
}

void ScriptServer::CloseConnection() {
  if (conn_fd_ >= 0) {
    CloseSocket(conn_fd_);
    // Resetting to -1 makes repeated calls harmless and tells RunStep that no connection is open.
    conn_fd_ = -1;
  }
}

void ScriptServer::Fail(const std::string& what) {
  // Callers must not hold mutex_ when they get here; the same goes for Record and MarkDone.
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(what);
}

void ScriptServer::Record(const char* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.append(data, size);
}

bool ScriptServer::SleepFor(int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the predicate's value, true when stopped, hence the negation: a pause that
  // runs its full time gives true and the script goes on.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void ScriptServer::MarkDone() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  // The script thread and test threads wait on the same cv_ for different conditions, so all are
  // woken and each tests its own.
  cv_.notify_all();
}

std::string ScriptServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, as the script thread may be appending at the same moment.
  return received_;
}

std::vector<std::string> ScriptServer::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> ScriptServer::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

int ScriptServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool ScriptServer::WaitDone(int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once when the script has already ended, and false when the time runs out first.
  // Success only means that the script ended; errors() tells whether it went well.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
}

bool ScriptServer::done() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

}  // namespace test
}  // namespace qvmail
