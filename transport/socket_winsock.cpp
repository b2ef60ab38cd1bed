// The socket seam on Windows: Windows Sockets 1.1 (WSOCK32), blocking sockets, the library's
// own error codes passed on unchanged.
//
// WSAGetLastError shares its slot with GetLastError, so any Win32 call between a failing
// socket call and LastError() (a sound, a heap operation) could overwrite it. Each failure is
// therefore copied into a thread-local value at once, and LastError() reports that copy.
#include <winsock.h>
// winsock.h brings in windows.h.

#include <climits>
#include <cstring>

#include "transport/socket.h"
#include "transport/wsa_errors.h"

namespace qvmail {
namespace {

thread_local int32_t t_last_error = 0;

void SetError(int32_t code) { t_last_error = code; }
void KeepLastError() { t_last_error = WSAGetLastError(); }

// The SOCKET behind a handle; kNoSocket is no socket at all, reported as Windows Sockets
// reports an operation on a handle that is not a socket.
bool Usable(SocketHandle socket) {
  if (socket == kNoSocket) {
    SetError(kWsaENotSock);
    return false;
  }
  return true;
}

SOCKET AsSocket(SocketHandle socket) { return static_cast<SOCKET>(socket); }

int ClippedLength(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

bool SetTimeout(SocketHandle socket, int option, uint32_t ms) {
  if (!Usable(socket)) return false;
  const DWORD value = ms;
  if (setsockopt(AsSocket(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                 sizeof value) != 0) {
    KeepLastError();
    return false;
  }
  return true;
}

class WinsockSocketLayer : public SocketLayer {
 public:
  int32_t Startup() override {
    WSADATA data;
    const int rc = WSAStartup(MAKEWORD(1, 1), &data);
    // WSAStartup returns its error instead of setting the last error.
    if (rc != 0) SetError(rc);
    return rc;
  }
  void Cleanup() override { WSACleanup(); }

  SocketHandle Open() override {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
      KeepLastError();
      return kNoSocket;
    }
    if (s == 0) {
      // Windows never hands out 0, but 0 would read as "no socket": take another handle.
      const SOCKET other = socket(AF_INET, SOCK_STREAM, 0);
      if (other == INVALID_SOCKET) KeepLastError();
      closesocket(s);
      if (other == INVALID_SOCKET) return kNoSocket;
      s = other;
    }
    return static_cast<SocketHandle>(s);
  }

  void Close(SocketHandle socket) override {
    if (!Usable(socket)) return;
    if (closesocket(AsSocket(socket)) != 0) KeepLastError();
  }

  bool LookupService(const char* name, uint16_t* port) override {
    const servent* entry = getservbyname(name, nullptr);
    if (entry == nullptr) {
      KeepLastError();
      return false;
    }
    *port = ntohs(static_cast<u_short>(entry->s_port));
    return true;
  }

  bool ResolveHost(const std::string& name, std::string* dotted_quad) override {
    const hostent* host = gethostbyname(name.c_str());
    if (host == nullptr) {
      KeepLastError();
      return false;
    }
    if (host->h_addrtype != AF_INET || host->h_addr_list == nullptr ||
        host->h_addr_list[0] == nullptr) {
      SetError(kWsaNoData);
      return false;
    }
    in_addr first;
    memcpy(&first, host->h_addr_list[0], sizeof first);
    *dotted_quad = inet_ntoa(first);
    return true;
  }

  bool Connect(SocketHandle socket, const std::string& dotted_quad, uint16_t port) override {
    if (!Usable(socket)) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A text that is not a dotted quad becomes INADDR_NONE, to which the attempt fails.
    addr.sin_addr.s_addr = inet_addr(dotted_quad.c_str());
    if (connect(AsSocket(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      KeepLastError();
      return false;
    }
    return true;
  }

  bool SetSendTimeout(SocketHandle socket, uint32_t ms) override {
    return SetTimeout(socket, SO_SNDTIMEO, ms);
  }
  bool SetRecvTimeout(SocketHandle socket, uint32_t ms) override {
    return SetTimeout(socket, SO_RCVTIMEO, ms);
  }

  bool SetNoDelay(SocketHandle socket, bool on) override {
    if (!Usable(socket)) return false;
    const BOOL value = on ? TRUE : FALSE;
    if (setsockopt(AsSocket(socket), IPPROTO_TCP, TCP_NODELAY,
                   reinterpret_cast<const char*>(&value), sizeof value) != 0) {
      KeepLastError();
      return false;
    }
    return true;
  }

  int64_t Send(SocketHandle socket, const char* data, size_t size) override {
    if (!Usable(socket)) return -1;
    const int n = send(AsSocket(socket), data, ClippedLength(size), 0);
    if (n == SOCKET_ERROR) {
      KeepLastError();
      return -1;
    }
    return n;
  }

  int64_t Recv(SocketHandle socket, char* buffer, size_t size) override {
    if (!Usable(socket)) return -1;
    const int n = recv(AsSocket(socket), buffer, ClippedLength(size), 0);
    if (n == SOCKET_ERROR) {
      KeepLastError();
      return -1;
    }
    return n;
  }

  int64_t RecvReady(SocketHandle socket, char* buffer, size_t size) override {
    if (!Usable(socket)) return -1;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(AsSocket(socket), &readable);
    timeval now{0, 0};
    const int ready = select(0, &readable, nullptr, nullptr, &now);
    if (ready == SOCKET_ERROR) {
      KeepLastError();
      return -1;
    }
    if (ready == 0) {
      SetError(kWsaEWouldBlock);
      return -1;
    }
    return Recv(socket, buffer, size);
  }

  int32_t LastError() override { return t_last_error; }

  uint64_t NowMs() override { return GetTickCount64(); }
};

}  // namespace

SocketLayer& PlatformSocketLayer() {
  static WinsockSocketLayer layer;
  return layer;
}

}  // namespace qvmail
