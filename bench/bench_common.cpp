#include "bench/bench_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "smtp/smtp_ctrl.h"
#include "smtp/smtp_text.h"

namespace qvbench {
namespace {

// Returns 0 for a variable that is unset, empty or does not start with a number, the same value a
// Servers port has by default.
uint16_t PortFromEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return 0;
  return static_cast<uint16_t>(std::atoi(value));
}

std::string StringFromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// A fixed stream of pseudo-random words, so that every run and every client sees the same text.
class TextSource {
 public:
  // Returns exactly `length` characters: words are added until the line is long enough, then the
  // last one is cut wherever the limit falls.
  std::string Line(size_t length) {
    static const char* const kWords[] = {"mail",     "server", "control", "message", "header",
                                         "body",     "reply",  "packet",  "socket",  "quiet",
                                         "loopback", "octets", "a",       "of",      "the"};
    std::string line;
    while (line.size() < length) {
      if (!line.empty()) line += ' ';
      line += kWords[Next() % (sizeof kWords / sizeof kWords[0])];
    }
    line.resize(length);
    return line;
  }

 private:
  // A linear congruential step; the unsigned arithmetic wraps modulo 2^32 by definition. The upper
  // 16 bits are returned because the low bits of such a generator repeat after short periods.
  uint32_t Next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 16;
  }
  uint32_t state_ = 12345;
};

// Body lines up to `size` bytes with `eol` line ends: mostly 72 characters, every 37th line
// starting with a dot, every 101st line 1,000 characters long.
std::string BodyLines(size_t size, const char* eol) {
  // A new source for each call restarts the word sequence, so the text depends on `size` and `eol`
  // alone.
  TextSource source;
  std::string text;
  // The loop can pass `size` by almost one long line (1,000 characters and its line end), so this
  // slack avoids a reallocation.
  text.reserve(size + 1100);
  // Only whole lines are added, so the result ends with `eol` and may exceed `size`: 2048 with CR
  // LF takes 28 lines of 74 bytes, 2072 in all. A size of 0 gives an empty text.
  for (size_t n = 1; text.size() < size; ++n) {
    std::string line = source.Line(n % 101 == 0 ? 1000 : 72);
    if (n % 37 == 0) line[0] = '.';
    text += line;
    text += eol;
  }
  return text;
}

// Returns the number after "<field>:" in the process status, or -1 when the field is absent. atoll
// skips the blanks before the number and stops at the unit after it.
int64_t StatusFieldKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    // Requiring the colon right after the name keeps a field whose name merely begins with `field`
    // from matching.
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::atoll(line.c_str() + length + 1);
    }
  }
  return -1;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

}  // namespace

const Servers& GetServers() {
  // The initializer runs on the first call only, so changes to the environment after that have no
  // effect.
  static const Servers servers = [] {
    Servers s;
    s.pop3_port = PortFromEnv("QVMAIL_POP3_PORT");
    s.exim_port = PortFromEnv("QVMAIL_SMTP_PORT");
    s.sink_port = PortFromEnv("QVBENCH_SINK_PORT");
    s.pop3s_port = PortFromEnv("QVMAIL_POP3S_PORT");
    s.submission_port = PortFromEnv("QVMAIL_SUBMISSION_PORT");
    s.ca_file = StringFromEnv("QVMAIL_TLS_CA", "");
    s.data_dir = StringFromEnv("QVBENCH_DATA_DIR", ".");
    s.work_dir = StringFromEnv("QVBENCH_WORK_DIR", ".");
    return s;
  }();
  return servers;
}

bool Smoke() {
  // Only the exact value "1" selects the smoke sizes.
  static const bool smoke = StringFromEnv("QVBENCH_SMOKE", "0") == "1";
  return smoke;
}

const Sizes& GetSizes() {
  // Both tables are filled by position, so their values must stay in the order of the members of
  // Sizes.
  static const Sizes full = {2048,        900 * 1024,       20 * 1024 * 1024, 1000,
                             10 * 1024 * 1024, 1000,     1024 * 1024,      10 * 1024 * 1024,
                             1024 * 1024, 100 * 1024 * 1024};
  static const Sizes smoke = {2048, 9 * 1024, 20 * 1024, 10, 10 * 1024, 10, 1024, 10 * 1024,
                              10 * 1024, 40 * 1024};
  return Smoke() ? smoke : full;
}

namespace {

std::string MakeMailboxMessage(size_t size) {
  std::ostringstream header;
  header << "From: Bench Sender <bench@test.example>\n"
         << "To: alice@test.example\n"
         << "Subject: Benchmark message of " << size << " bytes\n"
         << "Date: Fri, 18 Dec 1998 14:03:09 -0500\n"
         << "Message-ID: <bench-" << size << "@test.example>\n"
         << "\n";
  std::string text = header.str();
  // The header counts towards `size`. When it alone reaches `size`, the subtraction would wrap
  // around, so one byte is asked for instead, which yields a single body line.
  text += BodyLines(size > text.size() ? size - text.size() : 1, "\n");
  return text;
}

// Made once per size: a case asks again in every repetition, outside the timed part but
// inside its profile.
const std::string& Memoized(std::map<size_t, std::string>& made, size_t size,
                            std::string (*make)(size_t)) {
  // References into a std::map stay valid when other sizes are inserted, which is why callers may
  // hold on to the returned text.
  auto it = made.find(size);
  if (it == made.end()) it = made.emplace(size, make(size)).first;
  return it->second;
}

std::string MakeMessageBody(size_t size) { return BodyLines(size, "\r\n"); }

}  // namespace

const std::string& MailboxMessage(size_t size) {
  // Kept apart from the map in MessageBody, because the same size, 2048 for instance, stands for a
  // different text there.
  static std::map<size_t, std::string> made;
  return Memoized(made, size, MakeMailboxMessage);
}

const std::string& MessageBody(size_t size) {
  static std::map<size_t, std::string> made;
  return Memoized(made, size, MakeMessageBody);
}

// An empty `cc` leaves the CC line out altogether. The blank line after X-Mailer separates header
// and body and has to be there even for an empty body.
std::string WireText(const std::string& body, const std::string& cc) {
  std::string text;
  text.reserve(body.size() + 512);
  text += std::string("To: ") + kRecipient + "\r\n";
  if (!cc.empty()) text += "CC: " + cc + "\r\n";
  text += std::string("From: ") + kSender + "\r\n";
  text += "Date: " + qvmail::FormatMessageDate() + "\r\n";
  text += std::string("Subject: ") + kSubject + "\r\n";
  text += std::string("X-Mailer: ") + qvmail::kDefaultXMailer + "\r\n";
  text += "\r\n";
  text += body;
  text += "\r\n";
  return qvmail::NormalizeLineEnds(text);
}

std::string Stuffed(const std::string& wire_text) { return qvmail::AddDotStuffing(wire_text); }

std::string ReadDataFile(const std::string& name) {
  const std::string path = GetServers().data_dir + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path + " (run scripts/bench, which writes it)");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// `text` with LF line ends, the dot-stuffing undone when `unstuff`, no line ends at either end.
std::string Normalized(const std::string& text, bool unstuff) {
  std::string out;
  out.reserve(text.size());
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Drops a CR only when an LF follows; a lone CR stays and counts as a difference.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    // Of two dots at a line start the first is dropped and the second kept as ordinary text: "..x"
    // becomes ".x". Clearing `line_start` stops the second dot from being examined again, so "..."
    // becomes "..", not ".".
    if (unstuff && line_start && c == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      line_start = false;
      continue;
    }
    out += c;
    line_start = c == '\n';
  }
  // Trims line feeds at both ends: "\nab\n" has begin 1 and last character 2, so two characters
  // are kept. A text of nothing but line feeds becomes empty.
  const size_t begin = out.find_first_not_of('\n');
  if (begin == std::string::npos) return std::string();
  return out.substr(begin, out.find_last_not_of('\n') - begin + 1);
}

}  // namespace

const std::string& SeededMessage(const Account& account) {
  // As a std::string, the name is compared by its characters; comparing the two char pointers
  // would compare addresses.
  const std::string user = account.user;
  if (user == kMediumAccount.user) return MailboxMessage(GetSizes().medium_message);
  if (user == kLargeAccount.user) return MailboxMessage(GetSizes().large_message);
  return MailboxMessage(GetSizes().session_message);
}

void CheckMessage(const std::string& received, const std::string& mailbox_message, bool stuffed,
                  const char* who) {
  // Only the received text may have stuffing to undo. The seeded text was never stuffed, so its
  // leading dots must be left alone.
  const std::string got = Normalized(received, stuffed);
  const std::string want = Normalized(mailbox_message, false);
  if (got == want) return;
  // Finds the first differing offset in the normalized texts, not in the raw ones. If one is a
  // prefix of the other, it is the shorter length: 3 for "abc" against "abcd".
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  Fail(std::string(who) + ": the message retrieved differs from the one seeded at byte " +
       std::to_string(at) + " (" + std::to_string(got.size()) + " bytes, not " +
       std::to_string(want.size()) + ")");
}

void CheckMessageFile(const std::string& path, const std::string& mailbox_message, bool stuffed,
                      const char* who) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // `file` is in a failed state here if it could not be opened. Copying an empty file marks `text`
  // as failed instead, so that case goes on to CheckMessage and is compared as an empty message.
  if (!file) Fail(std::string(who) + ": cannot read " + path);
  CheckMessage(text.str(), mailbox_message, stuffed, who);
}

void WriteMessages(const std::string& dir) {
  const Sizes& sizes = GetSizes();
  const struct {
    const char* name;
    std::string text;
  } files[] = {
      {"pop_session.eml", MailboxMessage(sizes.session_message)},
      {"pop_medium.eml", MailboxMessage(sizes.medium_message)},
      {"pop_large.eml", MailboxMessage(sizes.large_message)},
      {"pop_1m.eml", MailboxMessage(sizes.cli_medium)},
      {"pop_100m.eml", MailboxMessage(sizes.cli_huge)},
      {"body_session.txt", MessageBody(sizes.session_message)},
      {"body_data.txt", MessageBody(sizes.data_body)},
  };
  for (const auto& f : files) {
    if (!WriteFile(dir + "/" + f.name, f.text)) Fail(std::string("cannot write ") + f.name);
  }
  // What goes on the wire for the sends, for the anchors that are not C++.
  const std::string session_body = MessageBody(sizes.session_message);
  const std::string data_body = MessageBody(sizes.data_body);
  // Each text is written with and without a CC line, since the sends differ in that; the first
  // failed write ends the chain.
  if (!WriteFile(dir + "/wire_session_cc.txt", WireText(session_body, kCc)) ||
      !WriteFile(dir + "/wire_session.txt", WireText(session_body, "")) ||
      !WriteFile(dir + "/wire_data.txt", WireText(data_body, "")) ||
      !WriteFile(dir + "/wire_data_cc.txt", WireText(data_body, kCc))) {
    Fail("cannot write the wire texts");
  }
  // The list that the expansion cases ask for, in exim's alias file syntax (a continuation
  // line starts with white space), and the counts that anchors.py needs.
  std::string alias = std::string(kListName) + ":";
  for (size_t i = 1; i <= sizes.list_members; ++i) {
    char member[32];
    std::snprintf(member, sizeof member, "%s m%04zu@test.example", i == 1 ? "" : ",\n ", i);
    alias += member;
  }
  std::ostringstream counts;
  counts << "{\"burst_count\": " << sizes.burst_count
         << ", \"list_members\": " << sizes.list_members << "}\n";
  if (!WriteFile(dir + "/aliases.txt", alias + "\n") ||
      !WriteFile(dir + "/sizes.json", counts.str())) {
    Fail("cannot write the list and the counts");
  }
  WriteFetchMessages(dir);
}

// The baseline is read before the peak is reset, so memory already resident at this point is not
// charged to the case. Build texts that should not count before the probe.
MemoryProbe::MemoryProbe() : baseline_kb_(StatusFieldKb("VmRSS")) {
  // "5" resets the peak (VmHWM) to the current resident size.
  std::ofstream clear("/proc/self/clear_refs");
  // The stream is buffered; the write reaches the kernel when `clear` is destroyed, which is
  // before the constructor returns.
  clear << "5";
}

int64_t MemoryProbe::PeakAboveBaselineKb() const {
  const int64_t peak = StatusFieldKb("VmHWM");
  // With either reading missing the result is -1, which keeps "unknown" apart from a true 0. A
  // baseline of 5000 and a peak of 7500 give 2500.
  return peak < 0 || baseline_kb_ < 0 ? -1 : peak - baseline_kb_;
}

// Call it before checking the results: the peak is read here, and the copies a check makes would
// raise it.
void Report(benchmark::State& state, const MemoryProbe& probe, double bytes_per_iteration,
            double items_per_iteration) {
  state.counters["peak_kb"] = static_cast<double>(probe.PeakAboveBaselineKb());
  state.counters["bytes_per_iteration"] = bytes_per_iteration;
  state.counters["items_per_iteration"] = items_per_iteration;
  // Works measured in items pass 0 bytes and get no throughput figure. SetBytesProcessed wants the
  // total over all iterations, hence the product.
  if (bytes_per_iteration > 0) {
    state.SetBytesProcessed(static_cast<int64_t>(bytes_per_iteration) * state.iterations());
  }
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "qvmail_bench: %s\n", what.c_str());
  std::fflush(stderr);
  // Ends the process without running destructors or exit handlers, so it can be called at any
  // depth, even inside a callback. It does not promise to flush stdio, hence the explicit fflush.
  std::_Exit(3);
}

namespace {
constexpr size_t kReadSize = 256 * 1024;
constexpr int64_t kSpinMicroseconds = 500;
}  // namespace

// One read buffer for all connections: a floor pays for no allocation per connection.
RawConnection::RawConnection(const std::string& host, uint16_t port)
    : buffer_([] {
        // `buffer_` is a borrowed pointer that the destructor must not free. As the storage is
        // shared, a read on one connection overwrites what another left there; finish with pending
        // bytes before reading elsewhere.
        static const std::unique_ptr<char[]> buffer(new char[kReadSize]);
        return buffer.get();
      }()) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  // Without this, a small command could be held back until earlier data has been acknowledged, and
  // that delay would be timed.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes a numeric IPv4 address only; no host name is looked up.
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Fail("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

void RawConnection::SetCork(bool on) {
  const int value = on ? 1 : 0;
  setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

CaptureFile::CaptureFile(const std::string& path)
    : path_(path), fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
  if (fd_ < 0) Fail("cannot create " + path_);
}

CaptureFile::~CaptureFile() { close(fd_); }

void CaptureFile::Write(const char* data, size_t size) {
  // There is no buffering, so each call is one system call. A short write counts as a failure and
  // is not continued.
  if (write(fd_, data, size) != static_cast<ssize_t>(size)) Fail("capture write failed: " + path_);
}

void RawConnection::EndSending() { shutdown(fd_, SHUT_WR); }

void RawConnection::SendAll(const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error that reaches Fail, instead
    // of a SIGPIPE that would kill the process without a message.
    const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(std::string("send: ") + std::strerror(errno));
    // send may accept only part of the data, so the loop goes on with the remainder.
    data += n;
    size -= static_cast<size_t>(n);
  }
}

size_t RawConnection::Receive(bool poll) {
  // With `poll` (the SMTP replies) the floor polls before it sleeps, for up to half a
  // millisecond: a process that sleeps in recv and is woken when the data comes pays the
  // wake-up (tens to a hundred microseconds on this kind of machine), which a client that is
  // still busy when the reply comes does not pay, so a floor that slept at once was slower than
  // the control where a reply came in two writes (exim's EXPN list: 4 KB, then the rest) and
  // where the sink answers within microseconds (the send (d)). A floor is a lower bound: it
  // does not sleep while a reply is on its way. The POP3 floors read a stream 256 KB at a time
  // and sleep at once: there a wake-up is shared by a large read.
  const auto now_us = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  };
  const int64_t spin_until = poll ? now_us() + kSpinMicroseconds : 0;
  int flags = poll ? MSG_DONTWAIT : 0;
  for (;;) {
    const ssize_t n = recv(fd_, buffer_, kReadSize, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && flags != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (now_us() >= spin_until) flags = 0;
      continue;
    }
    if (n < 0) Fail(std::string("recv: ") + std::strerror(errno));
    if (n == 0) Fail("the server closed the connection");
    const size_t got = static_cast<size_t>(n);
    if (got >= 8) {
      tail_.assign(buffer_ + got - 8, 8);
    } else {
      tail_.append(buffer_, got);
      if (tail_.size() > 8) tail_.erase(0, tail_.size() - 8);
    }
    return got;
  }
}

void RawConnection::ReadLine() {
  // Without clearing, the line feed of an earlier reply could still be in `tail_`. The reply's
  // text is not examined, so a refusal also counts as a line read.
  tail_.clear();
  do {
    Receive();
  } while (tail_.empty() || tail_.back() != '\n');
}

void RawConnection::ReadSmtpReply() {
  std::string reply;
  for (;;) {
    const size_t n = Receive(true);
    reply.append(buffer_, n);
    if (reply.empty() || reply.back() != '\n') continue;
    const size_t end = reply.size() - 1;
    const size_t start = end == 0 ? std::string::npos : reply.rfind('\n', end - 1);
    const size_t line = start == std::string::npos ? 0 : start + 1;
    if (end - line < 3 || reply[line + 3] != '-') return;
  }
}

void RawConnection::ReadSmtpReplies(size_t count) {
  bool continued = false;  // the line so far (cut by a read) has a '-' after its code
  size_t column = 0;       // characters of the current line so far
  while (count > 0) {
    const size_t n = Receive(true);
    for (size_t i = 0; i < n && count > 0; ++i) {
      const char ch = buffer_[i];
      if (ch == '\n') {
        if (!continued) --count;
        continued = false;
        column = 0;
        continue;
      }
      if (column == 3) continued = ch == '-';
      ++column;
    }
  }
}

// The end is tested only at the end of a read, so nothing may follow this reply; use
// ReadNextMultiLine for commands sent ahead. An end split over two reads is still found, because
// `tail_` spans reads.
size_t RawConnection::ReadUntilTerminator(const std::function<void(const char*, size_t)>& sink) {
  tail_.clear();
  size_t total = 0;
  for (;;) {
    const size_t n = Receive();
    if (sink) sink(buffer_, n);
    total += n;
    if (tail_.size() >= 5 && tail_.compare(tail_.size() - 5, 5, "\r\n.\r\n") == 0) return total;
  }
}

// Works through the range pending_begin_ to pending_end_ of `buffer_`, which outlives the call.
// The other read methods ignore that range and overwrite the buffer, so use them only once it is
// empty.
size_t RawConnection::ReadNextMultiLine(const std::function<void(const char*, size_t)>& sink) {
  static constexpr char kEnd[] = "\r\n.\r\n";
  constexpr size_t kEndSize = sizeof kEnd - 1;
  size_t total = 0;
  // The last bytes of this reply handed on, to find an end split over two reads.
  char carried[kEndSize - 1];
  size_t carried_size = 0;
  for (;;) {
    // Receives only when everything held has been consumed, since a new read would overwrite the
    // rest.
    if (pending_begin_ == pending_end_) {
      pending_begin_ = 0;
      pending_end_ = Receive();
    }
    const char* data = buffer_ + pending_begin_;
    const size_t size = pending_end_ - pending_begin_;
    if (total == 0 && data[0] != '+') Fail("a negative reply to RETR");
    size_t end = 0;  // bytes of `data` through the reply's end; 0: not in this read
    // An end that began in the previous read comes first, so it is looked for before the rest. It
    // can reach at most 4 bytes into the new data, hence the short `head`.
    if (carried_size > 0) {
      char joined[2 * kEndSize];
      const size_t head = std::min(size, kEndSize - 1);
      std::memcpy(joined, carried, carried_size);
      std::memcpy(joined + carried_size, data, head);
      const void* hit = memmem(joined, carried_size + head, kEnd, kEndSize);
      // Converts the position in `joined` to a count in `data`. With "c\r\n." carried and
      // "\r\n+OK" read, the hit is at 1 and the end is 1 + 5 - 4 = 2. It cannot be 0, since fewer
      // than 5 bytes are carried.
      if (hit != nullptr) end = static_cast<const char*>(hit) - joined + kEndSize - carried_size;
    }
    if (end == 0) {
      const void* hit = memmem(data, size, kEnd, kEndSize);
      if (hit != nullptr) end = static_cast<const char*>(hit) - data + kEndSize;
    }
    const size_t mine = end == 0 ? size : end;
    sink(data, mine);
    total += mine;
    // Consumes this reply's share only; whatever follows the end stays pending for the next call.
    pending_begin_ += mine;
    if (end != 0) return total;
    // Keep the last bytes handed on (with those carried before, when this read was short).
    char last[2 * kEndSize];
    std::memcpy(last, carried, carried_size);
    const size_t take = std::min(mine, kEndSize - 1);
    std::memcpy(last + carried_size, data + mine - take, take);
    const size_t all = carried_size + take;
    // Keeps the newest 4 bytes even after a one-byte read: "xab\r" and "\n" leave "ab\r\n".
    carried_size = std::min(all, kEndSize - 1);
    std::memcpy(carried, last + all - carried_size, carried_size);
  }
}

std::vector<std::string> ManyRecipients() {
  // With the first address already in place, numbering starts at r1 and ends at r999, or r9 in the
  // smoke run, and no address repeats.
  std::vector<std::string> all = {kRecipient};
  const size_t count = Smoke() ? 10 : 1000;
  while (all.size() < count) all.push_back("r" + std::to_string(all.size()) + "@sink.test");
  return all;
}

std::vector<Case>& Cases() {
  // Registrars in other source files run during static initialization, whose order across files is
  // not fixed. A local static is constructed on first use, so the list exists whichever comes
  // first.
  static std::vector<Case> cases;
  return cases;
}

Registrar::Registrar(const char* work, const char* client,
                     std::function<void(benchmark::State&)> run, int default_repetitions,
                     int iterations) {
  Cases().push_back({work, client, std::move(run), default_repetitions, iterations});
}

}  // namespace qvbench
