// The socket seam: the few blocking socket operations the mail controls need, with errors in
// the Windows Sockets numbering. socket_posix.cpp and socket_winsock.cpp implement it.
#ifndef QVMAIL_TRANSPORT_SOCKET_H_
#define QVMAIL_TRANSPORT_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvmail {

// A platform socket handle; kNoSocket means that none is held.
using SocketHandle = uintptr_t;
constexpr SocketHandle kNoSocket = 0;

enum class AddressFamily : uint8_t { kIPv4, kIPv6 };

// The family an address text asks for: IPv6 when it holds a colon, else IPv4 (the connect step
// judges the text itself).
AddressFamily FamilyOfAddress(const std::string& text);

class SocketLayer {
 public:
  virtual ~SocketLayer() = default;

  // Starts the socket library for one user, asking for version 1.1; 0 on success. Each
  // Startup, successful or not, is paired with one Cleanup.
  virtual int32_t Startup() = 0;
  virtual void Cleanup() = 0;

  // Creates a stream socket of `family`; kNoSocket on failure (LastError says why). Never
  // returns a handle whose value is 0.
  virtual SocketHandle Open(AddressFamily family) = 0;
  virtual void Close(SocketHandle socket) = 0;

  // Looks a service up in the services database (any protocol); the port in host byte order.
  virtual bool LookupService(const char* name, uint16_t* port) = 0;
  // Resolves a host name with the system resolver, for both families: *addresses receives
  // every stream address in the resolver's order, as dotted-quad or IPv6 text, without
  // duplicates; false (and *addresses untouched) when there is none.
  virtual bool ResolveHost(const std::string& name, std::vector<std::string>* addresses) = 0;
  // Connects, blocking for as long as the platform takes. `address` is dotted-quad or IPv6
  // text of the socket's family; any other text gives an address to which the attempt fails.
  virtual bool Connect(SocketHandle socket, const std::string& address, uint16_t port) = 0;

  virtual bool SetSendTimeout(SocketHandle socket, uint32_t ms) = 0;
  virtual bool SetRecvTimeout(SocketHandle socket, uint32_t ms) = 0;
  // TCP_NODELAY: true sends every send at once (and what the kernel still holds); false lets
  // the kernel join small sends into full segments. Only a matter of timing; a layer without
  // the option keeps this default, which does nothing.
  virtual bool SetNoDelay(SocketHandle /*socket*/, bool /*on*/) { return false; }
  // While on, small sends are joined into full segments before they go (a stream of pieces);
  // turning it off sends what is held at once. Only a matter of timing: by default through
  // SetNoDelay (the joining of small sends while acknowledgements are outstanding).
  virtual bool SetSendCoalescing(SocketHandle socket, bool on) { return SetNoDelay(socket, !on); }
  // Ends the sending direction (the peer reads end of data once it has read what was sent);
  // receiving goes on. Only a matter of timing; a layer without it keeps this default.
  virtual bool ShutdownSend(SocketHandle /*socket*/) { return false; }
  // One send call; returns the count sent, or -1 on failure. Never raises SIGPIPE. kNoSocket
  // fails with 10038.
  virtual int64_t Send(SocketHandle socket, const char* data, size_t size) = 0;
  // One receive call; returns the count received, 0 when the peer closed, -1 on failure or
  // when the receive time-out expired.
  virtual int64_t Recv(SocketHandle socket, char* buffer, size_t size) = 0;
  // One receive call that does not wait: the count of bytes that were already there, 0 when
  // the peer closed, -1 when nothing was there (10035) or on failure.
  virtual int64_t RecvReady(SocketHandle socket, char* buffer, size_t size) = 0;

  // About a TLS channel over `socket`: its handshake begins (what Send and Recv see from then
  // on are records), the handshake's outcome (SecurityStatus's words), then every piece of
  // protocol text the channel carries, as sent or as received. For a layer that traces; by
  // default nothing happens.
  virtual void OnTlsBegin(SocketHandle /*socket*/) {}
  virtual void OnTlsHandshake(SocketHandle /*socket*/, bool /*ok*/, const std::string& /*status*/) {}
  virtual void OnTlsText(SocketHandle /*socket*/, bool /*sent*/, const char* /*data*/,
                         size_t /*size*/) {}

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
