// CQVPOPCtrl, the POP3 retrieval control: its properties, persistence and reset, the POP3
// commands, RETR with its capture file, and the events they fire.
#ifndef QVMAIL_POP_POP_CTRL_H_
#define QVMAIL_POP_POP_CTRL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "framework/byte_sink.h"
#include "framework/capture_file.h"
#include "framework/control_base.h"
#include "pop/pop_reply_reader.h"
#include "pop/pop_text.h"
#include "transport/connection.h"
#include "transport/mail_control.h"
#include "transport/socket.h"
#include "transport/sound.h"

namespace qvmail {

// What a batch retrieval (CQVPOPCtrl::RetrieveBatch) tells its caller, message by message.
class PopBatchHandler {
 public:
  virtual ~PopBatchHandler() = default;
  // The reply to "RETR number" begins: the sink that receives the message's bytes (null:
  // none), as RETR hands them to its message sink.
  virtual ByteSink* OpenMessage(int32_t number) = 0;
  // That reply ended: status 0 when the message came whole, 227 when it was refused or cut
  // short. True asks for "DELE number" in the same session.
  virtual bool CloseMessage(int32_t number, int16_t status) = 0;
  // The reply to a DELE asked for: 0 when accepted, 226 when refused or missing.
  virtual void Deleted(int32_t number, int16_t status) = 0;
};

// ConnectionEvents comes first: the connection, in MailControl, holds it from its construction.
class CQVPOPCtrl : private ConnectionEvents, private ChunkTap, public MailControl {
 public:
  // Event DISPIDs.
  enum Event : int32_t {
    kEventWSAError = 1,
    kEventSocketClosed = 2,
    kEventMessageReceived = 3,
    kEventSTATReceived = 4,
    kEventPacketReceived = 5,
    kEventPacketSent = 6,
  };
  // Property DISPIDs (the ones a setter reports through BoundPropertyChanged).
  enum Property : int32_t {
    kDispListBoxName = 1,
    kDispHostName = 2,
    kDispHostAddress = 3,
    kDispUserName = 4,
    kDispPassword = 5,
    kDispMailPort = 6,
    kDispMessageNumber = 13,
    kDispWSAErrorWAV = 15,
    kDispSocketClosedWAV = 16,
    kDispPacketReceivedWAV = 17,
    kDispPacketSentWAV = 18,
    kDispMessageReceivedWAV = 19,
    kDispSTATReceivedWAV = 20,
    kDispPOPServerConnectionWAV = 21,
    kDispPOPServerConnectionClosedWAV = 22,
    kDispRecvTimeout = 23,
    kDispSendTimeout = 24,
    kDispLocalFileName = 25,
    kDispFastReply = 38,  // after AboutBox: the classic members keep their numbers
    kDispSecurity = 39,   // the first of MailControl's shared members, 39-44
    kDispCAPA = 45,
    kDispAUTH = 46,
    kDispMessageSizeLimit = 47,
    kDispTopLines = 50,
    kDispDecodedSubject = 54,
    kDispDecodedSender = 55,
    kDispMessageText = 56,
    kDispAttachmentFolder = 57,
    kDispAttachments = 58,
  };
  static constexpr int32_t kDefaultMessageSizeLimit = 1000000;
  // Sound numbers of PlayEventSound.
  enum Sound : int32_t {
    kSoundMessageReceived = 1,
    kSoundSTATReceived = 2,
    kSoundPOPServerConnection = 3,
    kSoundWSAError = 4,
    kSoundSocketClosed = 5,
    kSoundPOPServerConnectionClosed = 6,
    kSoundPacketReceived = 7,
    kSoundPacketSent = 8,
  };

  // `sockets` and `player` must outlive the control; null `player` means the platform's.
  explicit CQVPOPCtrl(SocketLayer& sockets = PlatformSocketLayer(), SoundPlayer* player = nullptr);
  ~CQVPOPCtrl() override;

  // Properties. Every setter of a read/write property stores, marks the control modified and
  // reports the change by DISPID; the setters of the seven result properties do nothing.
  const ObjectRef& GetListBoxName() const { return list_box_name_; }
  void SetListBoxName(ObjectRef object);  // notifies DISPID 1, then marks modified
  const std::string& GetHostName() const { return host_name_; }
  void SetHostName(const std::string& v);
  const std::string& GetHostAddress() const { return host_address_; }
  void SetHostAddress(const std::string& v);
  const std::string& GetUserName() const { return user_name_; }
  void SetUserName(const std::string& v);
  const std::string& GetPassword() const { return password_; }
  void SetPassword(const std::string& v);
  int16_t GetMailPort() const { return mail_port_; }
  void SetMailPort(int16_t v);
  const std::string& GetMessage() const { return retrieved_.message; }
  void SetMessage(const std::string&) {}
  const std::string& GetMessageBody() const { return retrieved_.body; }
  void SetMessageBody(const std::string&) {}
  const std::string& GetSender() const { return retrieved_.sender; }
  void SetSender(const std::string&) {}
  int16_t GetTotalMessages() const { return total_messages_; }
  void SetTotalMessages(int16_t) {}
  const std::string& GetMessageHeader() const { return retrieved_.header; }
  void SetMessageHeader(const std::string&) {}
  const std::string& GetMessageSubject() const { return retrieved_.subject; }
  void SetMessageSubject(const std::string&) {}
  const std::string& GetMessageNumber() const { return message_number_; }
  void SetMessageNumber(const std::string& v);
  const std::string& GetMessageDate() const { return retrieved_.date; }
  void SetMessageDate(const std::string&) {}
  const std::string& GetWSAErrorWAV() const { return wsa_error_wav_; }
  void SetWSAErrorWAV(const std::string& v);
  const std::string& GetSocketClosedWAV() const { return socket_closed_wav_; }
  void SetSocketClosedWAV(const std::string& v);
  const std::string& GetPacketReceivedWAV() const { return packet_received_wav_; }
  void SetPacketReceivedWAV(const std::string& v);
  const std::string& GetPacketSentWAV() const { return packet_sent_wav_; }
  void SetPacketSentWAV(const std::string& v);
  const std::string& GetMessageReceivedWAV() const { return message_received_wav_; }
  void SetMessageReceivedWAV(const std::string& v);
  const std::string& GetSTATReceivedWAV() const { return stat_received_wav_; }
  void SetSTATReceivedWAV(const std::string& v);
  const std::string& GetPOPServerConnectionWAV() const { return pop_server_connection_wav_; }
  void SetPOPServerConnectionWAV(const std::string& v);
  const std::string& GetPOPServerConnectionClosedWAV() const {
    return pop_server_connection_closed_wav_;
  }
  void SetPOPServerConnectionClosedWAV(const std::string& v);
  int32_t GetRecvTimeout() const { return recv_timeout_; }
  void SetRecvTimeout(int32_t v);
  int32_t GetSendTimeout() const { return send_timeout_; }
  void SetSendTimeout(int32_t v);
  const std::string& GetLocalFileName() const { return local_file_name_; }
  void SetLocalFileName(const std::string& v);
  // False (the default): every reply ends only after 500 ms without data. True: a reply ends
  // as soon as the protocol says it is complete (a line; for RETR, and LIST without a number,
  // the line "."), with the same time-out for its first data and the same events.
  bool GetFastReply() const { return fast_reply_; }
  void SetFastReply(bool v);
  // The size that a kept reply stays below (Message and the other results of RETR and TOP
  // among them); 0: no limit. A negative value is refused with kCtlEInvalidPropertyValue and
  // leaves the property unchanged.
  int32_t GetMessageSizeLimit() const { return message_size_limit_; }
  HResult SetMessageSizeLimit(int32_t v);
  // Whether the last RETR or TOP left part of its reply out for MessageSizeLimit.
  bool GetTruncated() const { return retrieval_truncated_; }
  void SetTruncated(bool) {}
  // The unique id of the last UIDL with a MessageNumber; after a listing, its entries ("n uid")
  // joined by CR LF. Emptied by a UIDL that fails.
  const std::string& GetUniqueID() const { return unique_id_; }
  void SetUniqueID(const std::string&) {}
  // The number of body lines TOP asks for.
  int16_t GetTopLines() const { return top_lines_; }
  void SetTopLines(int16_t v);
  // The retrieved message read as MIME, in UTF-8 (the classic properties keep the raw texts):
  // MessageSubject and Sender with their encoded words decoded, and the first text/plain part
  // without its transfer encoding. Their setters do nothing.
  const std::string& GetDecodedSubject() const { return decoded_subject_; }
  void SetDecodedSubject(const std::string&) {}
  const std::string& GetDecodedSender() const { return decoded_sender_; }
  void SetDecodedSender(const std::string&) {}
  const std::string& GetMessageText() const { return message_text_; }
  void SetMessageText(const std::string&) {}
  // When not empty, RETR saves each attachment of the message into this folder under a safe
  // name of its own (mime::SafeFileName; a numbered name instead of an existing file's) and
  // lists the saved files' paths in Attachments, CR LF separated.
  const std::string& GetAttachmentFolder() const { return attachment_folder_; }
  void SetAttachmentFolder(const std::string& v);
  const std::string& GetAttachments() const { return attachments_; }
  void SetAttachments(const std::string&) {}

  // Methods; each returns its 16-bit status (ConnectToPOPServer: the socket number).
  void CleanupConnection();
  int16_t DELE();
  int16_t LIST();
  int16_t NOOP();
  int16_t PASS();
  int16_t QUIT();
  int16_t RETR();
  int16_t RSET();
  int16_t STAT();
  int16_t USER();
  // With Security 1, STLS follows the greeting; with 2 the handshake precedes it. A failed
  // upgrade closes the socket (WSAError 1101-1105; SecurityStatus says why) and returns 0.
  int16_t ConnectToPOPServer();
  // CAPA: the capability lines into Capabilities; 0 on "+OK", else 229.
  int16_t CAPA();
  // AUTH with UserName and Password (an OAuth 2 token for XOAUTH2) by AuthMechanism, or the one
  // picked from the SASL capability (CAPA first when none is known); 0 on "+OK", else 230.
  // Nothing is sent before TLS unless Security is 0.
  int16_t AUTH();
  // "UIDL n" with a MessageNumber, else the listing into ListBoxName's list box; 231 on failure.
  int16_t UIDL();
  // "TOP n lines", collected and parsed as RETR's reply; 232 on failure.
  int16_t TOP();

  // Library operations (no automation member).
  //
  // While `sink` is set, RETR and TOP hand it the message as it arrives: its own bytes, the
  // dot-stuffing removed, the terminating line left out, whatever MessageSizeLimit keeps. Such
  // a retrieval returns 0 only when the terminating line came. `sink` must outlive its use.
  void set_message_sink(ByteSink* sink) { message_sink_ = sink; }
  // Retrieves `numbers` in order in one run: "RETR n" for each, up to `window` commands ahead
  // of the replies (1: one at a time; more needs the server's PIPELINING), with "DELE n" sent
  // whenever the handler asks for it. Each reply fires the events and sets the properties of
  // one RETR (each command PacketSent, each chunk of the reply PacketReceived, then
  // MessageReceived); a reply ends when the protocol says so. Returns 0 when every message came
  // whole and every DELE was accepted, else the first failing status (227 or 226); a reply that
  // does not come within the RETR time-out (or a closed connection) ends the run at once.
  int16_t RetrieveBatch(const std::vector<int32_t>& numbers, size_t window,
                        PopBatchHandler& handler);

  void DoPropExchange(PropExchange& px) override;
  void OnResetState() override;

  // Internal operations, public for tests and hosts.
  int32_t PlayEventSound(int32_t number);
  int16_t POPCommand(int32_t code);
  void ClearMessageProperties();
  void set_sound_player(SoundPlayer* player);  // null: the platform's
  bool truncated() const { return connection_.truncated(); }
  const std::string& last_packet() const { return connection_.last_packet(); }
  // 220 after a greeting that did not begin with "+OK", 0 after a good one.
  int16_t greeting_status() const { return greeting_status_; }
  uint32_t loaded_version() const { return loaded_version_; }

 private:
  void OnWsaError(int16_t error_number) override;
  void OnPacketReceived(std::string_view text) override;
  void OnSocketClosed() override;
  void OnChunk(const char* data, size_t size) override;
  // Sends `text`, fires PacketSent, and collects the reply under the command's time-out.
  void Exchange(const std::string& text, int32_t code, std::string* reply);
  // The same for the commands beyond the classic ones, whose replies end by the protocol.
  void ExchangeLine(const std::string& text, int32_t code, std::string* reply);
  bool UpgradeWithStls();
  int16_t RunCapa();
  int16_t RunAuth();
  int16_t RunCommand(int32_t code);
  // The reply shape a command expects: `fast` with FastReply, else only silence ends a reply.
  ReplyShape Shape(ReplyShape fast) const { return fast_reply_ ? fast : ReplyShape::kQuiet; }
  int16_t Retrieve(int32_t code, const std::string& text);
  int16_t RunRetrieve(int32_t code, const std::string& text);
  int16_t RunUidl();
  // Applies the parse of a retrieval reply (with its status line) to the result properties.
  void TakeMessage(std::string& reply, bool truncated);
  size_t ReplyCap() const { return static_cast<size_t>(message_size_limit_); }
  // DecodedSubject, DecodedSender, MessageText and the saved attachments of the message just
  // parsed into retrieved_.
  void ReadMime();
  void OpenCapture();
  void CloseCapture();

  SoundPlayer* player_;
  std::string pop_server_connection_wav_, pop_server_connection_closed_wav_, message_received_wav_,
      stat_received_wav_, packet_received_wav_, packet_sent_wav_, socket_closed_wav_,
      wsa_error_wav_;
  std::string host_name_, host_address_, user_name_, password_, message_number_;
  // The result properties Message, MessageHeader, MessageBody, Sender, MessageDate and
  // MessageSubject; their storage is kept for the next retrieval, as is retr_buffer_'s.
  ParsedMessage retrieved_;
  std::string retr_buffer_;
  std::string decoded_subject_, decoded_sender_, message_text_, attachment_folder_, attachments_;
  int16_t total_messages_ = 0;
  int16_t mail_port_ = 110;
  int32_t recv_timeout_ = -1;
  int32_t send_timeout_ = -1;
  bool fast_reply_ = false;
  CaptureFile capture_file_;
  bool capture_open_ = false;
  std::string local_file_name_;
  ObjectRef list_box_name_;
  int16_t greeting_status_ = 0;
  uint64_t chunks_received_ = 0;  // every chunk ReceivePacket announced, for RETR's passes
  uint32_t loaded_version_ = kPersistVersion10;
  int32_t message_size_limit_ = kDefaultMessageSizeLimit;
  int16_t top_lines_ = 0;
  bool retrieval_truncated_ = false;
  std::string unique_id_;
  ByteSink* message_sink_ = nullptr;
  PopReplyReader reader_;  // the reply of the retrieval under way, fed by OnChunk
};

}  // namespace qvmail

#endif  // QVMAIL_POP_POP_CTRL_H_
