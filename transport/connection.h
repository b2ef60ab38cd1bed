// One TCP connection to a mail server, with the connect steps, the send and receive
// primitives and the close, shared by both controls. The per-control differences are the
// ConnectionTraits; everything a control must announce goes through ConnectionEvents.
#ifndef QVMAIL_TRANSPORT_CONNECTION_H_
#define QVMAIL_TRANSPORT_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "framework/capture_file.h"
#include "transport/reply_end.h"
#include "transport/socket.h"
#include "transport/tls.h"

namespace qvmail {

constexpr size_t kReceiveBufferSize = 16384;  // a read takes at most one byte less
constexpr int32_t kQuietPeriodMs = 500;       // a reply is complete after this long without data
constexpr size_t kReplyCap = 1000000;         // a kept reply stays shorter than this by default
constexpr int32_t kDefaultSendTimeoutMs = 500;
constexpr int32_t kDefaultGreetingTimeoutMs = 30000;

// The value of a time-out property: -1 stands for the command's own default.
inline int32_t ResolveTimeout(int32_t property_ms, int32_t default_ms) {
  return property_ms == -1 ? default_ms : property_ms;
}

// A property value as it goes into a command line: up to, not including, its first carriage
// return or line feed, so that a command is always one line.
std::string CommandValue(const std::string& value);

struct ConnectionTraits {
  const char* service_name;            // "pop3" or "smtp"
  uint16_t fallback_port;              // when the services database has no entry
  bool report_startup_failure;         // fire WSAError when the socket library did not start
  bool drop_socket_on_lookup_failure;  // a failed host look-up forgets the socket
  bool keep_last_packet;               // maintain last_packet()
  bool buffer_per_call;                // allocate the receive buffer per ReceivePacket call
};

extern const ConnectionTraits kPopConnectionTraits;
extern const ConnectionTraits kSmtpConnectionTraits;

// Receives every chunk a connection reads, whole (NUL bytes included), before the chunk's
// PacketReceived. Called synchronously from inside ReceivePacket.
class ChunkTap {
 public:
  virtual ~ChunkTap() = default;
  virtual void OnChunk(const char* data, size_t size) = 0;
};

// Implemented by the control that owns the connection. Called synchronously from inside the
// connection's operations; a handler may call back into the control (even close the
// connection) and the operation in progress stays safe.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  virtual void OnWsaError(int16_t error_number) = 0;  // fire WSAError
  // Fire PacketReceived. `text` lives only for the call.
  virtual void OnPacketReceived(std::string_view text) = 0;
  virtual void OnSocketClosed() = 0;  // fire SocketClosed, then play SocketClosedWAV
};

// Takes the text of a reply's chunks as they arrive, in place of a kept reply.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // `text` is one chunk's text, as a kept reply would get it; it lives only for the call.
  virtual void Take(std::string_view text) = 0;
};

class Connection {
 public:
  // Starts the socket library (its status is kept for the connection's life).
  Connection(const ConnectionTraits& traits, ConnectionEvents& events, SocketLayer& sockets);
  // Releases a socket still held without any event, and ends the socket library.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connect steps up to the greeting. Reads `host_name`; writes *host_address after a
  // successful look-up (the first address found; once connected, the address used) and
  // *mail_port when it is 0 (neither is a property change). The look-up asks for both address
  // families and the connect tries each address in the resolver's order until one connects;
  // only the last failure is reported. A failed connection attempt closes the socket. With
  // `implicit_tls`, the TLS handshake follows the TCP connect (StartTls). Returns true when
  // the connection was made and the greeting collected (into *greeting, possibly empty) with
  // `greeting_timeout_ms`; the greeting starts a new command (BeginCommand) whose reply has
  // `greeting_shape`. Clears security_status() first.
  bool Connect(const std::string& host_name, std::string* host_address, int16_t* mail_port,
               int32_t greeting_timeout_ms, std::string* greeting,
               ReplyShape greeting_shape = ReplyShape::kQuiet,
               const TlsClientOptions* implicit_tls = nullptr);

  // The TLS handshake over the socket held; from then on every send and receive goes through
  // the channel (plaintext for the events, the capture file and the reply). security_status()
  // tells the protocol and cipher, or why it failed; a failure closes the socket without any
  // event but WSAError with the TlsResult's code (1102-1105), and returns false.
  bool StartTls(const TlsClientOptions& options);
  // Fails a requested upgrade before any handshake (the server did not offer it or refused
  // it): the socket closed, `reason` in security_status(), WSAError 1101.
  void RefuseUpgrade(const std::string& reason);
  bool tls_active() const { return tls_ != nullptr; }
  const std::string& security_status() const { return security_status_; }

  bool has_socket() const { return socket_ != kNoSocket; }
  // The low 16 bits of the socket handle held, 0 when none.
  int16_t socket_number() const { return static_cast<int16_t>(socket_ & 0xFFFF); }
  int32_t startup_status() const { return startup_status_; }

  // Sends all of `text` under `timeout_ms`, continuing after short counts until everything is
  // sent or a send fails; a failure fires WSAError with the last error less 10000. Returns
  // true when everything was sent. A `timeout_ms` of 0 or below means no time-out.
  bool SendPacket(std::string_view text, int32_t timeout_ms);
  // While on, small sends are joined into full segments by the platform and a later send may
  // wait for the peer's acknowledgement; turning it off sends what is held at once. Off after
  // connecting. Only a matter of timing: every SendPacket still sends all of its text.
  void SetSendCoalescing(bool on);
  // After the last command of a session: tells the peer that nothing more comes, so that a
  // server which waits for the client to close first (before it lets its last reply go) need
  // not wait. Plain connections only: a TLS channel would still owe its closing alert.
  void EndSending();

  // Collects one reply into `reply` (emptied first): waits up to `timeout_ms` for the first
  // data, then reads until a read brings nothing (at most kQuietPeriodMs of quiet), or until
  // the reply expected by ExpectReply is complete, whichever comes first; once it is complete,
  // later calls read nothing and return 0 until the next ExpectReply or BeginCommand. A chunk's
  // text is its bytes without their NUL bytes. Every chunk is read straight into the reply,
  // fires PacketReceived with its text, is written whole (NUL bytes included) to the capture
  // file if one is set, and its text stays in the reply unless the kept reply would reach
  // kReplyCap; once a chunk has been left out, every later chunk of the command is left out
  // too and truncated() stays set. Bytes after the reply's end in the same chunk stay with the
  // chunk. Returns the reply's length.
  int32_t ReceivePacket(std::string& reply, int32_t timeout_ms);
  // The same reception, but each chunk's text goes to `sink` as it arrives and nothing is
  // kept, so no cap applies (truncated() stays as it was). Returns the count of text bytes
  // handed to the sink.
  int32_t ReceivePacket(ReplySink& sink, int32_t timeout_ms);

  // One read of at most `size` bytes into `buffer`, waiting up to `timeout_ms` (at least 1 ms)
  // for data. Fires no event and touches no reply state; the caller announces what it read.
  // Returns the count read, 0 when the peer closed the connection or nothing came in time, -1
  // on a socket error or without a socket.
  int64_t ReceiveRaw(char* buffer, size_t size, int32_t timeout_ms);

  // The size a kept reply stays below (kReplyCap unless set); 0 means no limit.
  size_t reply_cap() const { return reply_cap_; }
  void set_reply_cap(size_t cap) { reply_cap_ = cap; }

  // The text kept of the last reply collected since BeginCommand (every ReceivePacket call of
  // the command, joined, up to the cap); the last command's reply once the next one begins
  // collecting. Commands that collect their reply some other way set it themselves.
  const std::string& last_reply() const;
  void set_last_reply(std::string text);
  // Makes `text` the last reply, taking its storage; `text` gets the storage of the one
  // before (its contents unspecified). No copy.
  void swap_last_reply(std::string& text);
  // Makes the last reply `prefix`, then `*middle`, then `suffix`, where `*middle` is text the
  // caller keeps anyway (a retrieved message): it is joined when first asked for. Until the
  // last reply is set again, the caller calls DetachLastReply before it changes `*middle`.
  void set_last_reply_around(std::string_view prefix, const std::string* middle,
                             std::string_view suffix);
  // Joins a last reply set by set_last_reply_around, so that it no longer needs `*middle`.
  void DetachLastReply() const;
  // The text of one more part of this command's reply, which the last reply keeps: the
  // command's first part replaces the last command's reply, later ones are appended.
  void KeepReplyText(std::string_view text);
  // Off: the ReceivePacket calls of this command leave the last reply alone, as the command
  // sets it itself (KeepReplyText, swap_last_reply, ...). BeginCommand turns it on again.
  void set_keeps_reply_text(bool on) { keeps_reply_text_ = on; }

  // Called before a command's text is sent, after its ExpectReply. While the expected reply
  // has a protocol end (a shape other than kQuiet), keeps the exchange in step: first the rest
  // of the reply still owed is read (one whose collection ended, by the quiet period or the
  // deadline, before the protocol's end), waiting up to `timeout_ms` for it to complete; then
  // whatever the server sent unasked and is already there is read without waiting. Those
  // chunks fire PacketReceived but belong to no reply: they stay out of every reply, the
  // capture file and received_tail(). A closed or failed connection ends the wait. With kQuiet
  // expected nothing is read and nothing stays owed (the quiet rule lets late text run into
  // the next reply).
  void CatchUp(int32_t timeout_ms);
  // True while a reply that ended before its protocol end is owed (from BeginCommand until
  // CatchUp).
  bool reply_owed() const { return owed_; }

  // The shape of the reply that the next ReceivePacket calls collect, until the next
  // ExpectReply or BeginCommand (which expects kQuiet: only silence ends the reply).
  void ExpectReply(ReplyShape shape);
  // True once the bytes received since ExpectReply complete the expected reply.
  bool reply_complete() const { return reply_end_.complete(); }

  // Closes a held socket without any event. Returns whether one was held.
  bool CloseSilently();
  // Closes a held socket and announces it (OnSocketClosed); does nothing without one.
  void CleanupConnection();

  // Starts a new command: clears truncated(), the cap latch and the received tail, and expects
  // a reply that only silence ends. A shaped reply of the previous command that is not
  // complete becomes owed (see CatchUp).
  void BeginCommand();

  bool truncated() const { return truncated_; }
  void set_truncated(bool truncated) { truncated_ = truncated; }
  // True once a chunk of the current command was left out because of the cap.
  bool cap_latched() const { return cap_latched_; }
  void latch_cap() { cap_latched_ = true; }
  // The text of the most recent chunk when the last ReceivePacket call returned. Only kept
  // with keep_last_packet.
  const std::string& last_packet() const { return last_packet_; }
  // The last (up to) five bytes of text received since BeginCommand, across chunks and calls.
  const std::string& received_tail() const { return received_tail_; }

  // While set, every chunk received is written to `file` (write errors are discarded). With
  // `joined`, the chunks are gathered and written a few hundred kilobytes at a time, and what
  // is gathered is written when the capture is set again (to another file or none): for a
  // caller that runs no code of anyone else's while the file is being written, so that no one
  // looks at it before it is whole.
  void set_capture(CaptureFile* file, bool joined = false);
  // While set, every chunk received is handed to `tap` as well.
  void set_tap(ChunkTap* tap) { tap_ = tap; }

 private:
  // A chunk for the capture file: written, or gathered when the capture is joined.
  void Capture(const char* data, size_t size);
  void FlushCapture();
  void WriteCapture(const char* data, size_t size);  // write errors discarded
  void ReportLastError();
  // One send or receive call, through the TLS channel when one is active.
  int64_t SendSome(const char* data, size_t size);
  int64_t RecvSome(char* buffer, size_t size);
  // A receive that does not wait (SocketLayer::RecvReady), through the channel when active.
  int64_t RecvReadySome(char* buffer, size_t size);
  // Both forms of ReceivePacket: into `reply`, or to `sink` when it is not null.
  int32_t Receive(std::string& reply, ReplySink* sink, int32_t timeout_ms);
  // Sets the socket's receive time-out to the quiet period, unless it is set already.
  void UseQuietPeriod();
  // Keeps the last kTailSize bytes received in received_tail_.
  void KeepTail(const char* data, size_t size);

  const ConnectionTraits& traits_;
  ConnectionEvents& events_;
  SocketLayer& sockets_;
  int32_t startup_status_;
  SocketHandle socket_ = kNoSocket;
  AddressFamily socket_family_ = AddressFamily::kIPv4;
  std::unique_ptr<TlsChannel> tls_;  // active over socket_ after a handshake
  std::string security_status_;
  // For the chunks that the cap leaves out; kept for the connection's life unless
  // buffer_per_call. A call made from inside an event of another brings a buffer of its own.
  std::unique_ptr<char[]> buffer_;
  // The time-outs last written to the socket held; kNoTimeoutSet for a new one.
  static constexpr uint32_t kNoTimeoutSet = 0xFFFFFFFF;
  uint32_t send_timeout_set_ = kNoTimeoutSet;
  uint32_t recv_timeout_set_ = kNoTimeoutSet;
  bool receiving_ = false;  // a ReceivePacket call is under way
  uint64_t chunks_received_ = 0;
  ReplyEndScanner reply_end_;
  ReplyEndScanner owed_reply_;  // where the owed reply stands, while owed_
  bool owed_ = false;
  bool catching_up_ = false;  // a CatchUp call is under way (it may be using buffer_)
  std::string last_packet_;
  std::string received_tail_;
  bool truncated_ = false;
  bool cap_latched_ = false;
  CaptureFile* capture_ = nullptr;
  bool capture_joined_ = false;
  std::string capture_pending_;  // chunks gathered for the capture file, not yet written
  ChunkTap* tap_ = nullptr;
  size_t reply_cap_ = kReplyCap;
  // The last reply; while last_reply_middle_ is set, it is last_reply_prefix_, then
  // *last_reply_middle_, then last_reply_suffix_, joined into last_reply_ when asked for.
  mutable std::string last_reply_;
  mutable const std::string* last_reply_middle_ = nullptr;
  std::string last_reply_prefix_, last_reply_suffix_;
  bool last_reply_started_ = false;  // a ReceivePacket call of this command kept its text
  bool keeps_reply_text_ = true;
};

}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_CONNECTION_H_
