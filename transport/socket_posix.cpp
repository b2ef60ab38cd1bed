// The socket seam on POSIX systems. Sockets are always blocking; the time-outs are the socket
// options, so a would-block result can only mean that a time-out expired.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "transport/socket.h"
#include "transport/wsa_errors.h"

namespace qvmail {
namespace {

// Maps each handle straight onto a POSIX descriptor and turns failures into Windows Sockets codes.
// Calls that take a handle first pass it through Descriptor, then make the system call and
// translate errno at once, before another call can change it. The code lands in a per-thread slot
// that LastError reads, so a caller must ask on the thread that failed. Success does not reset the
// slot: its value means something only right after a failure.
thread_local int32_t t_last_error = 0;

void SetError(int32_t wsa_code) { t_last_error = wsa_code; }
void SetErrorFromErrno(int err) { t_last_error = WsaErrorFromErrno(err); }

// A time-out option expiring shows as EAGAIN on a blocking socket; Windows Sockets says 10060.
void SetTransferError(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) {
    SetError(kWsaETimedOut);
  } else {
    SetErrorFromErrno(err);
  }
}

// The descriptor behind a handle, or -1 (with 10038 set) when the handle cannot be one.
int Descriptor(SocketHandle socket) {
  // A handle is wider than an int on 64-bit systems; without the upper bound the cast would cut
  // 0x100000005 down to descriptor 5, which may be somebody else's.
  if (socket == kNoSocket || socket > static_cast<SocketHandle>(INT_MAX)) {
    SetError(kWsaENotSock);
    return -1;
  }
  return static_cast<int>(socket);
}

bool SetTimeout(SocketHandle socket, int option, uint32_t ms) {
  const int fd = Descriptor(socket);
  if (fd < 0) return false;
  timeval tv{};
  // The microsecond part must stay below one million, hence the split: 2500 ms becomes 2 s and
  // 500000 us. Zero ms gives an all-zero timeval, which these options take as no time-out at all.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    SetErrorFromErrno(errno);
    return false;
  }
  return true;
}

// A TCP option that is on or off (TCP_NODELAY, TCP_CORK).
bool SetTcpFlag(SocketHandle socket, int option, bool on) {
  const int fd = Descriptor(socket);
  if (fd < 0) return false;
  const int value = on ? 1 : 0;
  if (setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) != 0) {
    SetErrorFromErrno(errno);
    return false;
  }
  return true;
}

class PosixSocketLayer : public SocketLayer {
 public:
  // Nothing to start on POSIX; the count only keeps Startup and Cleanup paired.
  int32_t Startup() override {
    users_.fetch_add(1);
    return 0;
  }
  void Cleanup() override {
    int users = users_.load();
    // A failed exchange reloads users, so the test runs again on the fresh count. A surplus
    // Cleanup finds 0 and changes nothing.
    while (users > 0 && !users_.compare_exchange_weak(users, users - 1)) {
    }
  }

  SocketHandle Open(AddressFamily family) override {
    const int domain = family == AddressFamily::kIPv6 ? AF_INET6 : AF_INET;
    // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
    // could inherit the socket.
    int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      SetErrorFromErrno(errno);
      return kNoSocket;
    }
    if (fd == 0) {
      // Descriptor 0 (free when stdin is closed) would read as "no socket".
      const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      // Saved before close, which may overwrite errno.
      const int err = errno;
      close(fd);
      if (moved < 0) {
        SetErrorFromErrno(err);
        return kNoSocket;
      }
      fd = moved;
    }
    return static_cast<SocketHandle>(fd);
  }

  void Close(SocketHandle socket) override {
    const int fd = Descriptor(socket);
    // Not retried on failure: Linux has released the descriptor even after EINTR, and a second
    // close could hit one that another thread has just been given.
    if (fd >= 0 && close(fd) != 0) SetErrorFromErrno(errno);
  }

  bool LookupService(const char* name, uint16_t* port) override {
    servent entry{};
    servent* result = nullptr;
    char buffer[4096];
    // An unknown service returns 0 with a null result, so both tests are needed. The entry's
    // strings live in buffer, but only the port leaves this function.
    if (getservbyname_r(name, nullptr, &entry, buffer, sizeof buffer, &result) != 0 ||
        result == nullptr) {
      SetError(kWsaNoData);
      return false;
    }
    *port = ntohs(static_cast<uint16_t>(result->s_port));
    return true;
  }

  bool ResolveHost(const std::string& name, std::vector<std::string>* addresses) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // getaddrinfo sets errno only for EAI_SYSTEM; clearing it keeps a leftover from an earlier
    // call from reaching WsaErrorFromGai.
    errno = 0;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      SetError(WsaErrorFromGai(rc, errno));
      return false;
    }
    std::vector<std::string> found;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN];
      const char* shown = nullptr;
      if (a->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        shown = inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      } else if (a->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        shown = inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      }
      // The first occurrence wins, so A, B, A gives A, B. Entries of other families leave shown
      // null and are skipped.
      if (shown != nullptr && std::find(found.begin(), found.end(), shown) == found.end()) {
        found.emplace_back(shown);
      }
    }
    freeaddrinfo(list);
    if (found.empty()) {
      SetError(kWsaNoData);
      return false;
    }
    *addresses = std::move(found);
    return true;
  }

  bool Connect(SocketHandle socket, const std::string& address, uint16_t port) override {
    const int fd = Descriptor(socket);
    if (fd < 0) return false;
    // Large enough and aligned for either family; length then tells connect which structure was
    // filled in.
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Only a literal address is accepted: this step never looks a name up.
    if (FamilyOfAddress(address) == AddressFamily::kIPv6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_port = htons(port);
      if (inet_pton(AF_INET6, address.c_str(), &addr->sin6_addr) != 1) {
        SetError(kWsaEAddrNotAvail);
        return false;
      }
      length = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_port = htons(port);
      // inet_pton wants all four decimal parts: a host name or a short form such as 10.1 fails
      // here, before any connection attempt.
      if (inet_pton(AF_INET, address.c_str(), &addr->sin_addr) != 1) {
        SetError(kWsaEAddrNotAvail);
        return false;
      }
      length = sizeof *addr;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
    // A second connect call would not resume the attempt but report that one is already under way,
    // so EINTR needs the wait below.
    if (errno != EINTR) {
      SetErrorFromErrno(errno);
      return false;
    }
    // Interrupted: the attempt goes on in the background; wait for its outcome.
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        SetErrorFromErrno(errno);
        return false;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // POLLOUT is reported for a refused connection as well as for an established one; only
      // SO_ERROR tells them apart.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return true;
      SetErrorFromErrno(err);
      return false;
    }
  }

  bool SetSendTimeout(SocketHandle socket, uint32_t ms) override {
    return SetTimeout(socket, SO_SNDTIMEO, ms);
  }
  bool SetRecvTimeout(SocketHandle socket, uint32_t ms) override {
    return SetTimeout(socket, SO_RCVTIMEO, ms);
  }

  bool SetNoDelay(SocketHandle socket, bool on) override {
    return SetTcpFlag(socket, TCP_NODELAY, on);
  }

  // TCP_CORK: only full segments leave while it is on, however the acknowledgements come
  // back, so a stream of small sends costs the kernel as few segments as one large send.
  // TCP_NODELAY stays on: the uncorking sends the rest at once.
  bool SetSendCoalescing(SocketHandle socket, bool on) override {
    return SetTcpFlag(socket, TCP_CORK, on);
  }

  bool ShutdownSend(SocketHandle socket) override {
    const int fd = Descriptor(socket);
    if (fd < 0) return false;
    // The descriptor stays open, so Close is still due.
    if (shutdown(fd, SHUT_WR) != 0) {
      SetErrorFromErrno(errno);
      return false;
    }
    return true;
  }

  int64_t Send(SocketHandle socket, const char* data, size_t size) override {
    const int fd = Descriptor(socket);
    if (fd < 0) return -1;
    for (;;) {
      // May take fewer than size bytes; the caller sends the rest. EINTR means that nothing was
      // taken, so the retry duplicates no data.
      const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      SetTransferError(errno);
      return -1;
    }
  }

  int64_t Recv(SocketHandle socket, char* buffer, size_t size) override {
    const int fd = Descriptor(socket);
    if (fd < 0) return -1;
    for (;;) {
      // Each retry after a signal starts the receive time-out anew.
      const ssize_t n = recv(fd, buffer, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      SetTransferError(errno);
      return -1;
    }
  }

  int64_t RecvReady(SocketHandle socket, char* buffer, size_t size) override {
    const int fd = Descriptor(socket);
    if (fd < 0) return -1;
    for (;;) {
      // MSG_DONTWAIT affects this one call; the descriptor itself stays blocking for Recv.
      const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      // Here EAGAIN means that no data is there yet, not an expired time-out, so SetTransferError
      // would give the wrong code.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        SetError(kWsaEWouldBlock);
      } else {
        SetErrorFromErrno(errno);
      }
      return -1;
    }
  }

  int32_t LastError() override { return t_last_error; }

  uint64_t NowMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345. Widening before the multiplication keeps a 32-bit time_t
    // from overflowing.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }

 private:
  std::atomic<int> users_{0};
};

}  // namespace

SocketLayer& PlatformSocketLayer() {
  // Built on the first call, which C++ makes thread-safe.
  static PosixSocketLayer layer;
  return layer;
}

}  // namespace qvmail
