// The dispatch and event tables of the SMTP control, and its type-library descriptions.
#include <iterator>

#include "shell/about.h"
#include "shell/dispatch.h"
#include "shell/dispatch_bind.h"
#include "shell/shared_rows.h"
#include "smtp/smtp_ctrl.h"

namespace qvmail {
namespace {

// Gives ShowAboutBox the shape that a dispatch row calls: it takes the control and returns a
// Value. The control is unnamed because the box needs only the static kQVSMTPAbout. The empty
// Value matches the VarType::kEmpty in the AboutBox row, which the reference page prints as
// "nothing". That row is spelled out in braces because this is a free function, while the bind
// helpers in the table are given members of the control.
Value ShowAbout(CQVSMTPCtrl&) {
  ShowAboutBox(kQVSMTPAbout);
  return Value();
}

// Properties, then methods, then AboutBox, then the members beyond the classic ones from
// FastReply on; every entry but AboutBox is numbered by position.
constexpr DispatchEntry<CQVSMTPCtrl> kDispatch[] = {
    bind::Property<&CQVSMTPCtrl::GetListBoxName, &CQVSMTPCtrl::SetListBoxName>(
        "ListBoxName", 1, false, 1019,
        "Sets the name of a listbox control that can be populated with the contents of a mail "
        "list.",
        MemberKind::kMemberProperty),
    bind::Property<&CQVSMTPCtrl::GetMailPort, &CQVSMTPCtrl::SetMailPort>(
        "MailPort", 2, false, 1022, "Sets/Returns the port used for POP or SMTP services."),
    bind::Property<&CQVSMTPCtrl::GetHostName, &CQVSMTPCtrl::SetHostName>(
        "HostName", 3, false, 1016, "Sets/Returns the name of the SMTP or POP server."),
    bind::Property<&CQVSMTPCtrl::GetHostAddress, &CQVSMTPCtrl::SetHostAddress>(
        "HostAddress", 4, false, 1015, "Sets/Returns the IP address of the SMTP or POP server."),
    bind::Utf8Property<&CQVSMTPCtrl::GetSender, &CQVSMTPCtrl::SetSender>(
        "Sender", 5, false, 1034, "Sets (QVPOP)/Returns (QVSMTP) the message sender's address."),
    bind::Property<&CQVSMTPCtrl::GetDomainName, &CQVSMTPCtrl::SetDomainName>(
        "DomainName", 6, false, 1008,
        "Sets/Returns the name of the SMTP server to which you want to send a message."),
    bind::Utf8Property<&CQVSMTPCtrl::GetRecipient, &CQVSMTPCtrl::SetRecipient>(
        "Recipient", 7, false, 1033, "Sets the address to where you want to send a message."),
    bind::Property<&CQVSMTPCtrl::GetMailList, &CQVSMTPCtrl::SetMailList>(
        "MailList", 8, false, 1021,
        "Sets the name of the mail list whose members you want to view"),
    bind::Utf8Property<&CQVSMTPCtrl::GetMessageBody, &CQVSMTPCtrl::SetMessageBody>(
        "MessageBody", 9, false, 1023,
        "Returns the text of the message to retrieve (QVPOP) or sets the text of the message to "
        "send (QVSMTP)."),
    bind::Utf8Property<&CQVSMTPCtrl::GetMessageSubject, &CQVSMTPCtrl::SetMessageSubject>(
        "MessageSubject", 10, false, 1024,
        "Returns the subject of the message retrieved from the POP server (QVPOP) or sets the "
        "subject of the message to send (QVSMTP)."),
    bind::Utf8Property<&CQVSMTPCtrl::GetBC, &CQVSMTPCtrl::SetBC>(
        "BC", 11, false, 1002, "Sets the address(es) to which a blind carbon copy will be sent."),
    bind::Utf8Property<&CQVSMTPCtrl::GetCC, &CQVSMTPCtrl::SetCC>(
        "CC", 12, false, 1003, "Sets the address(es) to which a carbon copy will be sent."),
    bind::Property<&CQVSMTPCtrl::GetWSAErrorWAV, &CQVSMTPCtrl::SetWSAErrorWAV>("WSAErrorWAV", 13,
                                                                               true, 0, nullptr),
    bind::Property<&CQVSMTPCtrl::GetSocketClosedWAV, &CQVSMTPCtrl::SetSocketClosedWAV>(
        "SocketClosedWAV", 14, true, 0, nullptr),
    bind::Property<&CQVSMTPCtrl::GetPacketReceivedWAV, &CQVSMTPCtrl::SetPacketReceivedWAV>(
        "PacketReceivedWAV", 15, true, 0, nullptr),
    bind::Property<&CQVSMTPCtrl::GetPacketSentWAV, &CQVSMTPCtrl::SetPacketSentWAV>(
        "PacketSentWAV", 16, true, 0, nullptr),
    bind::Property<&CQVSMTPCtrl::GetListBoxPopulatedWAV, &CQVSMTPCtrl::SetListBoxPopulatedWAV>(
        "ListBoxPopulatedWAV", 17, true, 0, nullptr),
    bind::Property<&CQVSMTPCtrl::GetSMTPServerConnectionWAV,
                   &CQVSMTPCtrl::SetSMTPServerConnectionWAV>("SMTPServerConnectionWAV", 18, true, 0,
                                                             nullptr),
    bind::Property<&CQVSMTPCtrl::GetSMTPServerConnectionClosedWAV,
                   &CQVSMTPCtrl::SetSMTPServerConnectionClosedWAV>("SMTPServerConnectionClosedWAV",
                                                                   19, true, 0, nullptr),
    bind::Property<&CQVSMTPCtrl::GetRecvTimeout, &CQVSMTPCtrl::SetRecvTimeout>(
        "RecvTimeout", 20, false, 1103,
        "Represents the amount of time(milliseconds) that the control waits for a response from "
        "the Mail host."),
    bind::Property<&CQVSMTPCtrl::GetSendTimeout, &CQVSMTPCtrl::SetSendTimeout>(
        "SendTimeout", 21, false, 1102,
        "Represents the amount of time(milliseconds) that the control waits for a response from "
        "the Mail host."),
    bind::Property<&CQVSMTPCtrl::GetXMailer, &CQVSMTPCtrl::SetXMailer>(
        "XMailer", 22, false, 1104, "Identifies the application sending the mail."),
    bind::Method<&CQVSMTPCtrl::MAIL>(
        "MAIL", 23, 1020, "Forwards the value of the Sender property to the SMTP server."),
    bind::Method<&CQVSMTPCtrl::RCPT>(
        "RCPT", 24, 1031,
        "Sends the contents of the BX, CC, and Recipient properties to the SMTP host server."),
    bind::Method<&CQVSMTPCtrl::HELO>(
        "HELO", 25, 1014, "Idetifies the sender's SMTP server to the recipient's SMTP server."),
    bind::Method<&CQVSMTPCtrl::EXPN>("EXPN", 26, 1012,
                                     "Returns a list of subscribers to a mail list."),
    bind::Method<&CQVSMTPCtrl::DATA>("DATA", 27, 1007, "Sends the message to the SMTP server."),
    bind::Method<&CQVSMTPCtrl::ConnectToSMTPServer>(
        "ConnectToSMTPServer", 28, 1005,
        "Establishes a connection to the mail sender's SMTP server."),
    bind::Method<&CQVSMTPCtrl::QUIT>("QUIT", 29, 1030,
                                     "Terminates the connection to the SMTP server."),
    bind::Method<&CQVSMTPCtrl::NOOP>(
        "NOOP", 30, 1027, "Indicates whether the connection to the POP or SMTP server exists."),
    bind::Method<&CQVSMTPCtrl::CleanupConnection>("CleanupConnection", 31, 1004,
                                                  "Closes the socket and cleans up WinSock."),
    bind::Method<&CQVSMTPCtrl::VRFY>(
        "VRFY", 32, 1038, "Lets you verify whether a specified name exists on your system."),
    bind::Method<&CQVSMTPCtrl::RSET>("RSET", 33, 1032, "Terminates the current mail transaction."),
    bind::Method<&CQVSMTPCtrl::SendMail>("SendMail", 34, 1101, "Sends a mail message."),
    bind::Method<&CQVSMTPCtrl::ExpandMailList>("ExpandMailList", 35, 1100,
                                               "Retrieves a mail list from an SMTP server."),
    {"AboutBox", kDispIdAboutBox, MemberKind::kMethod, VarType::kEmpty, false, 0, nullptr,
     &ShowAbout, nullptr},
    // Beyond the classic members, so that every one of them keeps its DISPID.
    bind::Property<&CQVSMTPCtrl::GetFastReply, &CQVSMTPCtrl::SetFastReply>(
        "FastReply", 37, false, 0, "End each reply as soon as the protocol says it is complete"),
    SharedRow<CQVSMTPCtrl>(MailControl::kSharedSecurity),
    SharedRow<CQVSMTPCtrl>(MailControl::kSharedVerifyCertificate),
    SharedRow<CQVSMTPCtrl>(MailControl::kSharedTrustedCertificates),
    SharedRow<CQVSMTPCtrl>(MailControl::kSharedSecurityStatus),
    SharedRow<CQVSMTPCtrl>(MailControl::kSharedAuthMechanism),
    SharedRow<CQVSMTPCtrl>(MailControl::kSharedCapabilities),
    bind::Property<&CQVSMTPCtrl::GetUserName, &CQVSMTPCtrl::SetUserName>(
        "UserName", CQVSMTPCtrl::kDispUserName, false, 0,
        "Sets the user name for AUTH on the SMTP server."),
    bind::Property<&CQVSMTPCtrl::GetPassword, &CQVSMTPCtrl::SetPassword>(
        "Password", CQVSMTPCtrl::kDispPassword, false, 0,
        "Sets the password (or OAuth 2 token for XOAUTH2) for AUTH on the SMTP server."),
    bind::Method<&CQVSMTPCtrl::EHLO>(
        "EHLO", CQVSMTPCtrl::kDispEHLO, 0,
        "Greets the SMTP server like HELO and collects its extensions into Capabilities."),
    bind::Method<&CQVSMTPCtrl::AUTH>(
        "AUTH", CQVSMTPCtrl::kDispAUTH, 0,
        "Authenticates with UserName and Password by the SASL mechanism of AuthMechanism."),
    LastReplyRow<CQVSMTPCtrl>(48),
    bind::Property<&CQVSMTPCtrl::GetAttachments, &CQVSMTPCtrl::SetAttachments>(
        "Attachments", 49, false, 0,
        "Sets/Returns the files sent with the message, one path per line"),
    bind::Utf8Property<&CQVSMTPCtrl::GetMessageSource, &CQVSMTPCtrl::SetMessageSource>(
        "MessageSource", 50, false, 0,
        "Sets/Returns a complete message that DATA sends as it stands instead of composing one"),
    bind::Property<&CQVSMTPCtrl::GetDataPieceSize, &CQVSMTPCtrl::SetDataPieceSize>(
        "DataPieceSize", 51, false, 0,
        "Sets/Returns the size of each piece of the message that DATA sends"),
};
// Stops the build when the numbering breaks. The classic members hold 1 to 35 and AboutBox, the
// 36th row, has a DISPID of its own, so FastReply is both row 37 and DISPID 37. Ten rows lie
// between it and LastReply at 48, which leaves them exactly 38 to 47 if they ascend. The shared
// rows compute their DISPIDs as kDispSecurity plus the SharedMember value, so they must stay in
// that enum's order. Add a new member at the end, next with 52: scripts and compiled hosts may
// hold the existing numbers.
static_assert(DispIdsAscendAfterTheClassicMembers(kDispatch, std::size(kDispatch), 37));

// Each row gives the name, DISPID, help context, help string, parameters and parameter count. The
// count is written by hand and must agree with the list before it: ControlSection trusts it and
// reads the first parameter only when it is 1. The help contexts follow an order of their own, so
// WSAError has DISPID 1 but context 2007, and neither number can be derived from the other. The
// error number is declared as a 16-bit integer, in line with the event values that the reference
// page describes, the Windows Sockets code less 10000.
constexpr EventEntry kEvents[] = {
    {"WSAError",
     1,
     2007,
     "Fires when the control receives a WinSock error.",
     {{"error_number", VarType::kShort}},
     1},
    {"PacketReceived",
     2,
     2004,
     "Fires when the control receives a packet from the server.",
     {{"Packet", VarType::kString}},
     1},
    {"PacketSent", 3, 2005, "Fires when QVSMTP sends a packet to the SMTP server.", {}, 0},
    {"ListBoxPopulated", 4, 2003, "Fires when the ListBox control has been filled.", {}, 0},
    {"SocketClosed", 5, 2006, "Fires when the socket closes.", {}, 0},
};
// Ties each event's DISPID to its place in the array, counted from 1: SocketClosed is the fifth
// row and has 5. No row is exempt, as AboutBox is among the members, so the check needs no
// starting number. A host's event handler receives the DISPID and not the name, so reordering or
// inserting rows and then renumbering them to satisfy this check would send existing handlers the
// wrong events. Append new events instead.
static_assert(DispIdsFollowPositions(kEvents, std::size(kEvents)));

// The interface through which a host reads properties and calls methods, those listed in
// kDispatch. The GUID is its identity: hosts built against the type library ask for the interface
// by this value, so it must stay the same while they are in use. It is stored without braces,
// because the reference page adds them. The hidden flag keeps the interface out of object
// browsers, where a user picks the control's class and not this name.
constexpr InterfaceDesc kDispatchInterface = {"_DQVSMTP", "0C68BAED-2820-4404-A484-0C8AA9CBF7D9",
                                              kTypeFlagHidden | kTypeFlagDispatchable,
                                              "Dispatch interface for QVSMTP Control", 2};
// The outgoing interface: the control calls it and the host implements it, with kEvents listing
// its members. A host finds the matching connection point by this GUID, so a changed value would
// leave existing hosts without events. Unlike the dispatch interface it does not carry the hidden
// flag.
constexpr InterfaceDesc kEventInterface = {"_DQVSMTPEvents", "2E5580CE-A102-4B26-AFA1-5BA20F326C00",
                                           kTypeFlagDispatchable,
                                           "Event interface for QVSMTP Control", 2};

}  // namespace

// Joins the control's identity to its two interfaces. It holds pointers to the descriptions above,
// which have static storage and so remain valid as long as the program runs. The ProgID is more
// than a label: ControlSection passes it to CreateControlByProgId to obtain the control whose
// defaults it prints, so it has to match the name that function knows. The help string has no full
// stop because ControlSection appends one. The 2 after it is the class's help context, shown in
// the reference page's first table for the control.
const ClassDesc kQVSMTPClass = {"QVSMTP",
                                "A3DE406C-D603-4B33-B319-BC6E1F69A9FD",
                                kTypeFlagCanCreate | kTypeFlagControl,
                                "Vornel QVSMTP Control",
                                2,
                                "QVMAIL.QVSMTPCtrl.1",
                                &kDispatchInterface,
                                &kEventInterface};

// The classes of the two property pages, each with its own GUID and ProgID, separate from those of
// the control. The bound is written out, so a third row does not compile until it is raised, here
// and wherever the array is declared with its size. Removing a row without lowering the bound does
// compile, but leaves a last element with null or zero fields. The GUIDs and ProgIDs are keys by
// which a page is found, so keep their exact spelling.
const PageClassDesc kQVSMTPPages[2] = {
    {"CQVSMTPPropPage", "99D22B70-80EC-4E64-BC1E-C552E65B0263", "QVMAIL.QVSMTPPropPage.1", 2},
    {"AddtlSPropPage", "F9B592FA-FF69-4B7F-B4BE-B0A75A099829", "QVMAIL.AddtlSPropPage", 104},
};

// The one object through which other code reaches the tables above, which are local to this source
// file. Arrays passed as pointers lose their length, so each is paired with its std::size; a row
// added to either table is counted without a further edit. The initializers are matched by
// position: members and their count, events and their count, then the class and the about
// description. Readers such as ControlSection dereference the class pointer unchecked, so it must
// not be null. The about description is the same object that ShowAbout displays, so the reference
// page and the box agree.
const ControlTables<CQVSMTPCtrl> kQVSMTPTables = {
    kDispatch, std::size(kDispatch), kEvents, std::size(kEvents), &kQVSMTPClass, &kQVSMTPAbout};

}  // namespace qvmail
