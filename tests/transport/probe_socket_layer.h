// A socket layer for tests: forwards to a real layer, can inject the failures a loopback peer
// cannot produce (library start-up, resolver, services database, short sends) and records
// what the connection asked for.
#ifndef QVMAIL_TESTS_TRANSPORT_PROBE_SOCKET_LAYER_H_
#define QVMAIL_TESTS_TRANSPORT_PROBE_SOCKET_LAYER_H_

#include <algorithm>
#include <string>

#include "transport/socket.h"

namespace qvmail {
namespace test {

// Passes socket calls on to another layer, while a test sets public fields to make chosen calls
// fail or to shorten sends, and reads others to see what was asked. An injected failure never
// reaches the real layer; its code is kept aside and LastError gives it in place of the real one.
// The next forwarded call that can report an error, or a Close, drops that code, so LastError
// again speaks for the real layer.
class ProbeSocketLayer : public SocketLayer {
 public:
  explicit ProbeSocketLayer(SocketLayer& real = PlatformSocketLayer()) : real_(real) {}

  // --- What to inject (0 / false: forward) ---
  int32_t startup_failure = 0;   // Startup returns it and LastError reports it
  int32_t resolve_failure = 0;   // ResolveHost fails with it
  bool service_unknown = false;  // LookupService finds nothing
  size_t max_send = 0;           // each Send passes at most this many bytes

  // --- What was asked ---
  int startups = 0;
  int cleanups = 0;
  int resolves = 0;
  int connects = 0;
  // Set before the real connect is tried, so after several attempts these hold the last one, even
  // if it failed.
  std::string connect_address;
  uint16_t connect_port = 0;

  int32_t Startup() override {
    ++startups;
    if (startup_failure != 0) return Inject(startup_failure);
    return Forward(real_.Startup());
  }
  void Cleanup() override {
    ++cleanups;
    // An injected start-up failure never started the real layer, so there is nothing to undo. Keep
    // startup_failure unchanged between Startup and Cleanup, or the real calls no longer pair up.
    if (startup_failure == 0) real_.Cleanup();
  }
  SocketHandle Open(AddressFamily family) override { return Forward(real_.Open(family)); }
  void Close(SocketHandle socket) override {
    // Close returns nothing to pass through Forward, so the injected code is cleared by hand.
    injected_ = 0;
    real_.Close(socket);
  }
  bool LookupService(const char* name, uint16_t* port) override {
    // Inject returns its non-zero code, so the negation gives false; *port is left untouched.
    if (service_unknown) return !Inject(11004);
    return Forward(real_.LookupService(name, port));
  }
  bool ResolveHost(const std::string& name, std::vector<std::string>* addresses) override {
    ++resolves;
    if (resolve_failure != 0) return !Inject(resolve_failure);
    return Forward(real_.ResolveHost(name, addresses));
  }
  bool Connect(SocketHandle socket, const std::string& address, uint16_t port) override {
    ++connects;
    connect_address = address;
    connect_port = port;
    return Forward(real_.Connect(socket, address, port));
  }
  bool SetSendTimeout(SocketHandle socket, uint32_t ms) override {
    return Forward(real_.SetSendTimeout(socket, ms));
  }
  bool SetRecvTimeout(SocketHandle socket, uint32_t ms) override {
    return Forward(real_.SetRecvTimeout(socket, ms));
  }
  // The option setters bypass Forward, so an injected code outlives them.
  bool SetNoDelay(SocketHandle socket, bool on) override { return real_.SetNoDelay(socket, on); }
  bool SetSendCoalescing(SocketHandle socket, bool on) override {
    return real_.SetSendCoalescing(socket, on);
  }
  int64_t Send(SocketHandle socket, const char* data, size_t size) override {
    // With max_send 4, a Send of 10 bytes passes 4 and returns the real layer's count, leaving the
    // caller to send the rest.
    if (max_send != 0) size = std::min(size, max_send);
    return Forward(real_.Send(socket, data, size));
  }
  int64_t Recv(SocketHandle socket, char* buffer, size_t size) override {
    return Forward(real_.Recv(socket, buffer, size));
  }
  int64_t RecvReady(SocketHandle socket, char* buffer, size_t size) override {
    return Forward(real_.RecvReady(socket, buffer, size));
  }
  void OnTlsBegin(SocketHandle socket) override { real_.OnTlsBegin(socket); }
  void OnTlsHandshake(SocketHandle socket, bool ok, const std::string& status) override {
    real_.OnTlsHandshake(socket, ok, status);
  }
  void OnTlsText(SocketHandle socket, bool sent, const char* data, size_t size) override {
    real_.OnTlsText(socket, sent, data, size);
  }
  int32_t LastError() override { return injected_ != 0 ? injected_ : real_.LastError(); }
  uint64_t NowMs() override { return real_.NowMs(); }

 private:
  // The real call has already run as the argument, so only the injected code is cleared here and
  // the real layer's own error stays readable.
  template <typename T>
  T Forward(T result) {
    injected_ = 0;
    return result;
  }
  // The code must not be 0, which LastError takes as nothing injected; callers check this first.
  int32_t Inject(int32_t code) {
    injected_ = code;
    return code;
  }

  // Not owned: the real layer must outlive this object.
  SocketLayer& real_;
  int32_t injected_ = 0;
};

}  // namespace test
}  // namespace qvmail

#endif  // QVMAIL_TESTS_TRANSPORT_PROBE_SOCKET_LAYER_H_
