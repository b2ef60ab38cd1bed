// The socket seam on Windows: Windows Sockets (WS2_32, started asking for version 1.1), blocking
// sockets, the library's own error codes passed on unchanged.
//
// WSAGetLastError shares its slot with GetLastError, so any Win32 call between a failing
// socket call and LastError() (a sound, a heap operation) could overwrite it. Each failure is
// therefore copied into a thread-local value at once, and LastError() reports that copy.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h brings in windows.h.

#include <algorithm>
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

  SocketHandle Open(AddressFamily family) override {
    const int domain = family == AddressFamily::kIPv6 ? AF_INET6 : AF_INET;
    SOCKET s = socket(domain, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
      KeepLastError();
      return kNoSocket;
    }
    if (s == 0) {
      // Windows never hands out 0, but 0 would read as "no socket": take another handle.
      const SOCKET other = socket(domain, SOCK_STREAM, 0);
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

  bool ResolveHost(const std::string& name, std::vector<std::string>* addresses) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // getaddrinfo returns its error (a Windows Sockets code) instead of setting the last error.
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      SetError(rc);
      return false;
    }
    std::vector<std::string> found;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_addr == nullptr || (a->ai_family != AF_INET && a->ai_family != AF_INET6)) continue;
      char text[NI_MAXHOST];
      if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text,
                      nullptr, 0, NI_NUMERICHOST) != 0) {
        continue;
      }
      if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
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
    if (!Usable(socket)) return false;
    if (FamilyOfAddress(address) == AddressFamily::kIPv6) return ConnectV6(socket, address, port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A text that is not a dotted quad becomes INADDR_NONE, to which the attempt fails.
    addr.sin_addr.s_addr = inet_addr(address.c_str());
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
  bool ShutdownSend(SocketHandle socket) override {
    if (!Usable(socket)) return false;
    if (shutdown(AsSocket(socket), SD_SEND) != 0) {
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

 private:
  // IPv6 text, parsed without any look-up (AI_NUMERICHOST).
  static bool ConnectV6(SocketHandle socket, const std::string& address, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
      SetError(kWsaEAddrNotAvail);
      return false;
    }
    sockaddr_in6 addr{};
    memcpy(&addr, list->ai_addr, std::min(sizeof addr, static_cast<size_t>(list->ai_addrlen)));
    freeaddrinfo(list);
    addr.sin6_port = htons(port);
    if (connect(AsSocket(socket), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      KeepLastError();
      return false;
    }
    return true;
  }
};

}  // namespace

SocketLayer& PlatformSocketLayer() {
  static WinsockSocketLayer layer;
  return layer;
}

}  // namespace qvmail
