#include "smtp/smtp_ctrl.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "framework/object.h"
#include "mime/codec.h"
#include "mime/entity.h"
#include "smtp/smtp_text.h"
#include "transport/sasl.h"

namespace qvmail {

const char kDefaultXMailer[] = "Vornel Tavrel ActiveX Mail Control";

namespace {

enum Dispid : int32_t {
  kDispListBoxName = 1,
  kDispMailPort = 2,
  kDispHostName = 3,
  kDispHostAddress = 4,
  kDispSender = 5,
  kDispDomainName = 6,
  kDispRecipient = 7,
  kDispMailList = 8,
  kDispMessageBody = 9,
  kDispMessageSubject = 10,
  kDispBC = 11,
  kDispCC = 12,
  kDispWSAErrorWAV = 13,
  kDispSocketClosedWAV = 14,
  kDispPacketReceivedWAV = 15,
  kDispPacketSentWAV = 16,
  kDispListBoxPopulatedWAV = 17,
  kDispSMTPServerConnectionWAV = 18,
  kDispSMTPServerConnectionClosedWAV = 19,
  kDispRecvTimeout = 20,
  kDispSendTimeout = 21,
  kDispXMailer = 22,
  kDispFastReply = 37,  // after AboutBox: the classic members keep their numbers
  kDispAttachments = 49,
  kDispMessageSource = 50,
  kDispDataPieceSize = 51,
};

// Receive defaults of the commands, used while RecvTimeout is -1.
constexpr int32_t kCommandRecvMs = 10000;  // HELO, MAIL, RCPT, NOOP, RSET, DATA
constexpr int32_t kVrfyRecvMs = 15000;
constexpr int32_t kQuitRecvMs = 5000;
constexpr int32_t kExpnRecvMs = 30000;

constexpr int32_t kCodeOk = 250;
constexpr int32_t kCodeClosing = 221;
constexpr int32_t kCodeStartInput = 354;
constexpr int32_t kCodeReady = 220;
constexpr int32_t kCodeAuthenticated = 235;
constexpr int32_t kCodeContinue = 334;

constexpr int32_t kDefaultDataPieceSize = 500;
constexpr int32_t kMaxDataPieceSize = 1 << 20;

// The status of a command whose success code is `success`: 0, or the code itself (-1 when
// the reply had none).
int16_t StatusOf(int32_t code, int32_t success) {
  return code == success ? 0 : static_cast<int16_t>(code);
}

}  // namespace

CQVSMTPCtrl::CQVSMTPCtrl(SocketLayer& sockets, SoundPlayer* player)
    : MailControl(kSmtpConnectionTraits, *this, sockets, kDispSecurity),
      player_(player != nullptr ? player : &PlatformSoundPlayer()),
      x_mailer_(kDefaultXMailer) {}

CQVSMTPCtrl::~CQVSMTPCtrl() = default;

// --- Properties ---

void CQVSMTPCtrl::SetListBoxName(ObjectRef object) {
  list_box_name_ = std::move(object);
  BoundPropertyChanged(kDispListBoxName);
  SetModifiedFlag();
}

void CQVSMTPCtrl::SetMailPort(int16_t v) { StoreProperty(mail_port_, v, kDispMailPort); }

void CQVSMTPCtrl::SetRecvTimeout(int32_t v) { StoreProperty(recv_timeout_, v, kDispRecvTimeout); }

void CQVSMTPCtrl::SetSendTimeout(int32_t v) { StoreProperty(send_timeout_, v, kDispSendTimeout); }

void CQVSMTPCtrl::SetHostName(const std::string& v) { StoreProperty(host_name_, v, kDispHostName); }
void CQVSMTPCtrl::SetHostAddress(const std::string& v) {
  StoreProperty(host_address_, v, kDispHostAddress);
}
void CQVSMTPCtrl::SetSender(const std::string& v) { StoreProperty(sender_, v, kDispSender); }
void CQVSMTPCtrl::SetDomainName(const std::string& v) {
  StoreProperty(domain_name_, v, kDispDomainName);
}
void CQVSMTPCtrl::SetRecipient(const std::string& v) {
  StoreProperty(recipient_, v, kDispRecipient);
}
void CQVSMTPCtrl::SetMailList(const std::string& v) { StoreProperty(mail_list_, v, kDispMailList); }
void CQVSMTPCtrl::SetMessageBody(const std::string& v) {
  KeepStreamedText(message_body_);
  StoreProperty(message_body_, v, kDispMessageBody);
}
void CQVSMTPCtrl::TakeMessageBody(std::string v) {
  KeepStreamedText(message_body_);
  message_body_ = std::move(v);
  SetModifiedFlag();
  BoundPropertyChanged(kDispMessageBody);
}
void CQVSMTPCtrl::SetMessageSubject(const std::string& v) {
  StoreProperty(message_subject_, v, kDispMessageSubject);
}
void CQVSMTPCtrl::SetBC(const std::string& v) { StoreProperty(bc_, v, kDispBC); }
void CQVSMTPCtrl::SetCC(const std::string& v) { StoreProperty(cc_, v, kDispCC); }
void CQVSMTPCtrl::SetWSAErrorWAV(const std::string& v) {
  StoreProperty(wsa_error_wav_, v, kDispWSAErrorWAV);
}
void CQVSMTPCtrl::SetSocketClosedWAV(const std::string& v) {
  StoreProperty(socket_closed_wav_, v, kDispSocketClosedWAV);
}
void CQVSMTPCtrl::SetPacketReceivedWAV(const std::string& v) {
  StoreProperty(packet_received_wav_, v, kDispPacketReceivedWAV);
}
void CQVSMTPCtrl::SetPacketSentWAV(const std::string& v) {
  StoreProperty(packet_sent_wav_, v, kDispPacketSentWAV);
}
void CQVSMTPCtrl::SetListBoxPopulatedWAV(const std::string& v) {
  StoreProperty(list_box_populated_wav_, v, kDispListBoxPopulatedWAV);
}
void CQVSMTPCtrl::SetSMTPServerConnectionWAV(const std::string& v) {
  StoreProperty(smtp_server_connection_wav_, v, kDispSMTPServerConnectionWAV);
}
void CQVSMTPCtrl::SetSMTPServerConnectionClosedWAV(const std::string& v) {
  StoreProperty(smtp_server_connection_closed_wav_, v, kDispSMTPServerConnectionClosedWAV);
}
void CQVSMTPCtrl::SetXMailer(const std::string& v) { StoreProperty(x_mailer_, v, kDispXMailer); }

void CQVSMTPCtrl::SetFastReply(bool v) { StoreProperty(fast_reply_, v, kDispFastReply); }
void CQVSMTPCtrl::SetUserName(const std::string& v) { StoreProperty(user_name_, v, kDispUserName); }
void CQVSMTPCtrl::SetPassword(const std::string& v) { StoreProperty(password_, v, kDispPassword); }
void CQVSMTPCtrl::SetAttachments(const std::string& v) {
  StoreProperty(attachments_, v, kDispAttachments);
}
void CQVSMTPCtrl::SetMessageSource(const std::string& v) {
  KeepStreamedText(message_source_);
  StoreProperty(message_source_, v, kDispMessageSource);
}
HResult CQVSMTPCtrl::SetDataPieceSize(int32_t v) {
  if (v < 1 || v > kMaxDataPieceSize) return kCtlEInvalidPropertyValue;
  StoreProperty(data_piece_size_, v, kDispDataPieceSize);
  return kSOk;
}

// --- Persistence and reset ---

void CQVSMTPCtrl::DoPropExchange(PropExchange& px) {
  KeepStreamedText(message_body_);
  KeepStreamedText(message_source_);
  px.ExchangeVersion(&loaded_version_, kPersistVersion10);
  ExchangeBase(px);

  PX_String(px, "SMTPServerConnectionWAV", smtp_server_connection_wav_);
  PX_String(px, "SMTPServerConnectionClosedWAV", smtp_server_connection_closed_wav_);
  PX_String(px, "ListBoxPopulatedWAV", list_box_populated_wav_);
  PX_String(px, "PacketReceivedWAV", packet_received_wav_);
  PX_String(px, "PacketSentWAV", packet_sent_wav_);
  PX_String(px, "SocketClosedWAV", socket_closed_wav_);
  PX_String(px, "WSAErrorWAV", wsa_error_wav_);

  PX_Long(px, "RecvTimeout", recv_timeout_, -1);
  PX_Long(px, "SendTimeout", send_timeout_, -1);
  PX_Short(px, "MailPort", mail_port_, 25);

  PX_String(px, "HostName", host_name_);
  PX_String(px, "HostAddress", host_address_);
  PX_String(px, "DomainName", domain_name_);
  PX_String(px, "Sender", sender_);
  PX_String(px, "Recipient", recipient_);
  PX_String(px, "MailList", mail_list_);
  PX_String(px, "MessageBody", message_body_);
  PX_String(px, "MessageSubject", message_subject_);
  PX_String(px, "CC", cc_);
  PX_String(px, "BC", bc_);

  // Saving must not disturb the reference held; only a load or reset replaces it.
  ObjectRef list_box = list_box_name_;
  PX_IUnknown(px, "ListBoxName", list_box, nullptr);
  if (px.IsLoading()) list_box_name_ = std::move(list_box);

  PX_String(px, "XMailer", x_mailer_, kDefaultXMailer);
  // Last, so that a form stored without it loads the classic behaviour.
  PX_Bool(px, "FastReply", fast_reply_, false);
  ExchangeShared(px);
  // Unlike the classic strings these have a default: a form stored without them loads "".
  PX_String(px, "UserName", user_name_, std::string());
  PX_String(px, "Password", password_, std::string());
  PX_String(px, "Attachments", attachments_, std::string());
  PX_String(px, "MessageSource", message_source_, std::string());
  PX_Long(px, "DataPieceSize", data_piece_size_, kDefaultDataPieceSize);
  // A stored value out of range (a damaged form) loads the default.
  if (px.IsLoading() && (data_piece_size_ < 1 || data_piece_size_ > kMaxDataPieceSize)) {
    data_piece_size_ = kDefaultDataPieceSize;
  }
}

void CQVSMTPCtrl::OnResetState() {
  ControlBase::OnResetState();
  list_box_name_.reset();
}

// --- Events and sounds ---

int32_t CQVSMTPCtrl::PlayEventSound(int32_t number) {
  const std::string* const table[] = {
      &list_box_populated_wav_,             // 1
      &smtp_server_connection_wav_,         // 2
      &wsa_error_wav_,                      // 3
      &socket_closed_wav_,                  // 4
      &smtp_server_connection_closed_wav_,  // 5
      &packet_received_wav_,                // 6
      &packet_sent_wav_,                    // 7
  };
  return qvmail::PlayEventSound(*player_, table, sizeof table / sizeof table[0], number);
}

void CQVSMTPCtrl::set_sound_player(SoundPlayer* player) {
  player_ = player != nullptr ? player : &PlatformSoundPlayer();
}

void CQVSMTPCtrl::OnWsaError(int16_t error_number) {
  FireEvent(kEventWSAError, {Value::Short(error_number)});
}

void CQVSMTPCtrl::OnPacketReceived(std::string_view text) {
  if (deferring_packets_) {
    deferred_packets_.append(text.data(), text.size());
    return;
  }
  if (HasEventSinks()) FireEvent(kEventPacketReceived, {Value::String(std::string(text))});
}

void CQVSMTPCtrl::OnSocketClosed() {
  FireEvent(kEventSocketClosed);
  PlayEventSound(kSoundSocketClosed);
}

// --- Connection ---

int16_t CQVSMTPCtrl::ConnectToSMTPServer() {
  std::string greeting;
  capabilities_.clear();
  const int32_t greeting_ms = ResolveTimeout(recv_timeout_, kDefaultGreetingTimeoutMs);
  const TlsClientOptions tls = TlsOptions(host_name_, host_address_, greeting_ms);
  // The greeting is collected but not judged: the server's answer to the next command decides.
  if (connection_.Connect(host_name_, &host_address_, &mail_port_, greeting_ms, &greeting,
                          ReplyShapeNow(), GetSecurity() == kSecurityImplicit ? &tls : nullptr)) {
    if (GetSecurity() == kSecurityUpgrade && !UpgradeWithStartTls()) return 0;
    PlayEventSound(kSoundSMTPServerConnection);
  }
  return connection_.socket_number();
}

bool CQVSMTPCtrl::UpgradeWithStartTls() {
  std::string reply;
  const int32_t ehlo = ProtocolCommand("EHLO " + CommandValue(domain_name_) + "\r\n", &reply);
  if (!connection_.has_socket()) return false;
  if (ehlo == kCodeOk) capabilities_ = ParseEhloCapabilities(reply);
  if (ehlo != kCodeOk || !HasEhloKeyword(capabilities_, "STARTTLS")) {
    connection_.RefuseUpgrade(ehlo == kCodeOk ? "server does not offer STARTTLS"
                              : reply.empty() ? "server did not answer EHLO"
                                              : "server refused EHLO: " + StatusLineText(reply));
    return false;
  }
  const int32_t code = ProtocolCommand("STARTTLS\r\n", &reply);
  if (!connection_.has_socket()) return false;
  if (code != kCodeReady) {
    connection_.RefuseUpgrade(reply.empty() ? "server did not answer STARTTLS"
                                            : "server refused STARTTLS: " + StatusLineText(reply));
    return false;
  }
  // What the server knew before TLS is void (RFC 3207): the host greets again.
  capabilities_.clear();
  // Anything the server sent after its 220 line stayed in that reply: never taken as TLS.
  return connection_.StartTls(TlsOptions(host_name_, host_address_,
                                         ResolveTimeout(recv_timeout_, kDefaultGreetingTimeoutMs)));
}

void CQVSMTPCtrl::CleanupConnection() { connection_.CleanupConnection(); }

// --- Single commands ---

int32_t CQVSMTPCtrl::Command(const std::string& line, int32_t default_recv_timeout_ms,
                             bool last) {
  connection_.BeginCommand();
  connection_.ExpectReply(ReplyShapeNow());
  const int32_t recv_ms = ResolveTimeout(recv_timeout_, default_recv_timeout_ms);
  connection_.CatchUp(recv_ms);
  connection_.SendPacket(line, ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs));
  if (last) connection_.EndSending();
  FireEvent(kEventPacketSent);
  std::string reply;
  connection_.ReceivePacket(reply, recv_ms);
  return ParseReplyCode(reply);
}

int32_t CQVSMTPCtrl::ProtocolCommand(const std::string& line, std::string* reply) {
  connection_.BeginCommand();
  connection_.ExpectReply(ReplyShape::kSmtp);
  connection_.SendPacket(line, ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs));
  FireEvent(kEventPacketSent);
  std::string own;
  std::string& text = reply != nullptr ? *reply : own;
  connection_.ReceivePacket(text, ResolveTimeout(recv_timeout_, kCommandRecvMs));
  return ParseReplyCode(text);
}

int16_t CQVSMTPCtrl::EHLO() {
  std::string reply;
  const int32_t code = ProtocolCommand("EHLO " + CommandValue(domain_name_) + "\r\n", &reply);
  if (code == kCodeOk) capabilities_ = ParseEhloCapabilities(reply);
  return StatusOf(code, kCodeOk);
}

int16_t CQVSMTPCtrl::AUTH() {
  if (!connection_.has_socket() || !CredentialsAllowed()) return -1;
  const std::string mechanism =
      ChooseSaslMechanism(GetAuthMechanism(), OfferedSaslMechanisms(capabilities_, "AUTH"));
  if (mechanism.empty()) return -1;  // nothing offered that could be used: nothing sent
  int32_t code;
  if (mechanism == "PLAIN") {
    code = ProtocolCommand("AUTH PLAIN " + SaslPlainResponse(user_name_, password_) + "\r\n");
  } else if (mechanism == "LOGIN") {
    code = ProtocolCommand("AUTH LOGIN\r\n");
    if (code == kCodeContinue) code = ProtocolCommand(Base64Encode(user_name_) + "\r\n");
    if (code == kCodeContinue) code = ProtocolCommand(Base64Encode(password_) + "\r\n");
  } else {  // XOAUTH2: a refusal comes as a 334 challenge with the details; an empty line ends it
    code = ProtocolCommand("AUTH XOAUTH2 " + SaslXOAuth2Response(user_name_, password_) + "\r\n");
    if (code == kCodeContinue) code = ProtocolCommand("\r\n");
  }
  return StatusOf(code, kCodeAuthenticated);
}

int16_t CQVSMTPCtrl::HELO() {
  return StatusOf(Command("HELO " + CommandValue(domain_name_) + "\r\n", kCommandRecvMs), kCodeOk);
}

int16_t CQVSMTPCtrl::MAIL() {
  return StatusOf(Command(MailFromLine(sender_, mail_parameters_), kCommandRecvMs), kCodeOk);
}

int32_t CQVSMTPCtrl::SendRcptTo(const std::string& address) {
  return Command("RCPT TO: <" + CommandValue(CleanAddress(address)) + ">\r\n", kCommandRecvMs);
}

int16_t CQVSMTPCtrl::SendAddressList(const std::string& list) {
  for (const std::string& address : SplitAddressList(list)) {
    const int32_t code = SendRcptTo(address);
    if (code != kCodeOk) return static_cast<int16_t>(code);
  }
  return 0;
}

int16_t CQVSMTPCtrl::RCPT() {
  // Copies: an event handler may rewrite the lists while the commands go out.
  const std::string recipient = recipient_, cc = cc_, bc = bc_;
  int16_t status = SendAddressList(recipient);
  if (status != 0) return status;
  status = SendAddressList(cc);
  if (status != 0) return status;
  return SendAddressList(bc);
}

int16_t CQVSMTPCtrl::VRFY() {
  return StatusOf(Command("VRFY " + CommandValue(recipient_) + "\r\n", kVrfyRecvMs), kCodeOk);
}

int16_t CQVSMTPCtrl::NOOP() { return StatusOf(Command("NOOP\r\n", kCommandRecvMs), kCodeOk); }

int16_t CQVSMTPCtrl::RSET() {
  Command("RSET\r\n", kCommandRecvMs);
  return 0;
}

int16_t CQVSMTPCtrl::QUIT() {
  // Some servers hold their answer to QUIT until the client has closed its side, or a
  // moment has passed (exim: 200 ms), so that the connection's wait state lands on the client;
  // ending the sending side at once lets the answer go now.
  const int32_t code = Command("QUIT\r\n", kQuitRecvMs, /*last=*/true);
  connection_.CleanupConnection();
  return StatusOf(code, kCodeClosing);
}

// --- DATA ---

std::string CQVSMTPCtrl::ComposeMessage() {
  std::string text;
  ComposeInto(&text);
  return text;
}

void CQVSMTPCtrl::ComposeInto(std::string* text, const std::vector<std::string>& files) {
  if (!message_source_.empty()) {
    ToDataText(message_source_, text);
    return;
  }
  date_text_ = FormatMessageDate();
  // A streamed body is read whole here: this text holds all of it anyway.
  std::string streamed;
  if (SettleBodySource() && body_source_ != nullptr) {
    ReadBodySource([&](std::string_view block) { streamed.append(block.data(), block.size()); });
  }
  const MessageFieldsView fields{
      recipient_,
      cc_,
      sender_,
      date_text_,
      message_subject_,
      x_mailer_,
      body_source_ != nullptr ? std::string_view(streamed) : std::string_view(message_body_)};
  const bool has_files = !files.empty();
  if (!NeedsMime(fields, has_files) && !HasOverlongAddressLine(fields)) {
    // The properties in place: a large body is read once, into the composed text.
    qvmail::ComposeMessage(fields, text);
    return;
  }
  ComposeMimeText(fields, files, &raw_text_);
  ToDataText(raw_text_, text);
}

bool CQVSMTPCtrl::ComposeMimeText(const MessageFieldsView& fields,
                                  const std::vector<std::string>& files, std::string* raw,
                                  bool eight_bit) {
  MimeMessageFields message;
  message.fields = fields;
  message.domain = domain_name_;
  message.eight_bit_allowed = eight_bit;
  message.mime = NeedsMime(fields, !files.empty());
  message.time = static_cast<uint64_t>(std::time(nullptr));
  message.random = mime::RandomNumber();
  // files[i] was read from paths[i]; each file's name is the last part of its path.
  const std::vector<std::string_view> paths = AttachmentPaths();
  for (size_t i = 0; i < files.size() && i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    const size_t slash = path.find_last_of("/\\");
    message.attachments.push_back(
        {std::string(slash == std::string_view::npos ? path : path.substr(slash + 1)), files[i]});
  }
  return ComposeMimeMessage(message, raw);
}

namespace {
// Texts up to this size are copied for DATA; longer ones are read in place (their storage is
// never inside the string object itself, so it survives a move).
constexpr size_t kCopiedTextMax = 4096;
}  // namespace

void CQVSMTPCtrl::KeepStreamedText(std::string& member) {
  if (streaming_ == 0 || member.size() <= kCopiedTextMax) return;
  kept_texts_.push_back(std::move(member));
  member = kept_texts_.back();
}

bool CQVSMTPCtrl::WriteDataText(const std::vector<std::string>& files, DataPieceWriter& writer,
                                bool prepared) {
  // A handler of PacketSent may replace any property while the pieces go out: the short texts
  // are copied, the long ones kept alive by KeepStreamedText.
  const auto stable = [](const std::string& text, std::string* copy) -> std::string_view {
    if (text.size() > kCopiedTextMax) return text;
    *copy = text;
    return *copy;
  };
  std::string copy;
  if (!message_source_.empty()) {
    writer.Append(stable(message_source_, &copy));
    writer.EndWithLineEnd();
    return true;
  }
  if (prepared && prepared_mime_) {
    // SendEnvelope's MIME text, taken out of the member while it is read: a handler that
    // sends again composes into storage of its own.
    std::string raw;
    raw.swap(prepared_text_);
    writer.Append(raw);
    writer.EndWithLineEnd();
    prepared_text_.swap(raw);
    return true;
  }
  if (!prepared) date_text_ = FormatMessageDate();  // else the date SendEnvelope measured
  const MessageFieldsView fields{recipient_,       cc_,       sender_,      date_text_,
                                 message_subject_, x_mailer_, message_body_};
  const bool has_files = !files.empty();
  if (NeedsMime(fields, has_files) || HasOverlongAddressLine(fields)) {
    // MIME is composed whole (its encodings and its parts need the whole text), then written
    // as it is read.
    // The storage of the last one is used again; a handler that sends again composes into
    // storage of its own.
    std::string raw;
    raw.swap(raw_text_);
    ComposeMimeText(fields, files, &raw);
    writer.Append(raw);
    writer.EndWithLineEnd();
    raw_text_.swap(raw);
    return true;
  }
  // The header block is small and copied; the body is read in place, or from its source block
  // by block (settled already: ASCII, no MIME).
  writer.Append(MessageHeaderText(fields));
  if (body_source_ != nullptr) {
    if (!ReadBodySource([&](std::string_view block) { writer.Append(block); })) return false;
  } else {
    writer.Append(stable(message_body_, &copy));
  }
  writer.Append("\r\n");
  return true;
}

bool CQVSMTPCtrl::ReadBodySource(const std::function<void(std::string_view)>& take) {
  constexpr size_t kBlock = 256 * 1024;
  if (!body_source_->Rewind()) return false;
  std::unique_ptr<char[]> block(new char[kBlock]);
  for (;;) {
    const int64_t n = body_source_->Read(block.get(), kBlock);
    if (n < 0) return false;
    if (n == 0) return true;
    take(std::string_view(block.get(), static_cast<size_t>(n)));
  }
}

bool CQVSMTPCtrl::SettleBodySource() {
  if (body_source_ == nullptr || !message_source_.empty()) return true;
  const MessageFieldsView fields{recipient_, cc_, sender_, "", message_subject_, x_mailer_, ""};
  const bool has_files = attachments_.find_first_not_of("\r\n") != std::string::npos;
  bool streams = !NeedsMime(fields, has_files) && !HasOverlongAddressLine(fields);
  if (streams &&
      !ReadBodySource([&](std::string_view block) { streams = streams && mime::IsAscii(block); })) {
    return false;
  }
  if (streams) return true;
  std::string whole;
  if (!ReadBodySource([&](std::string_view block) { whole.append(block.data(), block.size()); })) {
    return false;
  }
  body_source_ = nullptr;
  TakeMessageBody(std::move(whole));
  return true;
}

bool CQVSMTPCtrl::PrepareMessage(bool eight_bit_offered, uint64_t* size) {
  prepared_mime_ = false;
  bool eight_bit = false;
  if (!message_source_.empty()) {
    eight_bit = !mime::IsAscii(message_source_);
  } else {
    date_text_ = FormatMessageDate();
    const MessageFieldsView fields{recipient_,       cc_,       sender_,      date_text_,
                                   message_subject_, x_mailer_, message_body_};
    std::vector<std::string> files;
    if (!ReadAttachmentFiles(&files)) return false;
    if (NeedsMime(fields, !files.empty()) || HasOverlongAddressLine(fields)) {
      // Composed whole now (DATA would compose it whole as well), into the storage of the
      // last one; the classic text and MessageSource are read in place by DATA.
      prepared_text_.swap(raw_text_);
      eight_bit = ComposeMimeText(fields, files, &prepared_text_, eight_bit_offered);
      prepared_mime_ = true;
    }
  }
  prepared_eight_bit_ = eight_bit;
  if (size == nullptr) return true;
  // The size is that of the text DATA will send, counted as it is written: no second copy of
  // the message is made.
  uint64_t counted = 0;
  DataPieceWriter counter(size_t{1} << 16, [&](std::string_view piece) {
    counted += piece.size();
    return true;
  });
  if (!WriteDataText({}, counter, true)) return false;
  *size = counted + counter.rest().size();
  return true;
}

bool CQVSMTPCtrl::ReadAttachmentFiles(std::vector<std::string>* files) const {
  files->clear();
  if (!message_source_.empty()) return true;
  for (const std::string_view path : AttachmentPaths()) {
    std::ifstream in(std::string(path), std::ios::binary);
    if (!in) return false;
    files->emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
  }
  return true;
}

std::vector<std::string_view> CQVSMTPCtrl::AttachmentPaths() const {
  std::vector<std::string_view> paths;
  const std::string_view list = attachments_;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) paths.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

int16_t CQVSMTPCtrl::DATA() {
  const int32_t send_ms = ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs);
  const int32_t recv_ms = ResolveTimeout(recv_timeout_, kCommandRecvMs);

  // The files first: a message whose attachment cannot be read is not begun. SendMail has
  // prepared its message already.
  const bool prepared = prepared_;
  prepared_ = false;
  std::vector<std::string> files;
  if (!prepared && (!ReadAttachmentFiles(&files) || !SettleBodySource())) return -1;

  connection_.BeginCommand();
  connection_.ExpectReply(ReplyShapeNow());
  connection_.CatchUp(recv_ms);
  connection_.SendPacket("DATA\r\n", send_ms);
  std::string reply;
  connection_.ReceivePacket(reply, recv_ms);
  const int32_t go_ahead = ParseReplyCode(reply);
  if (go_ahead != kCodeStartInput) return static_cast<int16_t>(go_ahead);

  // The message is answered by a reply of its own; what is still owed of the go-ahead comes
  // before it.
  connection_.BeginCommand();
  connection_.ExpectReply(ReplyShapeNow());
  connection_.CatchUp(recv_ms);

  // The text goes out as it is written, a piece at a time; the whole of it is never held.
  ++streaming_;
  bool sent = true;
  DataPieceWriter writer(static_cast<size_t>(data_piece_size_), [&](std::string_view piece) {
    // The pieces stream: the platform may join them into full segments.
    if (writer.pieces() == 1) connection_.SetSendCoalescing(true);
    sent = connection_.SendPacket(piece, send_ms);
    FireEvent(kEventPacketSent);
    return sent;
  });
  const bool written = WriteDataText(files, writer, prepared);
  files.clear();
  if (!written) {
    // The body source failed on the way: the text stops without its terminating line and the
    // connection closes, so the server never takes a shortened message in.
    if (--streaming_ == 0) kept_texts_.clear();
    body_failed_ = true;
    connection_.CleanupConnection();
    return -1;
  }
  if (writer.pieces() == 0) {
    // A short message goes out whole, announced by the terminating line's PacketSent only.
    if (connection_.SendPacket(writer.rest(), send_ms)) {
      connection_.SendPacket(".\r\n", send_ms);
      FireEvent(kEventPacketSent);
    }
  } else {
    if (sent && !writer.rest().empty()) {
      sent = connection_.SendPacket(writer.rest(), send_ms);
      FireEvent(kEventPacketSent);
    }
    // Ending the joining before the terminating line sends whatever the platform holds at
    // once, so the reply is not held up.
    connection_.SetSendCoalescing(false);
    // After a lost piece the terminating line would make the server accept a damaged
    // message; without it the server never takes the message in.
    if (sent) {
      connection_.SendPacket(".\r\n", send_ms);
      FireEvent(kEventPacketSent);
    }
  }
  if (--streaming_ == 0) kept_texts_.clear();

  connection_.ReceivePacket(reply, recv_ms);
  return StatusOf(ParseReplyCode(reply), kCodeOk);
}

// --- EXPN and the list box ---

int32_t CQVSMTPCtrl::CallListBox(const char* name, const std::vector<Value>& args) {
  // A reference of our own: a handler run by the call may replace ListBoxName.
  const ObjectRef object = list_box_name_;
  return CallObjectMethod(object, name, args);
}

int32_t CQVSMTPCtrl::ClearListBox() { return CallListBox("Clear", {}); }

int32_t CQVSMTPCtrl::AddListBoxItem(const std::string& entry) {
  return CallListBox("AddItem", {Value::String(entry)});
}

void CQVSMTPCtrl::FillListBoxFromReply(const std::string& reply) {
  for (const std::string& entry : ParseExpnEntries(reply)) AddListBoxItem(entry);
  FireEvent(kEventListBoxPopulated);
  PlayEventSound(kSoundListBoxPopulated);
}

int16_t CQVSMTPCtrl::EXPN() {
  connection_.BeginCommand();
  connection_.ExpectReply(ReplyShapeNow());
  ClearListBox();
  const int32_t recv_ms = ResolveTimeout(recv_timeout_, kExpnRecvMs);
  connection_.CatchUp(recv_ms);
  connection_.SendPacket("EXPN " + CommandValue(mail_list_) + "\r\n",
                         ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs));
  FireEvent(kEventPacketSent);

  // A server may pause inside a reply: read until the text so far ends in a complete line
  // with a code, each wait with the full time-out. The entries go to the list box as their
  // lines complete, so only the current line is held, however long the list.
  class EntrySink : public ReplySink {
   public:
    explicit EntrySink(CQVSMTPCtrl& control) : control_(control), scanner_(kReplyCap) {}
    void Take(std::string_view text) override {
      scanner_.Feed(text, &entries_);
      for (const std::string& entry : entries_) control_.AddListBoxItem(entry);
      added_ = added_ || !entries_.empty();
      entries_.clear();
    }
    const ExpnScanner& scanner() const { return scanner_; }
    bool added() const { return added_; }

   private:
    CQVSMTPCtrl& control_;
    ExpnScanner scanner_;
    std::vector<std::string> entries_;
    bool added_ = false;
  } sink(*this);
  int32_t code = -1;
  while (connection_.ReceivePacket(sink, recv_ms) > 0 && !sink.scanner().overflowed()) {
    code = sink.scanner().reply_code();
    if (code != -1) break;
  }
  if (sink.scanner().overflowed()) code = -1;
  if (code != kCodeOk) {
    // A refused, unfinished or oversized reply leaves the list box as empty as it found it.
    if (sink.added()) ClearListBox();
    return static_cast<int16_t>(code);
  }
  FireEvent(kEventListBoxPopulated);
  PlayEventSound(kSoundListBoxPopulated);
  return 0;
}

// --- Composite operations ---

bool CQVSMTPCtrl::WantsExtensions() const {
  if (fast_reply_ || !message_source_.empty() || !attachments_.empty()) return true;
  const MessageFieldsView fields{recipient_, cc_, "", "", message_subject_, "", message_body_};
  return NeedsMime(fields, false) || !mime::IsAscii(sender_) || !mime::IsAscii(bc_);
}

int16_t CQVSMTPCtrl::Greet() {
  if (GetSecurity() == kSecurityPlaintext && user_name_.empty()) {
    if (!WantsExtensions()) return HELO();
    // A server that does not know EHLO (500 or 502) is greeted the classic way (RFC 5321
    // 3.2).
    const int16_t status = EHLO();
    return status == 500 || status == 502 ? HELO() : status;
  }
  int16_t status = EHLO();
  if (status == 0 && !user_name_.empty()) status = AUTH();
  return status;
}

int16_t CQVSMTPCtrl::SendMail() {
  // A body that cannot be read is not begun, as an attachment that cannot.
  if (!SettleBodySource()) return -1;
  ConnectToSMTPServer();
  if (!connection_.has_socket()) return -1;
  capabilities_.clear();  // only this session's EHLO counts
  int16_t status = Greet();
  if (status == 0) status = SendEnvelope();
  if (status == 0) status = DATA();
  mail_parameters_ = MailParameters();
  prepared_ = false;
  if (prepared_mime_) {
    // One message's storage is kept, as DATA keeps it.
    raw_text_.swap(prepared_text_);
    std::string().swap(prepared_text_);
    prepared_mime_ = false;
  }
  // Once the server has taken the message, a late or odd answer to QUIT cannot undo that.
  // A message cut off by its body source has closed the connection already.
  if (!body_failed_) QUIT();
  body_failed_ = false;
  return status;
}

int16_t CQVSMTPCtrl::SendEnvelope() {
  mail_parameters_ = MailParameters();
  prepared_ = false;
  if (capabilities_.empty()) {  // HELO: the classic commands
    int16_t status = MAIL();
    return status == 0 ? RCPT() : status;
  }
  const bool eight_bit_offered = HasEhloKeyword(capabilities_, "8BITMIME");
  uint64_t limit = 0, size = 0;
  const bool size_offered = ExtensionSizeLimit(capabilities_, &limit);
  if (!PrepareMessage(eight_bit_offered, size_offered ? &size : nullptr)) return -1;
  bool ascii_addresses = mime::IsAscii(CleanAddress(sender_));
  for (const std::string* list : {&recipient_, &cc_, &bc_}) {
    if (mime::IsAscii(*list)) continue;  // only a list with 8-bit bytes needs a closer look
    for (const std::string& address : SplitAddressList(*list)) {
      ascii_addresses = ascii_addresses && mime::IsAscii(CleanAddress(address));
    }
  }
  const bool utf8_offered = HasEhloKeyword(capabilities_, "SMTPUTF8");
  constexpr int16_t kMailboxNameNotAllowed = 553, kExceedsStorage = 552;
  if (!ascii_addresses && !utf8_offered) return kMailboxNameNotAllowed;
  // The size as sent (its dots doubled: a bound that errs on the large side).
  if (size_offered && limit > 0 && size > limit) return kExceedsStorage;
  mail_parameters_.size = size_offered;
  mail_parameters_.message_size = size;
  mail_parameters_.eight_bit = prepared_eight_bit_ && eight_bit_offered;
  mail_parameters_.utf8 = !ascii_addresses;
  prepared_ = true;
  if (fast_reply_ && HasEhloKeyword(capabilities_, "PIPELINING")) return PipelinedEnvelope();
  int16_t status = MAIL();
  return status == 0 ? RCPT() : status;
}

int16_t CQVSMTPCtrl::PipelinedEnvelope() {
  // The commands into one text (a copy: an event handler may rewrite the lists while the
  // replies are reported).
  std::string all = MailFromLine(sender_, mail_parameters_);
  size_t commands = 1;
  for (const std::string* list : {&recipient_, &cc_, &bc_}) {
    for (const std::string& address : SplitAddressList(*list)) {
      all += "RCPT TO: <";
      all += CommandValue(CleanAddress(address));
      all += ">\r\n";
      ++commands;
    }
  }
  const int32_t recv_ms = ResolveTimeout(recv_timeout_, kCommandRecvMs);
  connection_.BeginCommand();
  connection_.ExpectReply(ReplyShape::kSmtp);
  connection_.CatchUp(recv_ms);
  connection_.SendPacket(all, ResolveTimeout(send_timeout_, kDefaultSendTimeoutMs));

  // The replies, however the server cuts them, into one text (each reply's end noted); their
  // events come afterwards.
  deferring_packets_ = true;
  deferred_packets_.clear();
  std::vector<size_t> ends;  // where each complete reply ends in deferred_packets_
  ends.reserve(commands);
  size_t taken = 0;
  std::string chunk;
  while (ends.size() < commands) {
    const size_t length = FirstReplyLength(std::string_view(deferred_packets_).substr(taken));
    if (length > 0) {
      taken += length;
      ends.push_back(taken);
      continue;
    }
    connection_.ExpectReply(ReplyShape::kSmtp);
    if (connection_.ReceivePacket(chunk, recv_ms) == 0 || !connection_.has_socket()) break;
  }
  deferring_packets_ = false;
  // Taken out of the member: a handler of the events below may send commands of its own.
  std::string replies;
  replies.swap(deferred_packets_);

  // As one at a time: each command's PacketSent, then its reply's PacketReceived, until the
  // first refusal.
  for (size_t i = 0; i < commands; ++i) {
    FireEvent(kEventPacketSent);
    std::string_view reply;
    if (i < ends.size()) {
      const size_t begin = i == 0 ? 0 : ends[i - 1];
      reply = std::string_view(replies).substr(begin, ends[i] - begin);
    }
    if (!reply.empty() && HasEventSinks()) {
      FireEvent(kEventPacketReceived, {Value::String(std::string(reply))});
    }
    const int32_t code = ParseReplyCode(std::string(reply));
    if (code != kCodeOk) return static_cast<int16_t>(code);
  }
  return 0;
}

int16_t CQVSMTPCtrl::ExpandMailList() {
  ConnectToSMTPServer();
  if (!connection_.has_socket()) return -1;
  // Over TLS the session greets with EHLO first (the specified form sends EXPN at once).
  int16_t status = GetSecurity() == kSecurityPlaintext && user_name_.empty() ? 0 : Greet();
  if (status == 0) status = EXPN();
  QUIT();
  return status;
}

}  // namespace qvmail
