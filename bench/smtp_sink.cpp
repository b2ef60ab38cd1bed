// qvmail_bench_sink PORT: a minimal SMTP server on 127.0.0.1 for the send benchmarks. It answers
// every command at once (all the commands of one read in one write), accepts any sender and
// recipient, and discards the message text, so that a send measures the client alone. One
// thread per connection; runs until killed. Prints "ready" once it listens.
//
//   qvmail_bench_sink PORT [RECORD_DIR]
//
// With RECORD_DIR, every message text (as sent, dot-stuffed, without its terminating line) is
// also written there, as N-rR.eml for the Nth message with R recipients: the smoke run checks
// that every client sent exactly the bytes it was given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* g_record_dir = nullptr;
std::atomic<unsigned> g_recorded{0};

constexpr char kTerminator[] = "\r\n.\r\n";
constexpr size_t kTerminatorSize = 5;

// An owned descriptor.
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

bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

class Session {
 public:
  explicit Session(int fd) : fd_(fd) {}

  void Run() {
    if (!SendAll(fd_.get(), "220 sink.test ESMTP bench sink\r\n")) return;
    std::vector<char> buffer(256 * 1024);
    while (!closing_) {
      const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      Consume(buffer.data(), static_cast<size_t>(n));
      if (!out_.empty()) {
        if (!SendAll(fd_.get(), out_)) return;
        out_.clear();
      }
    }
  }

 private:
  void Consume(const char* data, size_t size) {
    while (size > 0) {
      const bool was_in_data = in_data_;
      const size_t used = in_data_ ? ConsumeData(data, size) : ConsumeLine(data, size);
      if (g_record_dir != nullptr && was_in_data) {
        text_.append(data, used);
        if (!in_data_) Record();
      }
      data += used;
      size -= used;
    }
  }

  // The text kept ends with the terminating line's ".\r\n" (its CR LF ends the text's last line).
  void Record() {
    const std::string text = text_.substr(0, text_.size() - 3);
    text_.clear();
    const std::string path = std::string(g_record_dir) + "/" + std::to_string(++g_recorded) +
                             "-r" + std::to_string(recipients_) + ".eml";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }

  // Message text: discarded up to and including the terminating line. `carry_` holds the last
  // bytes before this read, so that a terminator split across reads is found too.
  size_t ConsumeData(const char* data, size_t size) {
    const size_t head = std::min(size, kTerminatorSize - 1);
    std::string joined = carry_ + std::string(data, head);
    const size_t at_seam = joined.find(kTerminator);
    if (at_seam != std::string::npos) return EndData(at_seam + kTerminatorSize - carry_.size());
    const void* hit = memmem(data, size, kTerminator, kTerminatorSize);
    if (hit != nullptr) {
      return EndData(static_cast<size_t>(static_cast<const char*>(hit) - data) + kTerminatorSize);
    }
    joined = carry_ + std::string(data + size - std::min(size, kTerminatorSize - 1),
                                  std::min(size, kTerminatorSize - 1));
    carry_ = joined.substr(joined.size() - std::min(joined.size(), kTerminatorSize - 1));
    return size;
  }

  size_t EndData(size_t used) {
    in_data_ = false;
    out_ += "250 OK message discarded\r\n";
    return used;
  }

  size_t ConsumeLine(const char* data, size_t size) {
    const void* lf = std::memchr(data, '\n', size);
    if (lf == nullptr) {
      line_.append(data, size);
      return size;
    }
    const size_t used = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
    line_.append(data, used);
    Answer(line_);
    line_.clear();
    return used;
  }

  void Answer(const std::string& line) {
    std::string verb = line.substr(0, 4);
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (verb == "HELO") {
      out_ += "250 sink.test\r\n";
    } else if (verb == "EHLO") {
      out_ += "250-sink.test\r\n250-8BITMIME\r\n250 PIPELINING\r\n";
    } else if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") {
      if (verb == "MAIL") recipients_ = 0;
      if (verb == "RCPT") ++recipients_;
      out_ += "250 OK\r\n";
    } else if (verb == "DATA") {
      out_ += "354 End data with <CR><LF>.<CR><LF>\r\n";
      in_data_ = true;
      carry_ = "\r\n";  // the DATA line's end: an empty text ends with ".\r\n" alone
    } else if (verb == "QUIT") {
      out_ += "221 Bye\r\n";
      closing_ = true;
    } else if (verb == "VRFY") {
      out_ += "252 Cannot VRFY user\r\n";
    } else {
      out_ += "502 Command not implemented\r\n";
    }
  }

  Fd fd_;
  std::string line_;
  std::string out_;
  std::string carry_;
  std::string text_;  // the message text so far, when recording
  int recipients_ = 0;
  bool in_data_ = false;
  bool closing_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s PORT [RECORD_DIR]\n", argv[0]);
    return 2;
  }
  if (argc == 3) g_record_dir = argv[2];
  std::signal(SIGPIPE, SIG_IGN);
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), 128) != 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%s: %s\n", argv[0], argv[1],
                 std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd] { Session(fd).Run(); }).detach();
  }
}
