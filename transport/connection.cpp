#include "transport/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/wsa_errors.h"

namespace qvmail {
namespace {

constexpr size_t kReadSize = kReceiveBufferSize - 1;  // room for the terminating NUL
constexpr size_t kTailSize = 5;
// A read that fails at once (no socket, closed connection) is retried until the deadline;
// this pause keeps that retrying from spinning.
constexpr int64_t kRetryPauseMs = 10;

// Removes the NUL bytes of a chunk in place; returns the size of what is left, the chunk's text.
size_t DropNuls(char* data, size_t size) {
  char* out = static_cast<char*>(std::memchr(data, '\0', size));
  if (out == nullptr) return size;
  for (const char* in = out + 1; in < data + size; ++in) {
    if (*in != '\0') *out++ = *in;
  }
  return static_cast<size_t>(out - data);
}

// Puts a flag back when the scope that changed it ends.
struct RestoreFlag {
  bool& flag;
  bool value;
  ~RestoreFlag() { flag = value; }
};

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
                         int16_t* mail_port, int32_t greeting_timeout_ms, std::string* greeting,
                         ReplyShape greeting_shape, const TlsClientOptions* implicit_tls) {
  security_status_.clear();
  if (startup_status_ != 0) {
    if (traits_.report_startup_failure) ReportLastError();
    return false;
  }
  CloseSilently();

  // A host name's addresses decide the family later; an address given alone decides it now.
  socket_family_ = host_name.empty() ? FamilyOfAddress(*host_address) : AddressFamily::kIPv4;
  socket_ = sockets_.Open(socket_family_);
  if (socket_ == kNoSocket) {
    ReportLastError();
    return false;
  }

  // The services database only matters for a MailPort of 0; its look-up has no other effect.
  if (*mail_port == 0) {
    uint16_t service_port = 0;
    if (!sockets_.LookupService(traits_.service_name, &service_port)) {
      service_port = traits_.fallback_port;
    }
    *mail_port = static_cast<int16_t>(service_port);
  }

  std::vector<std::string> addresses;
  bool may_reopen = true;
  if (!host_name.empty()) {
    if (sockets_.ResolveHost(host_name, &addresses)) {
      *host_address = addresses.front();
    } else {
      addresses.clear();
      ReportLastError();
      // Without its socket the connect below fails as an operation on a non-socket.
      if (traits_.drop_socket_on_lookup_failure) {
        CloseSilently();
        may_reopen = false;
      }
    }
  }
  if (addresses.empty()) addresses.push_back(*host_address);

  // MailPort holds the port's 16 bits; negative values stand for ports above 32767.
  const uint16_t port = static_cast<uint16_t>(*mail_port);
  bool connected = false;
  for (size_t i = 0; i < addresses.size() && !connected; ++i) {
    const AddressFamily family = FamilyOfAddress(addresses[i]);
    if (may_reopen && (socket_ == kNoSocket || family != socket_family_)) {
      CloseSilently();
      socket_family_ = family;
      socket_ = sockets_.Open(family);
      if (socket_ == kNoSocket) {
        ReportLastError();
        return false;
      }
    }
    connected = sockets_.Connect(socket_, addresses[i], port);
    if (connected) {
      *host_address = addresses[i];
    } else if (i + 1 < addresses.size()) {
      CloseSilently();  // a socket whose connect failed is not used again
    }
  }
  if (!connected) {
    ReportLastError();
    CloseSilently();
    return false;
  }

  // Every command is one send followed by the wait for its answer: nothing to gain from
  // holding a send back, and much to lose when the peer delays its acknowledgements.
  sockets_.SetNoDelay(socket_, true);
  if (implicit_tls != nullptr && !StartTls(*implicit_tls)) return false;
  BeginCommand();
  ExpectReply(greeting_shape);
  ReceivePacket(*greeting, greeting_timeout_ms);
  return true;
}

bool Connection::StartTls(const TlsClientOptions& options) {
  std::unique_ptr<TlsChannel> channel = CreateTlsChannel();
  std::string status;
  sockets_.OnTlsBegin(socket_);
  const TlsResult result = channel->Handshake(sockets_, socket_, options, &status);
  recv_timeout_set_ = kNoTimeoutSet;  // the handshake set time-outs of its own
  security_status_ = status;
  sockets_.OnTlsHandshake(socket_, result == TlsResult::kOk, status);
  if (result != TlsResult::kOk) {
    // Never a plaintext session after a requested upgrade failed.
    CloseSilently();
    events_.OnWsaError(static_cast<int16_t>(result));
    return false;
  }
  tls_ = std::move(channel);
  return true;
}

void Connection::RefuseUpgrade(const std::string& reason) {
  security_status_ = reason;
  CloseSilently();
  events_.OnWsaError(kTlsUpgradeRefused);
}

int64_t Connection::SendSome(const char* data, size_t size) {
  if (tls_ == nullptr) return sockets_.Send(socket_, data, size);
  const int64_t n = tls_->Send(data, size);
  if (n > 0) sockets_.OnTlsText(socket_, true, data, static_cast<size_t>(n));
  return n;
}

int64_t Connection::RecvSome(char* buffer, size_t size) {
  if (tls_ == nullptr) return sockets_.Recv(socket_, buffer, size);
  const int64_t n = tls_->Recv(buffer, size);
  if (n > 0) sockets_.OnTlsText(socket_, false, buffer, static_cast<size_t>(n));
  return n;
}

int64_t Connection::RecvReadySome(char* buffer, size_t size) {
  if (tls_ == nullptr) return sockets_.RecvReady(socket_, buffer, size);
  // Over TLS what the channel has decrypted already; records still on their way are not
  // looked at (a record cannot be taken in part without waiting for the rest of it).
  return tls_->Pending() > 0 ? RecvSome(buffer, size) : -1;
}

namespace {
// What a joined capture gathers before it writes.
constexpr size_t kCaptureJoin = 256 * 1024;
}  // namespace

void Connection::set_capture(CaptureFile* file, bool joined) {
  FlushCapture();
  capture_ = file;
  capture_joined_ = joined;
}

void Connection::Capture(const char* data, size_t size) {
  if (!capture_joined_) {
    WriteCapture(data, size);
    return;
  }
  if (capture_pending_.capacity() < kCaptureJoin) capture_pending_.reserve(kCaptureJoin);
  capture_pending_.append(data, size);
  if (capture_pending_.size() >= kCaptureJoin - kReceiveBufferSize) FlushCapture();
}

void Connection::FlushCapture() {
  if (capture_ == nullptr || capture_pending_.empty()) return;
  WriteCapture(capture_pending_.data(), capture_pending_.size());
  capture_pending_.clear();
}

void Connection::WriteCapture(const char* data, size_t size) {
  try {
    capture_->Write(data, size);
  } catch (const FileException&) {
    // A failed capture write loses what it held only; reception goes on.
  }
}

void Connection::SetSendCoalescing(bool on) { sockets_.SetSendCoalescing(socket_, on); }

void Connection::EndSending() {
  if (tls_ == nullptr) sockets_.ShutdownSend(socket_);
}

bool Connection::SendPacket(std::string_view text, int32_t timeout_ms) {
  // A time-out of 0 or below (other than the -1 the callers resolve) means none.
  const uint32_t send_ms = timeout_ms > 0 ? static_cast<uint32_t>(timeout_ms) : 0;
  // Set on every call, as far as the socket can tell; the option is only written when it changes.
  if (send_ms != send_timeout_set_ && sockets_.SetSendTimeout(socket_, send_ms)) {
    send_timeout_set_ = send_ms;
  }
  size_t sent = 0;
  do {
    const int64_t n = SendSome(text.data() + sent, text.size() - sent);
    if (n < 0) {
      // A TLS channel may fail without a socket error: its session is gone then.
      const int32_t code = sockets_.LastError();
      events_.OnWsaError(WsaEventCode(code > 10000 || tls_ == nullptr ? code : kWsaEConnAborted));
      return false;
    }
    if (n == 0 && sent < text.size()) return false;  // no progress; never spin
    sent += static_cast<size_t>(n);
  } while (sent < text.size());
  return true;
}

int32_t Connection::ReceivePacket(std::string& reply, int32_t timeout_ms) {
  return Receive(reply, nullptr, timeout_ms);
}

int32_t Connection::ReceivePacket(ReplySink& sink, int32_t timeout_ms) {
  std::string unused;
  return Receive(unused, &sink, timeout_ms);
}

int32_t Connection::Receive(std::string& reply, ReplySink* sink, int32_t timeout_ms) {
  const int64_t deadline = static_cast<int64_t>(sockets_.NowMs()) + timeout_ms;
  reply.clear();
  // A server sends nothing unasked: after a complete reply there is nothing to wait for.
  if (reply_end_.complete()) return 0;
  UseQuietPeriod();

  // A chunk that may be kept is read straight into the reply. Once the cap has left a chunk
  // out, the rest go to a buffer, which a call made from inside another call's event must not
  // share with it.
  const bool nested = receiving_ || catching_up_;
  const RestoreFlag restore{receiving_, receiving_};
  receiving_ = true;
  std::unique_ptr<char[]> call_buffer;
  char* spare = nullptr;
  // Where the most recent chunk's text is, for last_packet() when the call returns.
  enum class Last { kNone, kInReply, kInSpare, kCopied } last = Last::kNone;
  size_t last_begin = 0;
  size_t last_size = 0;
  uint64_t last_number = 0;  // chunks_received_ after it: a nested call's chunk comes later
  size_t sunk = 0;           // text bytes handed to the sink
  std::string sunk_kept;     // the text handed to the sink that last_reply() keeps

  for (;;) {
    const size_t kept = reply.size();
    const bool into_reply = sink == nullptr && !cap_latched_;
    char* target;
    if (into_reply) {
      reply.resize(kept + kReadSize);
      target = &reply[kept];
    } else {
      if (spare == nullptr) {
        if (buffer_ != nullptr && !nested) {
          spare = buffer_.get();
        } else {
          call_buffer.reset(new char[kReceiveBufferSize]);
          spare = call_buffer.get();
        }
      }
      target = spare;
    }

    const int64_t started = static_cast<int64_t>(sockets_.NowMs());
    const int64_t n = RecvSome(target, kReadSize);
    if (n <= 0 && into_reply) reply.resize(kept);
    bool complete = false;
    if (n > 0) {
      const size_t count = static_cast<size_t>(n);
      // The capture file keeps every byte; the text goes on without the NUL bytes.
      std::string raw;
      size_t text_size = count;
      if (std::memchr(target, '\0', count) != nullptr) {
        raw.assign(target, count);
        text_size = DropNuls(target, count);
      }
      KeepTail(target, text_size);
      last_number = ++chunks_received_;
      complete = reply_end_.Feed(target, text_size);
      if (tap_ != nullptr) {
        if (raw.empty()) {
          tap_->OnChunk(target, count);
        } else {
          tap_->OnChunk(raw.data(), raw.size());
        }
      }
      events_.OnPacketReceived(std::string_view(target, text_size));
      if (capture_ != nullptr) {
        if (raw.empty()) {
          Capture(target, count);
        } else {
          Capture(raw.data(), raw.size());
        }
      }
      if (sink != nullptr) {
        sink->Take(std::string_view(target, text_size));
        sunk += text_size;
        last = Last::kInSpare;
        last_size = text_size;
        // The text a sink takes is kept for last_reply() too, up to the cap.
        if (!nested && (reply_cap_ == 0 || sunk_kept.size() + text_size < reply_cap_)) {
          sunk_kept.append(target, text_size);
        }
      } else if (cap_latched_ || (reply_cap_ != 0 && kept + count >= reply_cap_)) {
        cap_latched_ = true;
        truncated_ = true;
        if (into_reply) {
          // The chunk's bytes stop belonging to the reply here: keep its text if it is needed.
          if (traits_.keep_last_packet) last_packet_.assign(target, text_size);
          reply.resize(kept);
          last = Last::kCopied;
        } else {
          last = Last::kInSpare;
          last_size = text_size;
        }
      } else {
        reply.resize(kept + text_size);
        last = Last::kInReply;
        last_begin = kept;
        last_size = text_size;
      }
    }
    if (complete) break;  // no read after the reply's end

    const int64_t now = static_cast<int64_t>(sockets_.NowMs());
    if (now < deadline && (sink != nullptr ? sunk == 0 : reply.empty())) {
      if (n <= 0 && now - started < kRetryPauseMs) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<int64_t>(kRetryPauseMs, deadline - now)));
      }
      continue;
    }
    if (n > 0) continue;
    break;
  }

  if (traits_.keep_last_packet && last_number == chunks_received_) {
    if (last == Last::kInReply) last_packet_.assign(reply, last_begin, last_size);
    if (last == Last::kInSpare) last_packet_.assign(spare, last_size);
  }
  if (!nested && keeps_reply_text_) KeepReplyText(sink != nullptr ? sunk_kept : reply);
  return static_cast<int32_t>(sink != nullptr ? sunk : reply.size());
}

const std::string& Connection::last_reply() const {
  DetachLastReply();
  return last_reply_;
}

void Connection::DetachLastReply() const {
  if (last_reply_middle_ == nullptr) return;
  last_reply_.reserve(last_reply_prefix_.size() + last_reply_middle_->size() +
                      last_reply_suffix_.size());
  last_reply_.assign(last_reply_prefix_).append(*last_reply_middle_).append(last_reply_suffix_);
  last_reply_middle_ = nullptr;
}

void Connection::set_last_reply(std::string text) {
  last_reply_middle_ = nullptr;
  last_reply_ = std::move(text);
}

void Connection::swap_last_reply(std::string& text) {
  last_reply_middle_ = nullptr;
  last_reply_.swap(text);
}

void Connection::set_last_reply_around(std::string_view prefix, const std::string* middle,
                                       std::string_view suffix) {
  last_reply_prefix_.assign(prefix);
  last_reply_suffix_.assign(suffix);
  last_reply_middle_ = middle;
  // The joined text of a reply before is not kept: its storage would hold another copy.
  std::string().swap(last_reply_);
}

void Connection::KeepReplyText(std::string_view text) {
  if (!last_reply_started_) {
    last_reply_middle_ = nullptr;
    last_reply_.assign(text);
    last_reply_started_ = true;
  } else {
    DetachLastReply();
    last_reply_.append(text);
  }
}

int64_t Connection::ReceiveRaw(char* buffer, size_t size, int32_t timeout_ms) {
  if (socket_ == kNoSocket) return -1;
  const uint32_t wait_ms = static_cast<uint32_t>(std::max<int32_t>(timeout_ms, 1));
  if (wait_ms != recv_timeout_set_ && sockets_.SetRecvTimeout(socket_, wait_ms)) {
    recv_timeout_set_ = wait_ms;
  }
  const int64_t n = sockets_.Recv(socket_, buffer, size);
  if (n > 0) KeepTail(buffer, static_cast<size_t>(n));
  return n < 0 ? -1 : n;
}

void Connection::CatchUp(int32_t timeout_ms) {
  const bool owed = owed_;
  owed_ = false;
  if (reply_end_.shape() == ReplyShape::kQuiet || socket_ == kNoSocket) return;
  const int64_t deadline = static_cast<int64_t>(sockets_.NowMs()) + timeout_ms;
  // A handler may start another command: this call keeps its own copy of the owed reply and,
  // when the connection's buffer may be in use, a buffer of its own.
  ReplyEndScanner rest = owed_reply_;
  std::unique_ptr<char[]> call_buffer;
  char* buffer = buffer_.get();
  if (buffer == nullptr || receiving_ || catching_up_) {
    call_buffer.reset(new char[kReceiveBufferSize]);
    buffer = call_buffer.get();
  }
  const RestoreFlag restore{catching_up_, catching_up_};
  catching_up_ = true;
  const auto announce = [&](int64_t n) {
    const size_t text_size = DropNuls(buffer, static_cast<size_t>(n));
    rest.Feed(buffer, text_size);
    events_.OnPacketReceived(std::string_view(buffer, text_size));
  };

  if (owed) {
    UseQuietPeriod();
    while (!rest.complete()) {
      const int64_t n = RecvSome(buffer, kReadSize);
      if (n > 0) {
        announce(n);
      } else if (n == 0 || sockets_.LastError() != kWsaETimedOut) {
        break;  // closed or failed: the rest will not come
      }
      if (static_cast<int64_t>(sockets_.NowMs()) >= deadline) break;
    }
  }
  // A server sends nothing unasked; whatever it did send is not the next command's reply.
  for (;;) {
    const int64_t n = RecvReadySome(buffer, kReadSize);
    if (n <= 0) break;
    announce(n);
    if (static_cast<int64_t>(sockets_.NowMs()) >= deadline) break;
  }
}

void Connection::UseQuietPeriod() {
  const uint32_t quiet_ms = static_cast<uint32_t>(kQuietPeriodMs);
  if (quiet_ms != recv_timeout_set_ && sockets_.SetRecvTimeout(socket_, quiet_ms)) {
    recv_timeout_set_ = quiet_ms;
  }
}

void Connection::KeepTail(const char* data, size_t size) {
  if (size >= kTailSize) {
    received_tail_.assign(data + size - kTailSize, kTailSize);
    return;
  }
  received_tail_.append(data, size);
  if (received_tail_.size() > kTailSize) {
    received_tail_.erase(0, received_tail_.size() - kTailSize);
  }
}

void Connection::ExpectReply(ReplyShape shape) { reply_end_.Reset(shape); }

bool Connection::CloseSilently() {
  if (socket_ == kNoSocket) return false;
  const SocketHandle socket = socket_;
  socket_ = kNoSocket;
  send_timeout_set_ = recv_timeout_set_ = kNoTimeoutSet;
  if (tls_ != nullptr) {
    tls_->Shutdown();
    tls_.reset();
  }
  // Nothing of this connection's replies is owed on the next one.
  reply_end_.Reset(ReplyShape::kQuiet);
  owed_ = false;
  sockets_.Close(socket);
  return true;
}

void Connection::CleanupConnection() {
  if (CloseSilently()) events_.OnSocketClosed();
}

void Connection::BeginCommand() {
  last_reply_started_ = false;
  keeps_reply_text_ = true;
  if (reply_end_.shape() != ReplyShape::kQuiet && !reply_end_.complete()) {
    owed_reply_ = reply_end_;
    owed_ = true;
  }
  truncated_ = false;
  cap_latched_ = false;
  received_tail_.clear();
  reply_end_.Reset(ReplyShape::kQuiet);
}

}  // namespace qvmail
