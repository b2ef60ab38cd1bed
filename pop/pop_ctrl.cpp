#include "pop/pop_ctrl.h"

#include <exception>
#include <utility>
#include <vector>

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

bool EndsWith(const std::string& text, const char* suffix, size_t length) {
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The end of a retrieved message in the text received: "\r\n.\r\n", or "\n.\n" from a
// server that ends its lines with LF alone.
bool EndsWithTerminator(const std::string& tail) {
  return EndsWith(tail, "\r\n.\r\n", 5) || EndsWith(tail, "\n.\n", 3);
}

}  // namespace

CQVPOPCtrl::CQVPOPCtrl(SocketLayer& sockets, SoundPlayer* player)
    : MailControl(kPopConnectionTraits, *this, sockets, kDispSecurity),
      player_(player != nullptr ? player : &PlatformSoundPlayer()) {}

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
  // LIST without a message number lists every message, ending with the line ".".
  const bool listing = code == kPopLIST &&
                       CommandValue(message_number_).find_first_not_of(" \t") == std::string::npos;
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
  for (;;) {
    const uint64_t chunks_before = chunks_received_;
    connection_.ReceivePacket(pass, pass_ms);
    if (reply.size() + pass.size() < kReplyCap) reply += pass;
    if (chunks_received_ == chunks_before || connection_.reply_complete()) break;
    if (!IsPositiveReply(reply) || EndsWithTerminator(connection_.received_tail())) break;
  }
  if (!IsPositiveReply(reply) || !EndsWithTerminator(connection_.received_tail())) {
    return POPErrorCode(kPopCAPA);
  }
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
  retrieved_.message.clear();
  retrieved_.body.clear();
  retrieved_.header.clear();
  retrieved_.sender.clear();
  retrieved_.subject.clear();
  retrieved_.date.clear();
  decoded_subject_.clear();
  decoded_sender_.clear();
  message_text_.clear();
  attachments_.clear();
}

void CQVPOPCtrl::ReadMime() {
  decoded_subject_ = mime::DecodeHeaderText(retrieved_.subject);
  decoded_sender_ = mime::DecodeHeaderText(retrieved_.sender);
  message_text_.clear();
  attachments_.clear();
  if (retrieved_.body.empty() && retrieved_.message.empty()) return;  // truncated: no body
  // The header without the status line's CR LF, its last line's end, then the body (which
  // starts with the empty line) without its dot-stuffing.
  std::string_view header = retrieved_.header;
  if (header.substr(0, 2) == "\r\n") header.remove_prefix(2);
  std::string entity;
  entity.reserve(header.size() + 2 + retrieved_.body.size());
  entity.append(header).append("\r\n").append(retrieved_.body);
  const bool saving = !attachment_folder_.empty();
  mime::ForEachLeaf(entity, [&](const mime::Entity& part) {
    if (message_text_.empty() && part.IsText()) {
      message_text_ = mime::DecodeText(part);
    } else if (saving && part.IsAttachment()) {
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
  try {
    return RunRetr();
  } catch (const std::exception&) {
    CloseCapture();
    return POPErrorCode(kPopRETR);
  }
}

int16_t CQVPOPCtrl::RunRetr() {
  connection_.BeginCommand();
  // With FastReply the reply's protocol end decides alone (see the end test below).
  const bool shaped = fast_reply_;
  connection_.ExpectReply(Shape(ReplyShape::kPopMulti));
  const int32_t pass_timeout = ResolveTimeout(recv_timeout_, PopDefaultReceiveTimeout(kPopRETR));
  connection_.CatchUp(pass_timeout);
  connection_.SendPacket("RETR " + CommandValue(message_number_) + "\r\n",
                         ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs));
  FireEvent(kEventPacketSent);

  // The storage of the last retrieval's reply is used again: a large message then arrives
  // without fresh pages to fault in.
  std::string reply;
  std::string pass;
  pass.swap(retr_buffer_);
  OpenCapture();
  if (capture_open_) connection_.set_capture(&capture_file_);

  // Passes until one receives nothing, the reply is negative, or the terminator arrived. The
  // kept reply is a prefix of what arrived: once anything was left out for the size cap,
  // everything after it is left out too (the connection does the same for chunks), so a
  // message with a hole is never mistaken for a whole one.
  for (;;) {
    const bool latched_before = connection_.cap_latched();
    const uint64_t chunks_before = chunks_received_;
    connection_.ReceivePacket(pass, pass_timeout);
    if (!latched_before && reply.size() + pass.size() < kReplyCap) {
      if (reply.empty()) {
        reply.swap(pass);  // the usual single pass: no copy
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
    if (!IsPositiveReply(reply)) break;
    // The tail across chunks and passes, so a terminator split over two reads, or one in a
    // chunk left out for the cap, ends the retrieval at once. With FastReply the reply's end
    // above has decided already, and more strictly: a bare-LF "\n.\n" ends only the reply of
    // a server whose status line ended in a bare LF.
    if (!shaped && EndsWithTerminator(connection_.received_tail())) break;
  }

  CloseCapture();

  if (!IsPositiveReply(reply)) {
    retr_buffer_.swap(reply);
    return POPErrorCode(kPopRETR);
  }
  size_t line_end = reply.find("\r\n");
  if (line_end != std::string::npos && line_end > 0) {
    // The message text starts with the status line's CR LF. The new texts take the place of
    // the previous message's: besides the reply, one message (its text and its body) is held.
    ParseMessage(std::string_view(reply).substr(line_end), connection_.truncated(), &retrieved_);
    ReadMime();
    retr_buffer_.swap(reply);
    FireEvent(kEventMessageReceived);
    PlayEventSound(kSoundMessageReceived);
  } else {
    retr_buffer_.swap(reply);
  }
  return 0;
}

}  // namespace qvmail
