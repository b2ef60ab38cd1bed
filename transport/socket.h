// The socket seam: the few blocking socket operations the mail controls need, with errors in
// the Windows Sockets numbering. socket_posix.cpp and socket_winsock.cpp implement it.
#ifndef QVMAIL_TRANSPORT_SOCKET_H_
#define QVMAIL_TRANSPORT_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvmail {

// A platform socket handle; kNoSocket means that none is held.
using SocketHandle = uintptr_t;
constexpr SocketHandle kNoSocket = 0;

class SocketLayer {
 public:
  virtual ~SocketLayer() = default;

  // Starts the socket library for one user, asking for version 1.1; 0 on success. Each
  // Startup, successful or not, is paired with one Cleanup.
  virtual int32_t Startup() = 0;
  virtual void Cleanup() = 0;

  // Creates an IPv4 stream socket; kNoSocket on failure (LastError says why). Never returns a
  // handle whose value is 0.
  virtual SocketHandle Open() = 0;
  virtual void Close(SocketHandle socket) = 0;

  // Looks a service up in the services database (any protocol); the port in host byte order.
  virtual bool LookupService(const char* name, uint16_t* port) = 0;
  // Resolves a host name with the system resolver: the first IPv4 address as dotted-quad text.
  virtual bool ResolveHost(const std::string& name, std::string* dotted_quad) = 0;
  // Connects, blocking for as long as the platform takes. A text that is not a dotted-quad
  // address gives an address to which the attempt fails.
  virtual bool Connect(SocketHandle socket, const std::string& dotted_quad, uint16_t port) = 0;

  virtual bool SetSendTimeout(SocketHandle socket, uint32_t ms) = 0;
  virtual bool SetRecvTimeout(SocketHandle socket, uint32_t ms) = 0;
  // TCP_NODELAY: true sends every send at once (and what the kernel still holds); false lets
  // the kernel join small sends into full segments. Only a matter of timing; a layer without
  // the option keeps this default, which does nothing.
  virtual bool SetNoDelay(SocketHandle /*socket*/, bool /*on*/) { return false; }
  // One send call; returns the count sent, or -1 on failure. Never raises SIGPIPE. kNoSocket
  // fails with 10038.
  virtual int64_t Send(SocketHandle socket, const char* data, size_t size) = 0;
  // One receive call; returns the count received, 0 when the peer closed, -1 on failure or
  // when the receive time-out expired.
  virtual int64_t Recv(SocketHandle socket, char* buffer, size_t size) = 0;
  // One receive call that does not wait: the count of bytes that were already there, 0 when
  // the peer closed, -1 when nothing was there (10035) or on failure.
  virtual int64_t RecvReady(SocketHandle socket, char* buffer, size_t size) = 0;

  // The last error of this thread's socket calls (including the look-ups), Windows Sockets
  // numbering (10000 and up); 0 when there is none.
  virtual int32_t LastError() = 0;

  // A monotonic millisecond tick count, 64 bits wide so that deadlines never wrap.
  virtual uint64_t NowMs() = 0;
};

// The platform's layer: POSIX sockets on Linux, Winsock on Windows. Lives for the process.
SocketLayer& PlatformSocketLayer();

}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_SOCKET_H_
