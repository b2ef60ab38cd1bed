// CQVSMTPCtrl, the SMTP sending control: its properties, persistence and reset, the SMTP
// commands, DATA with the composed message, EXPN into the host's list box, and the composite
// SendMail and ExpandMailList.
#ifndef QVMAIL_SMTP_SMTP_CTRL_H_
#define QVMAIL_SMTP_SMTP_CTRL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/byte_sink.h"
#include "framework/control_base.h"
#include "smtp/smtp_text.h"
#include "transport/connection.h"
#include "transport/mail_control.h"
#include "transport/socket.h"
#include "transport/sound.h"

namespace qvmail {

extern const char kDefaultXMailer[];  // "Vornel Tavrel ActiveX Mail Control"

// ConnectionEvents comes first: the connection, in MailControl, holds it from its construction.
class CQVSMTPCtrl : private ConnectionEvents, public MailControl {
 public:
  // DISPIDs of the members beyond the specified ones (FastReply is 37).
  enum Property : int32_t {
    kDispSecurity = 38,  // the first of MailControl's shared members, 38-43
    kDispUserName = 44,
    kDispPassword = 45,
    kDispEHLO = 46,
    kDispAUTH = 47,
  };
  enum Event : int32_t {
    kEventWSAError = 1,
    kEventPacketReceived = 2,
    kEventPacketSent = 3,
    kEventListBoxPopulated = 4,
    kEventSocketClosed = 5,
  };
  enum Sound : int32_t {
    kSoundListBoxPopulated = 1,
    kSoundSMTPServerConnection = 2,
    kSoundWSAError = 3,
    kSoundSocketClosed = 4,
    kSoundSMTPServerConnectionClosed = 5,
    kSoundPacketReceived = 6,
    kSoundPacketSent = 7,
  };

  // `sockets` and `player` must outlive the control; null `player` means the platform's.
  explicit CQVSMTPCtrl(SocketLayer& sockets = PlatformSocketLayer(), SoundPlayer* player = nullptr);
  ~CQVSMTPCtrl() override;

  // Properties. Every setter but SetListBoxName stores, marks modified, then reports the change.
  const ObjectRef& GetListBoxName() const { return list_box_name_; }
  void SetListBoxName(ObjectRef object);  // notifies DISPID 1, then marks modified
  int16_t GetMailPort() const { return mail_port_; }
  void SetMailPort(int16_t v);
  const std::string& GetHostName() const { return host_name_; }
  void SetHostName(const std::string& v);
  const std::string& GetHostAddress() const { return host_address_; }
  void SetHostAddress(const std::string& v);
  const std::string& GetSender() const { return sender_; }
  void SetSender(const std::string& v);
  const std::string& GetDomainName() const { return domain_name_; }
  void SetDomainName(const std::string& v);
  const std::string& GetRecipient() const { return recipient_; }
  void SetRecipient(const std::string& v);
  const std::string& GetMailList() const { return mail_list_; }
  void SetMailList(const std::string& v);
  const std::string& GetMessageBody() const { return message_body_; }
  void SetMessageBody(const std::string& v);
  // The same as SetMessageBody, taking the text over without a copy (for a large body).
  void TakeMessageBody(std::string v);
  // The body read from `source` in place of MessageBody each time the message is written, so
  // that a large body is never held whole (the command line's --body-file). SendMail reads it
  // once first: a body that is not ASCII, or a message that needs MIME anyway, is read whole
  // into MessageBody then (MIME encodes the whole text); else DATA reads it again as it writes
  // (and the SIZE count once more). A source that fails stops SendMail before MAIL, or cuts the
  // message off without its terminating line and closes the connection, so that the server
  // never takes a shortened message. Null (the default): MessageBody. It outlives the sends.
  void set_body_source(ByteSource* source) { body_source_ = source; }
  const std::string& GetMessageSubject() const { return message_subject_; }
  void SetMessageSubject(const std::string& v);
  const std::string& GetBC() const { return bc_; }
  void SetBC(const std::string& v);
  const std::string& GetCC() const { return cc_; }
  void SetCC(const std::string& v);
  const std::string& GetWSAErrorWAV() const { return wsa_error_wav_; }
  void SetWSAErrorWAV(const std::string& v);
  const std::string& GetSocketClosedWAV() const { return socket_closed_wav_; }
  void SetSocketClosedWAV(const std::string& v);
  const std::string& GetPacketReceivedWAV() const { return packet_received_wav_; }
  void SetPacketReceivedWAV(const std::string& v);
  const std::string& GetPacketSentWAV() const { return packet_sent_wav_; }
  void SetPacketSentWAV(const std::string& v);
  const std::string& GetListBoxPopulatedWAV() const { return list_box_populated_wav_; }
  void SetListBoxPopulatedWAV(const std::string& v);
  const std::string& GetSMTPServerConnectionWAV() const { return smtp_server_connection_wav_; }
  void SetSMTPServerConnectionWAV(const std::string& v);
  const std::string& GetSMTPServerConnectionClosedWAV() const {
    return smtp_server_connection_closed_wav_;
  }
  void SetSMTPServerConnectionClosedWAV(const std::string& v);
  int32_t GetRecvTimeout() const { return recv_timeout_; }
  void SetRecvTimeout(int32_t v);
  int32_t GetSendTimeout() const { return send_timeout_; }
  void SetSendTimeout(int32_t v);
  const std::string& GetXMailer() const { return x_mailer_; }
  void SetXMailer(const std::string& v);
  // False (the default): every reply ends only after 500 ms without data. True: a reply ends
  // as soon as the protocol says it is complete (its last line: the code followed by a blank,
  // or the bare code), with the same time-out for its first data and the same events.
  bool GetFastReply() const { return fast_reply_; }
  void SetFastReply(bool v);
  // The account for AUTH; Password is an OAuth 2 token for XOAUTH2. A stored form with a
  // Password is owner-only, as the POP3 control's.
  const std::string& GetUserName() const { return user_name_; }
  void SetUserName(const std::string& v);
  const std::string& GetPassword() const { return password_; }
  void SetPassword(const std::string& v);
  // Files to attach, their paths separated by CR LF (blank lines ignored): when not empty, DATA
  // sends a multipart/mixed message of the body and each file in base64 under its name.
  const std::string& GetAttachments() const { return attachments_; }
  void SetAttachments(const std::string& v);
  // When not empty, DATA sends this message as it stands (line ends normalized and
  // dot-stuffed) instead of composing one.
  const std::string& GetMessageSource() const { return message_source_; }
  void SetMessageSource(const std::string& v);
  // The size of each piece DATA sends (each one send and one PacketSent), 1 to 1,048,576; a
  // value outside is refused with kCtlEInvalidPropertyValue and leaves the property unchanged.
  int32_t GetDataPieceSize() const { return data_piece_size_; }
  HResult SetDataPieceSize(int32_t v);

  // Methods; each returns its status: 0, the server's reply code, or -1
  // (ConnectToSMTPServer: the socket number).
  int16_t MAIL();
  int16_t RCPT();
  int16_t HELO();
  int16_t EXPN();
  int16_t DATA();
  // With Security 1, EHLO and STARTTLS follow the greeting (the host then greets again); with 2
  // the handshake precedes the greeting. A failed upgrade closes the socket (WSAError
  // 1101-1105; SecurityStatus says why) and returns 0.
  int16_t ConnectToSMTPServer();
  // EHLO: like HELO (0 on 250); the extension lines of the reply go into Capabilities.
  int16_t EHLO();
  // AUTH with UserName and Password by AuthMechanism, or the one picked from the EHLO AUTH
  // line: 0 on 235, else the reply code; -1 when nothing could be sent (no usable mechanism
  // offered, or no TLS while Security is not 0).
  int16_t AUTH();
  int16_t QUIT();
  int16_t NOOP();
  void CleanupConnection();
  int16_t VRFY();
  int16_t RSET();
  int16_t SendMail();
  int16_t ExpandMailList();

  void DoPropExchange(PropExchange& px) override;
  void OnResetState() override;

  // Internal operations, public for tests and hosts.
  int32_t PlayEventSound(int32_t number);
  int32_t SendRcptTo(const std::string& address);  // the reply code of one RCPT
  int16_t SendAddressList(const std::string& list);
  int32_t ClearListBox();                            // 1 when "Clear" was performed
  int32_t AddListBoxItem(const std::string& entry);  // 1 when "AddItem" was performed
  void FillListBoxFromReply(const std::string& reply);
  std::string ComposeMessage();  // also records the date text
  const std::string& date_text() const { return date_text_; }
  void set_sound_player(SoundPlayer* player);  // null: the platform's
  uint32_t loaded_version() const { return loaded_version_; }

 private:
  void OnWsaError(int16_t error_number) override;
  void OnPacketReceived(std::string_view text) override;
  void OnSocketClosed() override;
  // Sends one command line, fires PacketSent, collects the reply and returns its code.
  // `last`: nothing follows on this connection (QUIT), so the sending side is ended once the
  // line is out.
  int32_t Command(const std::string& line, int32_t default_recv_timeout_ms, bool last = false);
  // The same with the reply's end by the protocol, for the commands beyond the classic ones.
  int32_t ProtocolCommand(const std::string& line, std::string* reply = nullptr);
  bool UpgradeWithStartTls();
  // SendMail's and ExpandMailList's greeting: EHLO (and AUTH) when Security or UserName ask for
  // them, else HELO as specified.
  int16_t Greet();
  // The shape of a reply: an SMTP reply with FastReply, else one that only silence ends.
  ReplyShape ReplyShapeNow() const { return fast_reply_ ? ReplyShape::kSmtp : ReplyShape::kQuiet; }
  // The DATA text into *text, recording the date text; `files` are the attachments' contents
  // in the order of Attachments.
  void ComposeInto(std::string* text, const std::vector<std::string>& files = {});
  // The raw MIME message (before its line ends and dots are made DATA's) into *raw. With
  // `eight_bit`, 8-bit text may go as it is (the server takes BODY=8BITMIME); returns whether
  // the text has 8-bit bytes.
  bool ComposeMimeText(const MessageFieldsView& fields, const std::vector<std::string>& files,
                       std::string* raw, bool eight_bit = false);
  // The DATA text into `writer` as it is read, recording the date text; the same bytes as
  // ComposeInto. With `prepared`, the message PrepareMessage made ready (its date, its MIME
  // text).
  // False when the body source failed on the way (the text is then incomplete).
  bool WriteDataText(const std::vector<std::string>& files, DataPieceWriter& writer,
                     bool prepared = false);
  // With a body source: reads it through once to decide whether it streams (ASCII, in a
  // message without MIME); if not, reads it whole into MessageBody and drops the source.
  // False when it cannot be read.
  bool SettleBodySource();
  // The body source from its start, block by block, into `take`; false when it fails.
  bool ReadBodySource(const std::function<void(std::string_view)>& take);
  // SendMail's message made ready before MAIL: the attachments read and a MIME text composed
  // (8bit when `eight_bit_offered` allows), its size as DATA will send it into *size when not
  // null (counted, not copied); false when an attachment cannot be read.
  bool PrepareMessage(bool eight_bit_offered, uint64_t* size);
  // A text property that DATA reads in place while its pieces go out: a handler of PacketSent
  // that replaces it leaves the text DATA reads alive until DATA ends.
  void KeepStreamedText(std::string& member);
  // SendMail's greeting uses EHLO (falling back to HELO when the server does not know it)
  // where an extension may serve: FastReply (PIPELINING), or a message that is not the
  // classic ASCII text (8BITMIME, SMTPUTF8, SIZE).
  bool WantsExtensions() const;
  // SendMail's MAIL and RCPT: after EHLO the message is prepared first, refused with 553 when
  // an address is not ASCII and SMTPUTF8 is not offered, and with 552 when it exceeds the SIZE
  // announced, before anything is sent; MAIL carries SIZE, BODY=8BITMIME and SMTPUTF8 where
  // offered and needed, and with FastReply and PIPELINING the commands go in one write.
  int16_t SendEnvelope();
  // MAIL and every RCPT in one write, their replies read in order; the statuses, the stop at
  // the first refusal and the events are those of the commands one at a time.
  int16_t PipelinedEnvelope();
  // The attachments' contents; false when a file cannot be read.
  bool ReadAttachmentFiles(std::vector<std::string>* files) const;
  // The paths of Attachments: its lines that are not empty.
  std::vector<std::string_view> AttachmentPaths() const;
  // Invokes method `name` of the list box by name; 1 when it succeeded.
  int32_t CallListBox(const char* name, const std::vector<Value>& args);

  SoundPlayer* player_;
  std::string date_text_;
  int streaming_ = 0;                    // DATA sends running (a handler may send again)
  std::vector<std::string> kept_texts_;  // texts replaced while DATA read them in place
  std::string list_box_populated_wav_, packet_received_wav_, packet_sent_wav_,
      smtp_server_connection_wav_, smtp_server_connection_closed_wav_, socket_closed_wav_,
      wsa_error_wav_;
  std::string host_name_, host_address_, message_body_, sender_, message_subject_, domain_name_,
      recipient_, mail_list_, bc_, cc_;
  int16_t mail_port_ = 25;
  int32_t recv_timeout_ = -1;
  int32_t send_timeout_ = -1;
  std::string x_mailer_;
  bool fast_reply_ = false;
  std::string user_name_, password_;
  std::string attachments_, message_source_;
  int32_t data_piece_size_ = 500;
  std::string raw_text_;            // the message before ToDataText, its storage kept
  MailParameters mail_parameters_;  // what SendMail's MAIL adds; none otherwise
  ByteSource* body_source_ = nullptr;
  bool body_failed_ = false;         // DATA closed the connection: the body source failed
  bool prepared_ = false;            // SendMail's message is ready for DATA
  bool prepared_mime_ = false;       // ... as the MIME text in prepared_text_
  bool prepared_eight_bit_ = false;  // ... and it has 8-bit bytes
  std::string prepared_text_;
  bool deferring_packets_ = false;  // PacketReceived texts go into deferred_packets_
  std::string deferred_packets_;
  ObjectRef list_box_name_;
  uint32_t loaded_version_ = kPersistVersion10;
};

}  // namespace qvmail

#endif  // QVMAIL_SMTP_SMTP_CTRL_H_
