// The dispatch and event tables of the POP3 control, and its type-library descriptions.
#include <iterator>

#include "pop/pop_ctrl.h"
#include "shell/about.h"
#include "shell/dispatch.h"
#include "shell/dispatch_bind.h"
#include "shell/shared_rows.h"

namespace qvmail {
namespace {

// The AboutBox entry of the table below points straight at this function, whereas bind::Method
// makes its entries from member functions of the control. The parameter is there to fit the
// entry's function type; it is unnamed because the box needs nothing from the control, so every
// instance shows the same one.
Value ShowAbout(CQVPOPCtrl&) {
  // The same kQVPOPAbout also goes into kQVPOPTables at the end, so the method and whatever reads
  // the tables work from one description.
  ShowAboutBox(kQVPOPAbout);
  // The AboutBox entry declares its result as VarType::kEmpty, so there is nothing to hand back
  // but a default Value. A result added here would also need another type in that entry.
  return Value();
}

// Properties, then methods, then AboutBox, then the members beyond the classic ones from
// FastReply on; every entry but AboutBox is numbered by position.
constexpr DispatchEntry<CQVPOPCtrl> kDispatch[] = {
    bind::Property<&CQVPOPCtrl::GetListBoxName, &CQVPOPCtrl::SetListBoxName>(
        "ListBoxName", 1, false, 1019,
        "Sets the name of a ListBox control that can be populated with the contents of a mail "
        "list.",
        MemberKind::kMemberProperty),
    bind::Property<&CQVPOPCtrl::GetHostName, &CQVPOPCtrl::SetHostName>(
        "HostName", 2, false, 1052, "Sets/Returns the name of the SMTP or POP server."),
    bind::Property<&CQVPOPCtrl::GetHostAddress, &CQVPOPCtrl::SetHostAddress>(
        "HostAddress", 3, false, 1051, "Sets/Returns the IP address of the SMTP or POP server."),
    bind::Property<&CQVPOPCtrl::GetUserName, &CQVPOPCtrl::SetUserName>(
        "UserName", 4, false, 1080,
        "Sets the username associated with the mailbox on the POP server."),
    bind::Property<&CQVPOPCtrl::GetPassword, &CQVPOPCtrl::SetPassword>(
        "Password", 5, false, 1069,
        "Sets the password used to access the mailbox from which you are retrieving messages."),
    bind::Property<&CQVPOPCtrl::GetMailPort, &CQVPOPCtrl::SetMailPort>(
        "MailPort", 6, false, 1056, "Sets/returns the port used for POP or SMTP services."),
    bind::Property<&CQVPOPCtrl::GetMessage, &CQVPOPCtrl::SetMessage>(
        "Message", 7, true, 1057,
        "Returns the text of the message retrieved from the POP server."
        "\r\nUnavailable at design time."),
    bind::Property<&CQVPOPCtrl::GetMessageBody, &CQVPOPCtrl::SetMessageBody>(
        "MessageBody", 8, true, 1058,
        "Returns the text of the message to retrieve (QVPOP) or sets the text of the message to "
        "send (QVSMTP)."
        "\r\nUnavailable at design time."),
    bind::Property<&CQVPOPCtrl::GetSender, &CQVPOPCtrl::SetSender>(
        "Sender", 9, true, 1073,
        "Sets (QVPOP)/Returns (QVSMTP) the message sender's address."
        "\r\nUnavailable at design time."),
    bind::Property<&CQVPOPCtrl::GetTotalMessages, &CQVPOPCtrl::SetTotalMessages>(
        "TotalMessages", 10, true, 1078,
        "Returns the number of messages in the connected mailbox on the POP server."
        "\r\nUnavailable at design time."),
    bind::Property<&CQVPOPCtrl::GetMessageHeader, &CQVPOPCtrl::SetMessageHeader>(
        "MessageHeader", 11, true, 1060,
        "Returns the header of the message retrieved from the POP server."
        "\r\nUnavailable at design time."),
    bind::Property<&CQVPOPCtrl::GetMessageSubject, &CQVPOPCtrl::SetMessageSubject>(
        "MessageSubject", 12, true, 1062,
        "Returns the subject of the message from the POP server (QVPOP) or sets the subject of the "
        "message to send (QVSMTP)."),
    bind::Property<&CQVPOPCtrl::GetMessageNumber, &CQVPOPCtrl::SetMessageNumber>(
        "MessageNumber", 13, false, 1061, "Identifies a specific message to the POP server."),
    bind::Property<&CQVPOPCtrl::GetMessageDate, &CQVPOPCtrl::SetMessageDate>(
        "MessageDate", 14, true, 1059,
        "Returns the date of the message retrieved from the POP server."),
    bind::Property<&CQVPOPCtrl::GetWSAErrorWAV, &CQVPOPCtrl::SetWSAErrorWAV>("WSAErrorWAV", 15,
                                                                             true, 0, nullptr),
    bind::Property<&CQVPOPCtrl::GetSocketClosedWAV, &CQVPOPCtrl::SetSocketClosedWAV>(
        "SocketClosedWAV", 16, true, 0, nullptr),
    bind::Property<&CQVPOPCtrl::GetPacketReceivedWAV, &CQVPOPCtrl::SetPacketReceivedWAV>(
        "PacketReceivedWAV", 17, true, 0, nullptr),
    bind::Property<&CQVPOPCtrl::GetPacketSentWAV, &CQVPOPCtrl::SetPacketSentWAV>(
        "PacketSentWAV", 18, true, 0, nullptr),
    bind::Property<&CQVPOPCtrl::GetMessageReceivedWAV, &CQVPOPCtrl::SetMessageReceivedWAV>(
        "MessageReceivedWAV", 19, true, 0, nullptr),
    bind::Property<&CQVPOPCtrl::GetSTATReceivedWAV, &CQVPOPCtrl::SetSTATReceivedWAV>(
        "STATReceivedWAV", 20, true, 0, nullptr),
    bind::Property<&CQVPOPCtrl::GetPOPServerConnectionWAV, &CQVPOPCtrl::SetPOPServerConnectionWAV>(
        "POPServerConnectionWAV", 21, true, 0, nullptr),
    bind::Property<&CQVPOPCtrl::GetPOPServerConnectionClosedWAV,
                   &CQVPOPCtrl::SetPOPServerConnectionClosedWAV>("POPServerConnectionClosedWAV", 22,
                                                                 true, 0, nullptr),
    bind::Property<&CQVPOPCtrl::GetRecvTimeout, &CQVPOPCtrl::SetRecvTimeout>(
        "RecvTimeout", 23, false, 1103,
        "Represents the amount of time (milliseconds) that the control waits for a response from "
        "the Mail host."),
    bind::Property<&CQVPOPCtrl::GetSendTimeout, &CQVPOPCtrl::SetSendTimeout>(
        "SendTimeout", 24, false, 1102,
        "Represents the amount of time (milliseconds) that the control waits for a response from "
        "the Mail host."),
    bind::Property<&CQVPOPCtrl::GetLocalFileName, &CQVPOPCtrl::SetLocalFileName>(
        "LocalFileName", 25, false, 1105, nullptr),
    bind::Method<&CQVPOPCtrl::CleanupConnection>("CleanupConnection", 26, 1043,
                                                 "Closes the socket and cleans up WinSock."),
    bind::Method<&CQVPOPCtrl::DELE>("DELE", 27, 1046,
                                    "Deletes a specific message from the mailbox."),
    bind::Method<&CQVPOPCtrl::LIST>("LIST", 28, 1055,
                                    "Requests that the POP server return the size of a specific "
                                    "message or the size of all messages in the mailbox."),
    bind::Method<&CQVPOPCtrl::NOOP>(
        "NOOP", 29, 1065, "Indicates whether the connection to the POP or SMTP server exists."),
    bind::Method<&CQVPOPCtrl::PASS>(
        "PASS", 30, 1068, "Sends the contents of the Password property to the POP server."),
    bind::Method<&CQVPOPCtrl::QUIT>("QUIT", 31, 1070,
                                    "Terminates the connection to the POP server."),
    bind::Method<&CQVPOPCtrl::RETR>("RETR", 32, 1071, "Retrieves a message from the POP server."),
    bind::Method<&CQVPOPCtrl::RSET>(
        "RSET", 33, 1072,
        "Returns the mailbox to the state that existed when it was connected to."),
    bind::Method<&CQVPOPCtrl::STAT>(
        "STAT", 34, 1075,
        "Updates the TotalMessages property with the number of unread messages in the mailbox."),
    bind::Method<&CQVPOPCtrl::USER>(
        "USER", 35, 1079, "Identifies the mailbox from which you want to receive messages."),
    bind::Method<&CQVPOPCtrl::ConnectToPOPServer>("ConnectToPOPServer", 36, 1044,
                                                  "Establishes a connection to a POP server."),
    {"AboutBox", kDispIdAboutBox, MemberKind::kMethod, VarType::kEmpty, false, 0, nullptr,
     &ShowAbout, nullptr},
    // Beyond the classic members, so that every one of them keeps its DISPID.
    bind::Property<&CQVPOPCtrl::GetFastReply, &CQVPOPCtrl::SetFastReply>(
        "FastReply", CQVPOPCtrl::kDispFastReply, false, 0,
        "End each reply as soon as the protocol says it is complete"),
    SharedRow<CQVPOPCtrl>(MailControl::kSharedSecurity),
    SharedRow<CQVPOPCtrl>(MailControl::kSharedVerifyCertificate),
    SharedRow<CQVPOPCtrl>(MailControl::kSharedTrustedCertificates),
    SharedRow<CQVPOPCtrl>(MailControl::kSharedSecurityStatus),
    SharedRow<CQVPOPCtrl>(MailControl::kSharedAuthMechanism),
    SharedRow<CQVPOPCtrl>(MailControl::kSharedCapabilities),
    bind::Method<&CQVPOPCtrl::CAPA>("CAPA", CQVPOPCtrl::kDispCAPA, 0,
                                    "Requests the server's capabilities into Capabilities."),
    bind::Method<&CQVPOPCtrl::AUTH>(
        "AUTH", CQVPOPCtrl::kDispAUTH, 0,
        "Authenticates with UserName and Password by the SASL mechanism of AuthMechanism."),
    bind::Property<&CQVPOPCtrl::GetMessageSizeLimit, &CQVPOPCtrl::SetMessageSizeLimit>(
        "MessageSizeLimit", CQVPOPCtrl::kDispMessageSizeLimit, false, 0,
        "Sets/Returns the size in bytes at which a reply is cut (0: no limit)"),
    bind::Property<&CQVPOPCtrl::GetTruncated, &CQVPOPCtrl::SetTruncated>(
        "Truncated", 48, false, 0,
        "Returns whether the last RETR or TOP cut its reply at MessageSizeLimit"),
    bind::Property<&CQVPOPCtrl::GetUniqueID, &CQVPOPCtrl::SetUniqueID>(
        "UniqueID", 49, false, 0,
        "Returns the unique id (or the listing) that the last UIDL received"),
    bind::Property<&CQVPOPCtrl::GetTopLines, &CQVPOPCtrl::SetTopLines>(
        "TopLines", CQVPOPCtrl::kDispTopLines, false, 0,
        "Sets/Returns the number of body lines that TOP asks for"),
    LastReplyRow<CQVPOPCtrl>(51),
    bind::Method<&CQVPOPCtrl::UIDL>(
        "UIDL", 52, 0,
        "Returns the unique id of a message, or lists those of every message in the ListBox"),
    bind::Method<&CQVPOPCtrl::TOP>(
        "TOP", 53, 0, "Retrieves the header and the first TopLines lines of a message"),
    bind::Utf8Property<&CQVPOPCtrl::GetDecodedSubject, &CQVPOPCtrl::SetDecodedSubject>(
        "DecodedSubject", CQVPOPCtrl::kDispDecodedSubject, false, 0,
        "Returns the subject of the retrieved message with its encoded words decoded"),
    bind::Utf8Property<&CQVPOPCtrl::GetDecodedSender, &CQVPOPCtrl::SetDecodedSender>(
        "DecodedSender", CQVPOPCtrl::kDispDecodedSender, false, 0,
        "Returns the sender of the retrieved message with its encoded words decoded"),
    bind::Utf8Property<&CQVPOPCtrl::GetMessageText, &CQVPOPCtrl::SetMessageText>(
        "MessageText", CQVPOPCtrl::kDispMessageText, false, 0,
        "Returns the first plain-text part of the retrieved message, decoded"),
    bind::Property<&CQVPOPCtrl::GetAttachmentFolder, &CQVPOPCtrl::SetAttachmentFolder>(
        "AttachmentFolder", CQVPOPCtrl::kDispAttachmentFolder, false, 0,
        "Sets/Returns the folder into which RETR saves the attachments of a message"),
    bind::Utf8Property<&CQVPOPCtrl::GetAttachments, &CQVPOPCtrl::SetAttachments>(
        "Attachments", CQVPOPCtrl::kDispAttachments, false, 0,
        "Returns the paths of the attachments saved by the last RETR, one per line"),
};
// A violation stops the build instead of reaching clients, which is why the table has to be
// constexpr. The 38 is the one-based position of FastReply: 25 properties and 11 methods take
// positions 1 to 36, and AboutBox, with its own id, is the 37th entry. The literal ids further
// down show the rule, as Truncated is the 48th entry and has id 48. Programs bound early to the
// control have these numbers compiled in, so a new member belongs at the end with the next id; an
// entry inserted higher up would shift the position of all that follow.
static_assert(DispIdsAscendAfterTheClassicMembers(kDispatch, std::size(kDispatch), 38));

// Each entry ends with its parameters and their count, and the two have to be changed together:
// WSAError lists one short and says 1, SocketClosed has empty braces and says 0. A container's
// event sink receives the event's id and its arguments rather than its name, so the ids, the
// parameter types and their order are a contract with existing programs. Changing the short of
// WSAError to a wider type, for example, would break handlers written for the present signature. A
// further event goes last, with id 7.
constexpr EventEntry kEvents[] = {
    {"WSAError",
     1,
     2015,
     "Fires when the control receives a WinSock error.",
     {{"error_number", VarType::kShort}},
     1},
    {"SocketClosed", 2, 2013, "Fires when the socket closes.", {}, 0},
    {"MessageReceived", 3, 2010, "Fires when QVPOP has received and parsed a message.", {}, 0},
    {"STATReceived", 4, 2014, "Fires when the TotalMeessages property is updated.", {}, 0},
    {"PacketReceived",
     5,
     2011,
     "Fires when the control receives a packet from the server.",
     {{"Packet", VarType::kString}},
     1},
    {"PacketSent", 6, 2012, "fires when QVPOP sens a packet to the POP server.", {}, 0},
};
// The events have no counterpart to AboutBox, so the plain rule holds for the whole table: the id
// is the one-based position, from WSAError at 1 to PacketSent at 6. Reordering the entries without
// renumbering them fails here, at compile time.
static_assert(DispIdsFollowPositions(kEvents, std::size(kEvents)));

// This describes the incoming side, the interface through which a container reads properties and
// calls methods. The hidden flag keeps it out of type browsers, where users are meant to see the
// control's class instead; the dispatchable flag marks it as usable through IDispatch. The GUID is
// its identity for programs already built against it, so it must stay the same as long as the
// members keep their meaning, and it must not be copied to another interface.
constexpr InterfaceDesc kDispatchInterface = {"_DQVPOP", "20A03037-701C-4502-B46B-41A16770D1CB",
                                              kTypeFlagHidden | kTypeFlagDispatchable,
                                              "Dispatch interface for QVPOP Control", 3};
// The direction is reversed here: the container implements this interface and the control calls it
// to fire the events of kEvents. It has a GUID of its own because a container asks for the
// connection point by that identifier. Unlike the dispatch interface it is not flagged as hidden.
constexpr InterfaceDesc kEventInterface = {"_DQVPOPEvents", "3ECDFBD5-EA50-4BB9-A5EC-4D7EBB6B7EFE",
                                           kTypeFlagDispatchable,
                                           "Event interface for QVPOP Control", 3};

}  // namespace

// This ties the class to its two interfaces. Both pointers refer to InterfaceDesc objects, so the
// compiler would not notice if they were swapped; the dispatch interface comes first and the event
// interface second. The can-create flag says that clients may create instances, and the control
// flag marks the class as a control for containers. The GUID is the class id stored in saved forms
// and the ProgID is the name scripts create the control by, so changing either cuts off existing
// users.
const ClassDesc kQVPOPClass = {"QVPOP",
                               "3DBA6527-A60F-448C-A48B-FBBB7F5F8E92",
                               kTypeFlagCanCreate | kTypeFlagControl,
                               "Vornel QVPOP Control",
                               3,
                               "QVMAIL.QVPOPCtrl.1",
                               &kDispatchInterface,
                               &kEventInterface};

const PageClassDesc kQVPOPPages[2] = {
    {"CQVPOPPropPage", "D8EAA379-F839-4F4B-975A-28B70C0828F9", "QVMAIL.QVPOPPropPage.1", 4},
    {"AddtlPPropPage", "803A1049-7EFB-42AA-8B14-EF07065611B3", "QVMAIL.AddtlPPropPage", 102},
};

// This is the one object that gathers everything above for the control. The entry tables are
// passed with their lengths, since a pointer to the first entry does not carry one; std::size
// takes the length from the array itself, so adding an entry needs no change here. The
// initializers are matched by position and must follow the order of the fields in ControlTables.
// What is pointed to has static storage duration, so the pointers stay valid for as long as the
// module is loaded, even though most of the tables are local to this source.
const ControlTables<CQVPOPCtrl> kQVPOPTables = {
    kDispatch, std::size(kDispatch), kEvents, std::size(kEvents), &kQVPOPClass, &kQVPOPAbout};

}  // namespace qvmail
