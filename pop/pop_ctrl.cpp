#include "pop/pop_ctrl.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "framework/object.h"
#include "framework/new_file.h"
#include "framework/prop_exchange.h"
#include "framework/value.h"
#include "mime/entity.h"
#include "mime/file_name.h"
#include "mime/header.h"
#include "pop/pop_text.h"
#include "transport/sasl.h"

namespace qvmail {
namespace {

constexpr int16_t kBadGreetingStatus = 220;

bool IsBlankText(const std::string& text) {
  return CommandValue(text).find_first_not_of(" \t") == std::string::npos;
}

}  // namespace

CQVPOPCtrl::CQVPOPCtrl(SocketLayer& sockets, SoundPlayer* player)
    : MailControl(kPopConnectionTraits, *this, sockets, kDispSecurity),
      player_(player != nullptr ? player : &PlatformSoundPlayer()) {
  connection_.set_reply_cap(ReplyCap());
}

CQVPOPCtrl::~CQVPOPCtrl() {
  // The connection outlives the capture file (members die in reverse order): unhook it first.
  connection_.set_capture(nullptr);
}

void CQVPOPCtrl::set_sound_player(SoundPlayer* player) {
  player_ = player != nullptr ? player : &PlatformSoundPlayer();
}

// --- Properties ---------------------------------------------------------------------------

void CQVPOPCtrl::SetListBoxName(ObjectRef object) {
  list_box_name_ = std::move(object);
  BoundPropertyChanged(kDispListBoxName);
  SetModifiedFlag();
}

void CQVPOPCtrl::SetHostName(const std::string& v) { StoreProperty(host_name_, v, kDispHostName); }
void CQVPOPCtrl::SetHostAddress(const std::string& v) {
  StoreProperty(host_address_, v, kDispHostAddress);
}
void CQVPOPCtrl::SetUserName(const std::string& v) { StoreProperty(user_name_, v, kDispUserName); }
void CQVPOPCtrl::SetPassword(const std::string& v) { StoreProperty(password_, v, kDispPassword); }
void CQVPOPCtrl::SetMailPort(int16_t v) { StoreProperty(mail_port_, v, kDispMailPort); }
void CQVPOPCtrl::SetMessageNumber(const std::string& v) {
  StoreProperty(message_number_, v, kDispMessageNumber);
}
void CQVPOPCtrl::SetWSAErrorWAV(const std::string& v) {
  StoreProperty(wsa_error_wav_, v, kDispWSAErrorWAV);
}
void CQVPOPCtrl::SetSocketClosedWAV(const std::string& v) {
  StoreProperty(socket_closed_wav_, v, kDispSocketClosedWAV);
}
void CQVPOPCtrl::SetPacketReceivedWAV(const std::string& v) {
  StoreProperty(packet_received_wav_, v, kDispPacketReceivedWAV);
}
void CQVPOPCtrl::SetPacketSentWAV(const std::string& v) {
  StoreProperty(packet_sent_wav_, v, kDispPacketSentWAV);
}
void CQVPOPCtrl::SetMessageReceivedWAV(const std::string& v) {
  StoreProperty(message_received_wav_, v, kDispMessageReceivedWAV);
}
void CQVPOPCtrl::SetSTATReceivedWAV(const std::string& v) {
  StoreProperty(stat_received_wav_, v, kDispSTATReceivedWAV);
}
void CQVPOPCtrl::SetPOPServerConnectionWAV(const std::string& v) {
  StoreProperty(pop_server_connection_wav_, v, kDispPOPServerConnectionWAV);
}
void CQVPOPCtrl::SetPOPServerConnectionClosedWAV(const std::string& v) {
  StoreProperty(pop_server_connection_closed_wav_, v, kDispPOPServerConnectionClosedWAV);
}
void CQVPOPCtrl::SetRecvTimeout(int32_t v) { StoreProperty(recv_timeout_, v, kDispRecvTimeout); }
void CQVPOPCtrl::SetSendTimeout(int32_t v) { StoreProperty(send_timeout_, v, kDispSendTimeout); }
void CQVPOPCtrl::SetLocalFileName(const std::string& v) {
  StoreProperty(local_file_name_, v, kDispLocalFileName);
}
void CQVPOPCtrl::SetFastReply(bool v) { StoreProperty(fast_reply_, v, kDispFastReply); }
HResult CQVPOPCtrl::SetMessageSizeLimit(int32_t v) {
  if (v < 0) return kCtlEInvalidPropertyValue;
  StoreProperty(message_size_limit_, v, kDispMessageSizeLimit);
  connection_.set_reply_cap(ReplyCap());
  return kSOk;
}
void CQVPOPCtrl::SetTopLines(int16_t v) { StoreProperty(top_lines_, v, kDispTopLines); }
void CQVPOPCtrl::SetAttachmentFolder(const std::string& v) {
  StoreProperty(attachment_folder_, v, kDispAttachmentFolder);
}

// --- Persistence and reset ------------------------------------------------------------------

void CQVPOPCtrl::DoPropExchange(PropExchange& px) {
  px.ExchangeVersion(&loaded_version_, kPersistVersion10);
  ExchangeBase(px);
  PX_String(px, "POPServerConnectionWAV", pop_server_connection_wav_);
  PX_String(px, "POPServerConnectionClosedWAV", pop_server_connection_closed_wav_);
  PX_String(px, "MessageReceivedWAV", message_received_wav_);
  PX_String(px, "STATReceivedWAV", stat_received_wav_);
  PX_String(px, "PacketReceivedWAV", packet_received_wav_);
  PX_String(px, "PacketSentWAV", packet_sent_wav_);
  PX_String(px, "SocketClosedWAV", socket_closed_wav_);
  PX_String(px, "WSAErrorWAV", wsa_error_wav_);
  PX_String(px, "LocalFileName", local_file_name_);
  PX_Long(px, "RecvTimeout", recv_timeout_, -1);
  PX_Long(px, "SendTimeout", send_timeout_, -1);
  PX_Short(px, "MailPort", mail_port_, 110);
  PX_String(px, "HostAddress", host_address_);
  PX_String(px, "HostName", host_name_);
  PX_String(px, "MessageNumber", message_number_);
  PX_String(px, "Password", password_);
  PX_String(px, "UserName", user_name_);
  // Saving must not disturb the reference held; only a load or a reset replaces it.
  ObjectRef list_box = list_box_name_;
  PX_IUnknown(px, "ListBoxName", list_box, nullptr);
  if (px.IsLoading()) list_box_name_ = std::move(list_box);
  // Last, so that a form stored without it loads the classic behaviour.
  PX_Bool(px, "FastReply", fast_reply_, false);
  ExchangeShared(px);
  // After the shared members, in the order of their DISPIDs.
  PX_Long(px, "MessageSizeLimit", message_size_limit_, kDefaultMessageSizeLimit);
  if (message_size_limit_ < 0) message_size_limit_ = kDefaultMessageSizeLimit;  // a bad form
  connection_.set_reply_cap(ReplyCap());
  PX_Short(px, "TopLines", top_lines_, 0);
  PX_String(px, "AttachmentFolder", attachment_folder_, std::string());
}

void CQVPOPCtrl::OnResetState() {
  ControlBase::OnResetState();
  list_box_name_ = nullptr;
}

// --- Connection events --------------------------------------------------------------------

void CQVPOPCtrl::OnWsaError(int16_t error_number) {
  FireEvent(kEventWSAError, {Value::Short(error_number)});
}

void CQVPOPCtrl::OnPacketReceived(std::string_view text) {
  ++chunks_received_;
  if (HasEventSinks()) FireEvent(kEventPacketReceived, {Value::String(std::string(text))});
}

void CQVPOPCtrl::OnChunk(const char* data, size_t size) {
  reader_.Feed(std::string_view(data, size));
}

void CQVPOPCtrl::OnSocketClosed() {
  FireEvent(kEventSocketClosed);
  PlayEventSound(kSoundSocketClosed);
}

int32_t CQVPOPCtrl::PlayEventSound(int32_t number) {
  // Entry i is the property of sound number i + 1.
  const std::string* const table[] = {
      &message_received_wav_, &stat_received_wav_, &pop_server_connection_wav_,
      &wsa_error_wav_,        &socket_closed_wav_, &pop_server_connection_closed_wav_,
      &packet_received_wav_,  &packet_sent_wav_,
  };
  return ::qvmail::PlayEventSound(*player_, table, sizeof table / sizeof table[0], number);
}

// --- Methods ------------------------------------------------------------------------------

int16_t CQVPOPCtrl::ConnectToPOPServer() {
  try {
    connection_.BeginCommand();
    capabilities_.clear();
    std::string greeting;
    const int32_t greeting_ms = ResolveTimeout(recv_timeout_, kDefaultGreetingTimeoutMs);
    const TlsClientOptions tls = TlsOptions(host_name_, host_address_, greeting_ms);
    if (connection_.Connect(host_name_, &host_address_, &mail_port_, greeting_ms, &greeting,
                            Shape(ReplyShape::kPopLine),
                            GetSecurity() == kSecurityImplicit ? &tls : nullptr)) {
      if (IsPositiveReply(greeting)) {
        greeting_status_ = 0;
      } else {
        greeting_status_ = kBadGreetingStatus;
      }
      if (GetSecurity() == kSecurityUpgrade && !UpgradeWithStls()) return 0;
      if (greeting_status_ == 0) PlayEventSound(kSoundPOPServerConnection);
    }
  } catch (const std::exception&) {
    // Out of memory while collecting the greeting: the socket number still tells the state.
  }
  return connection_.socket_number();
}

bool CQVPOPCtrl::UpgradeWithStls() {
  std::string reply;
  ExchangeLine("STLS\r\n", kPopCAPA, &reply);
  if (!connection_.has_socket()) return false;
  if (!IsPositiveReply(reply)) {
    connection_.RefuseUpgrade(reply.empty() ? "server did not answer STLS"
                                            : "server refused STLS: " + StatusLineText(reply));
    return false;
  }
  // Anything the server sent after its "+OK" line stayed in that reply: never taken as TLS.
  return connection_.StartTls(TlsOptions(host_name_, host_address_,
                                         ResolveTimeout(recv_timeout_, kDefaultGreetingTimeoutMs)));
}

void CQVPOPCtrl::CleanupConnection() { connection_.CleanupConnection(); }

void CQVPOPCtrl::Exchange(const std::string& text, int32_t code, std::string* reply) {
  // LIST and UIDL without a message number list every message, ending with the line ".".
  const bool listing = (code == kPopLIST || code == kPopUIDL) && IsBlankText(message_number_);
  connection_.ExpectReply(Shape(listing ? ReplyShape::kPopMulti : ReplyShape::kPopLine));
  const int32_t recv_ms = ResolveTimeout(recv_timeout_, PopDefaultReceiveTimeout(code));
  connection_.CatchUp(recv_ms);
  connection_.SendPacket(text, ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs));
  FireEvent(kEventPacketSent);
  connection_.ReceivePacket(*reply, recv_ms);
}

void CQVPOPCtrl::ExchangeLine(const std::string& text, int32_t code, std::string* reply) {
  connection_.BeginCommand();
  connection_.ExpectReply(ReplyShape::kPopLine);
  connection_.SendPacket(text, ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs));
  FireEvent(kEventPacketSent);
  connection_.ReceivePacket(*reply, ResolveTimeout(recv_timeout_, PopDefaultReceiveTimeout(code)));
}

int16_t CQVPOPCtrl::CAPA() {
  try {
    return RunCapa();
  } catch (const std::exception&) {
    return POPErrorCode(kPopCAPA);
  }
}

int16_t CQVPOPCtrl::RunCapa() {
  connection_.BeginCommand();
  connection_.ExpectReply(ReplyShape::kPopMulti);
  connection_.SendPacket("CAPA\r\n", ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs));
  FireEvent(kEventPacketSent);
  // Passes until the list is complete, a pass brings nothing or the reply is negative.
  const int32_t pass_ms = ResolveTimeout(recv_timeout_, PopDefaultReceiveTimeout(kPopCAPA));
  std::string reply, pass;
  PopReplyReader reader;
  reader.Reset(true, nullptr);
  for (;;) {
    const uint64_t chunks_before = chunks_received_;
    connection_.ReceivePacket(pass, pass_ms);
    if (reply.size() + pass.size() < kReplyCap) {
      reply += pass;
      reader.Feed(pass);
    }
    if (chunks_received_ == chunks_before || connection_.reply_complete()) break;
    if ((reader.status_complete() && !reader.positive()) || reader.complete()) break;
  }
  if (!reader.positive() || !reader.complete()) return POPErrorCode(kPopCAPA);
  capabilities_ = ParseCapabilities(reply);
  return 0;
}

int16_t CQVPOPCtrl::AUTH() {
  try {
    return RunAuth();
  } catch (const std::exception&) {
    return POPErrorCode(kPopAUTH);
  }
}

int16_t CQVPOPCtrl::RunAuth() {
  const int16_t failed = POPErrorCode(kPopAUTH);
  if (!connection_.has_socket() || !CredentialsAllowed()) return failed;
  std::string mechanism =
      ChooseSaslMechanism(GetAuthMechanism(), OfferedSaslMechanisms(capabilities_, "SASL"));
  if (mechanism.empty() && capabilities_.empty()) {
    RunCapa();
    mechanism =
        ChooseSaslMechanism(GetAuthMechanism(), OfferedSaslMechanisms(capabilities_, "SASL"));
  }
  if (mechanism.empty()) return failed;  // nothing offered that could be used: nothing sent
  std::string reply;
  if (mechanism == "PLAIN") {
    ExchangeLine("AUTH PLAIN " + SaslPlainResponse(user_name_, password_) + "\r\n", kPopAUTH,
                 &reply);
  } else if (mechanism == "LOGIN") {
    ExchangeLine("AUTH LOGIN\r\n", kPopAUTH, &reply);
    if (!IsContinuationReply(reply)) return failed;
    ExchangeLine(Base64Encode(user_name_) + "\r\n", kPopAUTH, &reply);
    if (!IsContinuationReply(reply)) return failed;
    ExchangeLine(Base64Encode(password_) + "\r\n", kPopAUTH, &reply);
  } else {  // XOAUTH2: a refusal comes as a challenge with the details; an empty line ends it
    ExchangeLine("AUTH XOAUTH2 " + SaslXOAuth2Response(user_name_, password_) + "\r\n", kPopAUTH,
                 &reply);
    if (IsContinuationReply(reply)) ExchangeLine("\r\n", kPopAUTH, &reply);
  }
  return IsPositiveReply(reply) ? 0 : failed;
}

int16_t CQVPOPCtrl::POPCommand(int32_t code) {
  switch (code) {
    case kPopSTAT:
      return STAT();
    case kPopRETR:
      return RETR();
    case kPopUIDL:
      return UIDL();
    case kPopTOP:
      return TOP();
    case kPopPASS:
    case kPopUSER:
    case kPopQUIT:
    case kPopRSET:
    case kPopNOOP:
    case kPopDELE:
    case kPopLIST:
      break;
    default:
      return 0;  // no such command: nothing to send
  }
  try {
    return RunCommand(code);
  } catch (const std::exception&) {
    return POPErrorCode(code);
  }
}

int16_t CQVPOPCtrl::RunCommand(int32_t code) {
  connection_.BeginCommand();
  std::string text;
  switch (code) {
    case kPopPASS:
      // Security set after a plaintext connect: the password is not sent in the clear.
      if (!CredentialsAllowed()) return POPErrorCode(kPopPASS);
      text = "PASS " + CommandValue(password_) + "\r\n";
      break;
    case kPopUSER:
      text = "USER " + CommandValue(user_name_) + "\r\n";
      break;
    case kPopQUIT:
      text = "QUIT\r\n";
      break;
    case kPopRSET:
      text = "RSET\r\n";
      break;
    case kPopNOOP:
      text = "NOOP\r\n";
      break;
    case kPopDELE:
      text = "DELE " + CommandValue(message_number_) + "\r\n";
      break;
    default:  // kPopLIST
      text = "LIST " + CommandValue(message_number_) + "\r\n";
      break;
  }
  std::string reply;
  Exchange(text, code, &reply);
  int16_t status = IsPositiveReply(reply) ? 0 : POPErrorCode(code);
  if (code == kPopQUIT) connection_.CleanupConnection();  // whatever the server said
  return status;
}

int16_t CQVPOPCtrl::USER() { return POPCommand(kPopUSER); }
int16_t CQVPOPCtrl::PASS() { return POPCommand(kPopPASS); }
int16_t CQVPOPCtrl::LIST() { return POPCommand(kPopLIST); }
int16_t CQVPOPCtrl::DELE() { return POPCommand(kPopDELE); }
int16_t CQVPOPCtrl::RSET() { return POPCommand(kPopRSET); }
int16_t CQVPOPCtrl::NOOP() { return POPCommand(kPopNOOP); }
int16_t CQVPOPCtrl::QUIT() { return POPCommand(kPopQUIT); }

int16_t CQVPOPCtrl::STAT() {
  try {
    connection_.BeginCommand();
    std::string reply;
    Exchange("STAT\r\n", kPopSTAT, &reply);
    if (!IsPositiveReply(reply)) return POPErrorCode(kPopSTAT);
    total_messages_ = ParseMessageCount(reply.size() > 4 ? reply.substr(4) : std::string());
    FireEvent(kEventSTATReceived);
    PlayEventSound(kSoundSTATReceived);
    return 0;
  } catch (const std::exception&) {
    return POPErrorCode(kPopSTAT);
  }
}

void CQVPOPCtrl::ClearMessageProperties() {
  connection_.DetachLastReply();  // it may be made of Message
  retrieved_.message.clear();
  retrieved_.body.clear();
  retrieved_.header.clear();
  retrieved_.sender.clear();
  retrieved_.subject.clear();
  retrieved_.date.clear();
  decoded_subject_.clear();
  decoded_sender_.clear();
  message_text_.clear();
  message_text_pending_ = false;
  attachments_.clear();
}

std::string CQVPOPCtrl::MimeEntity() const {
  // The header without the status line's CR LF, its last line's end, then the body (which
  // starts with the empty line) without its dot-stuffing.
  std::string_view header = retrieved_.header;
  if (header.substr(0, 2) == "\r\n") header.remove_prefix(2);
  std::string entity;
  entity.reserve(header.size() + 2 + retrieved_.body.size());
  entity.append(header).append("\r\n").append(retrieved_.body);
  return entity;
}

const std::string& CQVPOPCtrl::GetMessageText() const {
  if (message_text_pending_) {
    message_text_pending_ = false;
    const std::string entity = MimeEntity();
    mime::ForEachLeaf(entity, [&](const mime::Entity& part) {
      if (message_text_.empty() && part.IsText()) message_text_ = mime::DecodeText(part);
    });
  }
  return message_text_;
}

void CQVPOPCtrl::ReadMime() {
  decoded_subject_ = mime::DecodeHeaderText(retrieved_.subject);
  decoded_sender_ = mime::DecodeHeaderText(retrieved_.sender);
  message_text_.clear();
  message_text_pending_ = false;
  attachments_.clear();
  if (retrieved_.body.empty() && retrieved_.message.empty()) return;  // truncated: no body
  // The text part costs a copy of the message or two: it is decoded when the host first asks
  // for MessageText, unless the attachments are to be saved now anyway.
  if (attachment_folder_.empty()) {
    message_text_pending_ = true;
    return;
  }
  const std::string entity = MimeEntity();
  mime::ForEachLeaf(entity, [&](const mime::Entity& part) {
    if (message_text_.empty() && part.IsText()) {
      message_text_ = mime::DecodeText(part);
    } else if (part.IsAttachment()) {
      const std::string data = mime::DecodeBody(part);
      const std::string safe = mime::SafeFileName(part.file_name);
      std::string path;
      NewFileResult result = WriteNewFile(attachment_folder_, safe, data, &path);
      for (int n = 1; result == NewFileResult::kExists && n <= 1000; ++n) {
        result = WriteNewFile(attachment_folder_, mime::NumberedFileName(safe, n), data, &path);
      }
      if (result != NewFileResult::kWritten) return;  // left out of Attachments
      if (!attachments_.empty()) attachments_ += "\r\n";
      attachments_ += path;
    }
  });
}

void CQVPOPCtrl::OpenCapture() {
  if (local_file_name_.empty() || capture_open_) return;
  try {
    capture_file_.Open(local_file_name_);
    capture_open_ = true;
  } catch (const FileException&) {
    // No capture for this retrieval.
  }
}

void CQVPOPCtrl::CloseCapture() {
  connection_.set_capture(nullptr);
  if (!capture_open_) return;
  capture_open_ = false;
  try {
    capture_file_.Close();
  } catch (const FileException&) {
    // A failed close loses nothing the host could act on.
  }
}

int16_t CQVPOPCtrl::RETR() {
  return Retrieve(kPopRETR, "RETR " + CommandValue(message_number_) + "\r\n");
}

int16_t CQVPOPCtrl::TOP() {
  return Retrieve(
      kPopTOP, "TOP " + CommandValue(message_number_) + " " + std::to_string(top_lines_) + "\r\n");
}

int16_t CQVPOPCtrl::Retrieve(int32_t code, const std::string& text) {
  try {
    return RunRetrieve(code, text);
  } catch (const std::exception&) {
    connection_.set_tap(nullptr);
    CloseCapture();
    return POPErrorCode(code);
  }
}

void CQVPOPCtrl::TakeMessage(std::string& reply, bool truncated) {
  // LastReply is this reply from here on; `reply` gets the storage of the one before.
  connection_.swap_last_reply(reply);
  const std::string& kept = connection_.last_reply();
  // The message text starts with the status line's CR LF; a reply without one (bare line
  // feeds, or a status line the cap left out) leaves the results as they were. The new texts
  // take the place of the previous message's.
  const size_t line_end = kept.find("\r\n");
  if (line_end == std::string::npos || line_end == 0) return;
  ParseMessage(std::string_view(kept).substr(line_end), truncated, &retrieved_);
  const size_t message_size = retrieved_.message.size();
  if (message_size > 0) {
    // Message is the reply after the status line up to its terminating line, so LastReply is
    // made of it when asked for, and the reply's storage goes back to `reply` for the next
    // retrieval: the reply, Message and MessageBody are all the copies of the message held.
    connection_.swap_last_reply(reply);
    const std::string_view text = reply;
    connection_.set_last_reply_around(text.substr(0, line_end), &retrieved_.message,
                                      text.substr(line_end + message_size));
  }
  ReadMime();
  FireEvent(kEventMessageReceived);
  PlayEventSound(kSoundMessageReceived);
}

int16_t CQVPOPCtrl::RunRetrieve(int32_t code, const std::string& text) {
  connection_.BeginCommand();
  // With FastReply the reply's protocol end decides alone (see the end test below).
  const bool shaped = fast_reply_;
  connection_.ExpectReply(Shape(ReplyShape::kPopMulti));
  const int32_t pass_timeout = ResolveTimeout(recv_timeout_, PopDefaultReceiveTimeout(code));
  connection_.CatchUp(pass_timeout);
  // The reader follows every chunk (the ones the cap leaves out too): it tells whether the
  // terminating line came, and it streams the message to the sink.
  reader_.Reset(true, message_sink_);
  // LastReply is set below without another copy of the reply (see TakeMessage).
  connection_.set_keeps_reply_text(false);
  connection_.set_tap(this);
  struct Untap {
    Connection& connection;
    ~Untap() {
      connection.set_tap(nullptr);
      connection.set_keeps_reply_text(true);
    }
  } untap{connection_};
  connection_.SendPacket(text, ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs));
  FireEvent(kEventPacketSent);

  // The storage of the last retrieval's reply is used again: a large message then arrives
  // without fresh pages to fault in. Under a cap up to the default one it is reserved whole at
  // once (its pages are only touched as the reply fills them), so the reply never grows by
  // copying itself into storage twice its size, which would hold both for a moment.
  const size_t cap = ReplyCap();
  std::string reply;
  std::string pass;
  pass.swap(retr_buffer_);
  if (cap != 0 && cap <= kReplyCap) pass.reserve(cap + kReceiveBufferSize);
  OpenCapture();
  // Without an event sink no code of the host's runs until RETR returns, and the chunks are
  // written to the capture file a few hundred kilobytes at a time; with one, each chunk is
  // written as it arrives, as a handler may look.
  if (capture_open_) connection_.set_capture(&capture_file_, !HasEventSinks());

  // Passes until one receives nothing, the reply is negative, or the terminator arrived. The
  // kept reply is a prefix of what arrived: once anything was left out for the size cap,
  // everything after it is left out too (the connection does the same for chunks), so a
  // message with a hole is never mistaken for a whole one.
  for (;;) {
    const bool latched_before = connection_.cap_latched();
    const uint64_t chunks_before = chunks_received_;
    connection_.ReceivePacket(pass, pass_timeout);
    bool swapped = false;
    if (!latched_before && (cap == 0 || reply.size() + pass.size() < cap)) {
      if (reply.empty()) {
        reply.swap(pass);  // the usual single pass: no copy
        swapped = true;
      } else {
        reply += pass;
      }
    } else {
      connection_.latch_cap();
    }
    connection_.set_truncated(connection_.cap_latched());
    // A pass whose chunks were all left out still received them; only silence ends it.
    if (chunks_received_ == chunks_before) break;
    if (connection_.reply_complete()) break;
    if (reader_.status_complete() && !reader_.positive()) break;
    // The reader sees the raw bytes across chunks and passes, so a terminator split over two
    // reads, or one in a chunk left out for the cap, ends the retrieval at once. With FastReply
    // the reply's end above has decided already, and more strictly: a bare-LF "\n.\n" ends
    // only the reply of a server whose status line ended in a bare LF.
    if (!shaped && reader_.complete()) break;
    // Another pass follows: meanwhile LastReply holds the passes so far, as for any reply.
    connection_.KeepReplyText(swapped ? reply : pass);
  }

  CloseCapture();
  retrieval_truncated_ = connection_.truncated();

  // A reply without its terminating line is not a message: the results stay as they were.
  const bool whole = reader_.positive() && reader_.complete() && !reader_.sink_failed();
  if (whole) {
    TakeMessage(reply, retrieval_truncated_);
  } else {
    connection_.swap_last_reply(reply);
  }
  retr_buffer_.swap(reply);
  return whole ? 0 : POPErrorCode(code);
}

int16_t CQVPOPCtrl::UIDL() {
  try {
    return RunUidl();
  } catch (const std::exception&) {
    unique_id_.clear();
    return POPErrorCode(kPopUIDL);
  }
}

int16_t CQVPOPCtrl::RunUidl() {
  connection_.BeginCommand();
  const bool listing = IsBlankText(message_number_);
  if (listing) CallObjectMethod(list_box_name_, "Clear", {});
  std::string reply;
  Exchange(listing ? std::string("UIDL\r\n") : "UIDL " + CommandValue(message_number_) + "\r\n",
           kPopUIDL, &reply);
  unique_id_.clear();
  PopReplyReader reader;
  StringSink lines;
  reader.Reset(listing, &lines);
  reader.Feed(reply);
  if (!reader.positive() || !reader.complete() || connection_.truncated()) {
    return POPErrorCode(kPopUIDL);
  }
  int32_t number = 0;
  std::string id;
  if (!listing) {
    // "+OK n uid"
    const std::string& status = reader.status_line();
    if (!ParseUidlEntry(std::string_view(status).substr(std::min<size_t>(4, status.size())),
                        &number, &id)) {
      return POPErrorCode(kPopUIDL);
    }
    unique_id_ = id;
    return 0;
  }
  for (const std::string& line : SplitListing(lines.text)) {
    if (!ParseUidlEntry(line, &number, &id)) continue;
    std::string entry = std::to_string(number) + " " + id;
    if (!unique_id_.empty()) unique_id_ += "\r\n";
    unique_id_ += entry;
    // A reference of our own: a handler run by the call may replace ListBoxName.
    const ObjectRef list_box = list_box_name_;
    CallObjectMethod(list_box, "AddItem", {Value::String(std::move(entry))});
  }
  return 0;
}

// --- Batch retrieval ------------------------------------------------------------------------

namespace {

// A command of a batch whose reply is still to come.
struct Command {
  bool dele;
  int32_t number;
};

}  // namespace

int16_t CQVPOPCtrl::RetrieveBatch(const std::vector<int32_t>& numbers, size_t window,
                                  PopBatchHandler& handler) {
  if (window == 0) window = 1;
  int16_t result = 0;
  std::deque<Command> in_flight;
  std::deque<int32_t> deletes;
  size_t next = 0;
  // The batch reads what the socket holds, up to 256 KB at a time: it is not the specified
  // receive primitive, and on a fast link a message of a megabyte then takes a few reads, not 64.
  constexpr size_t kBatchReadSize = 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[kBatchReadSize]);
  size_t buffered_begin = 0, buffered_end = 0;
  const int32_t send_ms = ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs);
  const int32_t recv_ms = ResolveTimeout(recv_timeout_, PopDefaultReceiveTimeout(kPopRETR));
  const size_t cap = ReplyCap();
  std::string reply;
  reply.swap(retr_buffer_);

  try {
    // The rest of a reply still owed by the command before, then replies the batch reads itself.
    connection_.BeginCommand();
    connection_.ExpectReply(ReplyShape::kPopMulti);
    connection_.CatchUp(recv_ms);
    connection_.ExpectReply(ReplyShape::kQuiet);
    while (next < numbers.size() || !deletes.empty() || !in_flight.empty()) {
      // Fill the window: the commands go in one send, each announced by its own PacketSent.
      std::string out;
      size_t announced = 0;
      while (in_flight.size() < window && (!deletes.empty() || next < numbers.size())) {
        Command c;
        if (!deletes.empty()) {
          c = {true, deletes.front()};
          deletes.pop_front();
        } else {
          c = {false, numbers[next++]};
        }
        out += (c.dele ? "DELE " : "RETR ") + std::to_string(c.number) + "\r\n";
        in_flight.push_back(c);
        ++announced;
      }
      if (!out.empty()) {
        if (!connection_.SendPacket(out, send_ms)) {
          result = POPErrorCode(in_flight.front().dele ? kPopDELE : kPopRETR);
          break;
        }
        for (size_t i = 0; i < announced; ++i) FireEvent(kEventPacketSent);
      }

      // The reply to the oldest command.
      const Command c = in_flight.front();
      in_flight.pop_front();
      connection_.BeginCommand();
      reply.clear();
      ByteSink* sink = c.dele ? nullptr : handler.OpenMessage(c.number);
      reader_.Reset(!c.dele, sink);
      bool latched = false;
      bool lost = false;
      while (!reader_.complete()) {
        if (buffered_begin == buffered_end) {
          const int64_t n = connection_.ReceiveRaw(buffer.get(), kBatchReadSize, recv_ms);
          if (n <= 0) {
            lost = true;
            break;
          }
          buffered_begin = 0;
          buffered_end = static_cast<size_t>(n);
        }
        const std::string_view piece(buffer.get() + buffered_begin, buffered_end - buffered_begin);
        const size_t used = reader_.Feed(piece);
        const std::string_view mine = piece.substr(0, used);
        buffered_begin += used;
        const size_t nul = mine.find('\0');
        const std::string_view text = mine.substr(0, nul);
        ++chunks_received_;
        if (HasEventSinks()) FireEvent(kEventPacketReceived, {Value::String(std::string(text))});
        if (!latched && (cap == 0 || reply.size() + text.size() < cap)) {
          reply.append(text);
        } else {
          latched = true;
        }
      }
      connection_.set_truncated(latched);
      if (c.dele) {
        connection_.swap_last_reply(reply);
        const int16_t status = !lost && reader_.positive() ? 0 : POPErrorCode(kPopDELE);
        handler.Deleted(c.number, status);
        if (status != 0 && result == 0) result = status;
      } else {
        retrieval_truncated_ = latched;
        const bool whole = !lost && reader_.positive() && !reader_.sink_failed();
        if (whole) {
          TakeMessage(reply, latched);
        } else {
          connection_.swap_last_reply(reply);
        }
        const int16_t status = whole ? 0 : POPErrorCode(kPopRETR);
        if (status != 0 && result == 0) result = status;
        if (handler.CloseMessage(c.number, status) && status == 0) deletes.push_back(c.number);
      }
      if (lost) {
        // Whatever was still in flight has no reply to wait for.
        if (result == 0) result = POPErrorCode(c.dele ? kPopDELE : kPopRETR);
        break;
      }
    }
  } catch (const std::exception&) {
    if (result == 0) result = POPErrorCode(kPopRETR);
  }
  retr_buffer_.swap(reply);
  return result;
}

}  // namespace qvmail
