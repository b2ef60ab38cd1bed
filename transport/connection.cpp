#include "transport/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "transport/wsa_errors.h"

namespace qvmail {
namespace {

constexpr size_t kReadSize = kReceiveBufferSize - 1;  // room for the terminating NUL
constexpr size_t kTailSize = 5;
// A read that fails at once (no socket, closed connection) is retried until the deadline;
// this pause keeps that retrying from spinning.
constexpr int64_t kRetryPauseMs = 10;

}  // namespace

const ConnectionTraits kPopConnectionTraits = {"pop3", 110, true, false, true, false};
const ConnectionTraits kSmtpConnectionTraits = {"smtp", 25, false, true, false, true};

std::string CommandValue(const std::string& value) {
  return value.substr(0, value.find_first_of("\r\n"));
}

Connection::Connection(const ConnectionTraits& traits, ConnectionEvents& events,
                       SocketLayer& sockets)
    : traits_(traits), events_(events), sockets_(sockets), startup_status_(sockets.Startup()) {
  if (!traits_.buffer_per_call) buffer_.reset(new char[kReceiveBufferSize]);
}

Connection::~Connection() {
  CloseSilently();
  sockets_.Cleanup();
}

void Connection::ReportLastError() {
  const int32_t code = sockets_.LastError();
  if (code > 10000) events_.OnWsaError(WsaEventCode(code));
}

bool Connection::Connect(const std::string& host_name, std::string* host_address,
                         int16_t* mail_port, int32_t greeting_timeout_ms, std::string* greeting) {
  if (startup_status_ != 0) {
    if (traits_.report_startup_failure) ReportLastError();
    return false;
  }
  CloseSilently();

  socket_ = sockets_.Open();
  if (socket_ == kNoSocket) {
    ReportLastError();
    return false;
  }

  uint16_t service_port = 0;
  if (!sockets_.LookupService(traits_.service_name, &service_port)) {
    service_port = traits_.fallback_port;
  }
  if (*mail_port == 0) *mail_port = static_cast<int16_t>(service_port);

  if (!host_name.empty()) {
    std::string address;
    if (sockets_.ResolveHost(host_name, &address)) {
      *host_address = address;
    } else {
      ReportLastError();
      // Without its socket the connect below fails as an operation on a non-socket.
      if (traits_.drop_socket_on_lookup_failure) CloseSilently();
    }
  }

  // MailPort holds the port's 16 bits; negative values stand for ports above 32767.
  if (!sockets_.Connect(socket_, *host_address, static_cast<uint16_t>(*mail_port))) {
    ReportLastError();
    CloseSilently();
    return false;
  }

  BeginCommand();
  ReceivePacket(*greeting, greeting_timeout_ms);
  return true;
}

bool Connection::SendPacket(const std::string& text, int32_t timeout_ms) {
  // A time-out of 0 or below (other than the -1 the callers resolve) means none.
  sockets_.SetSendTimeout(socket_, timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : 0);
  size_t sent = 0;
  do {
    const int64_t n = sockets_.Send(socket_, text.data() + sent, text.size() - sent);
    if (n < 0) {
      events_.OnWsaError(WsaEventCode(sockets_.LastError()));
      return false;
    }
    if (n == 0 && sent < text.size()) return false;  // no progress; never spin
    sent += static_cast<size_t>(n);
  } while (sent < text.size());
  return true;
}

int32_t Connection::ReceivePacket(std::string& reply, int32_t timeout_ms) {
  const int64_t deadline = static_cast<int64_t>(sockets_.NowMs()) + timeout_ms;
  reply.clear();
  sockets_.SetRecvTimeout(socket_, static_cast<uint32_t>(kQuietPeriodMs));

  std::unique_ptr<char[]> call_buffer;
  char* buffer = buffer_.get();
  if (buffer == nullptr) {
    call_buffer.reset(new char[kReceiveBufferSize]);
    buffer = call_buffer.get();
  }

  for (;;) {
    const int64_t started = static_cast<int64_t>(sockets_.NowMs());
    const int64_t n = sockets_.Recv(socket_, buffer, kReadSize);
    if (n > 0) {
      buffer[n] = '\0';
      // Copied out before any event: a handler may re-enter and reuse the buffer.
      const std::string raw(buffer, static_cast<size_t>(n));
      const std::string text(raw.c_str());

      received_tail_ += raw;
      if (received_tail_.size() > kTailSize) {
        received_tail_.erase(0, received_tail_.size() - kTailSize);
      }
      if (traits_.keep_last_packet) last_packet_ = text;
      events_.OnPacketReceived(text);
      if (capture_ != nullptr) {
        try {
          capture_->Write(raw.data(), raw.size());
        } catch (const FileException&) {
          // A failed capture write loses that chunk only; reception goes on.
        }
      }
      if (cap_latched_ || reply.size() + raw.size() >= kReplyCap) {
        cap_latched_ = true;
        truncated_ = true;
      } else {
        reply += text;
      }
    }

    const int64_t now = static_cast<int64_t>(sockets_.NowMs());
    if (now < deadline && reply.empty()) {
      if (n <= 0 && now - started < kRetryPauseMs) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<int64_t>(kRetryPauseMs, deadline - now)));
      }
      continue;
    }
    if (n > 0) continue;
    break;
  }
  return static_cast<int32_t>(reply.size());
}

bool Connection::CloseSilently() {
  if (socket_ == kNoSocket) return false;
  const SocketHandle socket = socket_;
  socket_ = kNoSocket;
  sockets_.Close(socket);
  return true;
}

void Connection::CleanupConnection() {
  if (CloseSilently()) events_.OnSocketClosed();
}

void Connection::BeginCommand() {
  truncated_ = false;
  cap_latched_ = false;
  received_tail_.clear();
}

}  // namespace qvmail
