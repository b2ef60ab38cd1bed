// The contents of the dispatch and event tables and the type-library descriptions that the
// Windows type library is generated from, and the About box.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "pop/pop_ctrl.h"
#include "shell/about.h"
#include "shell/dispatch.h"
#include "smtp/smtp_ctrl.h"
#include "tests/shell/shell_test_support.h"

namespace qvmail {
namespace {

// Pins the static tables that describe the two mail controls: members, events, type-library
// classes and About text. Most tests read kQVPOPTables, kQVSMTPTables and kQVMAILLib directly and
// look entries up by name through Member and Event, then compare them with literal rows.
// ExpectLayout instead walks a whole dispatch table by index, because position and DISPID are tied
// together there. Only the last test creates controls and invokes a member on them.
constexpr char kSecondLine[] = "\r\nUnavailable at design time.";

// Finds an entry by exact, case-sensitive name. An unknown name records a failure without stopping
// the test, and the caller gets an empty entry that it can still compare.
template <class C>
const DispatchEntry<C>& Member(const ControlTables<C>& tables, const char* name) {
  for (size_t i = 0; i < tables.dispatch_count; ++i) {
    if (std::strcmp(tables.dispatch[i].name, name) == 0) return tables.dispatch[i];
  }
  ADD_FAILURE() << "no member " << name;
  // Static, so that the returned reference stays valid after the call.
  static const DispatchEntry<C> none{};
  return none;
}

// The event counterpart of Member. EventEntry is not a template, so one function serves both
// controls, and the caller passes the array with its length.
const EventEntry& Event(const EventEntry* events, size_t n, const char* name) {
  for (size_t i = 0; i < n; ++i) {
    if (std::strcmp(events[i].name, name) == 0) return events[i];
  }
  ADD_FAILURE() << "no event " << name;
  static const EventEntry none{};
  return none;
}

// Makes a null help string comparable and printable, since building a std::string from null is
// undefined. Two nulls compare equal, and a null differs from an empty string.
std::string Text(const char* s) { return s == nullptr ? "(none)" : s; }

// Properties, then methods, then AboutBox at -552, then the members added since: FastReply
// numbered by position, later ones at the numbers their work gave them, in ascending order;
// names unique whatever the letter case.
template <class C>
void ExpectLayout(const ControlTables<C>& tables, size_t properties, size_t methods, size_t added) {
  // The 1 is AboutBox. For POP3 this is 25 + 11 + 1 + 21 = 58 entries, for SMTP 22 + 13 + 1 + 15 =
  // 51. A wrong count ends the helper here, as the index ranges below would then point at the
  // wrong groups.
  ASSERT_EQ(tables.dispatch_count, properties + methods + 1 + added);
  std::set<std::string> lower_names;
  for (size_t i = 0; i < tables.dispatch_count; ++i) {
    const DispatchEntry<C>& e = tables.dispatch[i];
    SCOPED_TRACE(e.name);
    std::string lower = e.name;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // insert reports false in second when the lower-case name is already there, so two names that
    // differ only in case fail.
    EXPECT_TRUE(lower_names.insert(lower).second) << "duplicate name";
    if (i < properties) {
      // Numbers start at 1 and follow the position: index 0 has DISPID 1, and the last of 25
      // properties, index 24, has DISPID 25. Inserting or moving a property shifts the numbers
      // after it and fails here.
      EXPECT_EQ(e.dispid, static_cast<int32_t>(i + 1));
      EXPECT_NE(e.kind, MemberKind::kMethod);
      EXPECT_NE(e.put, nullptr);
      // Comparing two conditions checks both directions: ListBoxName must be a kMemberProperty,
      // and no other property in this range may be one.
      EXPECT_EQ(e.kind == MemberKind::kMemberProperty, std::strcmp(e.name, "ListBoxName") == 0);
    } else if (i < properties + methods) {
      // The numbering runs on from the properties without a gap, so the POP3 methods take 26 to 36
      // and the SMTP methods 23 to 35.
      EXPECT_EQ(e.dispid, static_cast<int32_t>(i + 1));
      EXPECT_EQ(e.kind, MemberKind::kMethod);
      // CleanupConnection is the one method in this range without a result; the others return a
      // short.
      EXPECT_EQ(e.type,
                std::strcmp(e.name, "CleanupConnection") == 0 ? VarType::kEmpty : VarType::kShort);
      EXPECT_FALSE(e.hidden);
    } else if (i == properties + methods) {
      EXPECT_STREQ(e.name, "AboutBox");
      // AboutBox fills a position but not the number that goes with it. In the POP3 table it sits
      // at index 36, and DISPID 37 is skipped.
      EXPECT_EQ(e.dispid, kDispIdAboutBox);
      EXPECT_EQ(e.kind, MemberKind::kMethod);
      EXPECT_EQ(e.type, VarType::kEmpty);
    } else if (i == properties + methods + 1) {
      EXPECT_STREQ(e.name, "FastReply");
      // The position rule resumes after AboutBox: index 37 gives DISPID 38 for POP3, index 36
      // gives 37 for SMTP.
      EXPECT_EQ(e.dispid, static_cast<int32_t>(i + 1));
    } else {
      // Later members need only ascend, so this allows gaps but no repeats. Index i - 1 is at
      // least FastReply here, never the negative AboutBox number.
      EXPECT_GT(e.dispid, tables.dispatch[i - 1].dispid);
      EXPECT_FALSE(e.hidden);
      EXPECT_NE(e.kind, MemberKind::kMemberProperty);
      // A put handler is missing exactly when the entry is a method, so an added property must
      // have one too.
      EXPECT_EQ(e.put == nullptr, e.kind == MemberKind::kMethod);
    }
  }
}

TEST(DispatchTables, ListPropertiesThenMethodsThenAboutBox) {
  ExpectLayout(kQVPOPTables, 25, 11, 21);
  ExpectLayout(kQVSMTPTables, 22, 13, 15);
  // Index 35 is the last POP3 method (25 + 11 - 1) and index 34 the last SMTP one (22 + 13 - 1).
  // This ties the group sizes passed above to actual names.
  EXPECT_STREQ(kQVPOPTables.dispatch[35].name, "ConnectToPOPServer");
  EXPECT_STREQ(kQVSMTPTables.dispatch[34].name, "ExpandMailList");
  EXPECT_STREQ(kQVPOPTables.dispatch[37].name, "FastReply");   // DISPID 38
  EXPECT_STREQ(kQVSMTPTables.dispatch[36].name, "FastReply");  // DISPID 37
  // With FastReply, the security members and the rows of the next test, these five complete the 21
  // added POP3 members: 1 + 8 + 7 + 5, DISPIDs 38 to 58. The SMTP side adds up the same way: 1 +
  // 10 + 1 + 3 = 15, DISPIDs 37 to 51.
  const struct {
    const char* name;
    int32_t dispid;
  } kPopAdded[] = {{"DecodedSubject", 54},
                   {"DecodedSender", 55},
                   {"MessageText", 56},
                   {"AttachmentFolder", 57},
                   {"Attachments", 58}};
  for (const auto& m : kPopAdded) EXPECT_EQ(Member(kQVPOPTables, m.name).dispid, m.dispid);
  const struct {
    const char* name;
    int32_t dispid;
  } kSmtpAdded[] = {{"Attachments", 49}, {"MessageSource", 50}, {"DataPieceSize", 51}};
  for (const auto& m : kSmtpAdded) EXPECT_EQ(Member(kQVSMTPTables, m.name).dispid, m.dispid);
}

TEST(DispatchTables, MembersAddedSinceKeepTheirNumbers) {
  const struct {
    const char* name;
    int32_t pop;  // 0: not a member of that control
    int32_t smtp;
  } kCases[] = {
      {"FastReply", 38, 37}, {"MessageSizeLimit", 47, 0}, {"Truncated", 48, 0}, {"UniqueID", 49, 0},
      {"TopLines", 50, 0},   {"LastReply", 51, 48},       {"UIDL", 52, 0},      {"TOP", 53, 0},
  };
  // A 0 only skips the lookup for that control; it does not check that the member is absent there.
  for (const auto& c : kCases) {
    if (c.pop != 0) {
      EXPECT_EQ(Member(kQVPOPTables, c.name).dispid, c.pop) << c.name;
    }
    if (c.smtp != 0) {
      EXPECT_EQ(Member(kQVSMTPTables, c.name).dispid, c.smtp) << c.name;
    }
  }
  EXPECT_EQ(Member(kQVPOPTables, "UIDL").kind, MemberKind::kMethod);
  EXPECT_EQ(Member(kQVPOPTables, "TOP").type, VarType::kShort);
}

// The members beyond the specified ones, each at its fixed DISPID with its type.
TEST(DispatchTables, SecurityMembersAtTheirFixedDispIds) {
  struct Row {
    const char* name;
    int32_t dispid;
    MemberKind kind;
    VarType type;
  };
  const Row pop[] = {
      {"Security", 39, MemberKind::kProperty, VarType::kShort},
      {"VerifyCertificate", 40, MemberKind::kProperty, VarType::kBool},
      {"TrustedCertificates", 41, MemberKind::kProperty, VarType::kString},
      {"SecurityStatus", 42, MemberKind::kProperty, VarType::kString},
      {"AuthMechanism", 43, MemberKind::kProperty, VarType::kString},
      {"Capabilities", 44, MemberKind::kProperty, VarType::kString},
      {"CAPA", 45, MemberKind::kMethod, VarType::kShort},
      {"AUTH", 46, MemberKind::kMethod, VarType::kShort},
  };
  // The first six members sit one number lower than in the POP3 list, because the SMTP control's
  // FastReply is 37 and not 38. UserName and Password then take 44 and 45, which pushes AUTH to 47
  // against 46 for POP3.
  const Row smtp[] = {
      {"Security", 38, MemberKind::kProperty, VarType::kShort},
      {"VerifyCertificate", 39, MemberKind::kProperty, VarType::kBool},
      {"TrustedCertificates", 40, MemberKind::kProperty, VarType::kString},
      {"SecurityStatus", 41, MemberKind::kProperty, VarType::kString},
      {"AuthMechanism", 42, MemberKind::kProperty, VarType::kString},
      {"Capabilities", 43, MemberKind::kProperty, VarType::kString},
      {"UserName", 44, MemberKind::kProperty, VarType::kString},
      {"Password", 45, MemberKind::kProperty, VarType::kString},
      {"EHLO", 46, MemberKind::kMethod, VarType::kShort},
      {"AUTH", 47, MemberKind::kMethod, VarType::kShort},
  };
  for (const Row& r : pop) {
    SCOPED_TRACE(std::string("POP3 ") + r.name);
    const auto& e = Member(kQVPOPTables, r.name);
    EXPECT_EQ(e.dispid, r.dispid);
    EXPECT_EQ(e.kind, r.kind);
    EXPECT_EQ(e.type, r.type);
    EXPECT_FALSE(e.hidden);
    // These members must have a help string, while some others, such as LocalFileName, have none.
    EXPECT_NE(e.help_string, nullptr);
  }
  for (const Row& r : smtp) {
    SCOPED_TRACE(std::string("SMTP ") + r.name);
    const auto& e = Member(kQVSMTPTables, r.name);
    EXPECT_EQ(e.dispid, r.dispid);
    EXPECT_EQ(e.kind, r.kind);
    EXPECT_EQ(e.type, r.type);
    EXPECT_FALSE(e.hidden);
    EXPECT_NE(e.help_string, nullptr);
  }
}

TEST(DispatchTables, PropertyTypes) {
  struct Case {
    const char* name;
    VarType pop;  // kEmpty: not a POP3 member
    VarType smtp;
  } cases[] = {
      {"ListBoxName", VarType::kObject, VarType::kObject},
      {"MailPort", VarType::kShort, VarType::kShort},
      {"TotalMessages", VarType::kShort, VarType::kEmpty},
      {"RecvTimeout", VarType::kLong, VarType::kLong},
      {"SendTimeout", VarType::kLong, VarType::kLong},
      {"MessageNumber", VarType::kString, VarType::kEmpty},  // a text, not a number
      {"HostName", VarType::kString, VarType::kString},
      {"XMailer", VarType::kEmpty, VarType::kString},
      {"FastReply", VarType::kBool, VarType::kBool},
      {"MessageSizeLimit", VarType::kLong, VarType::kEmpty},
      {"Truncated", VarType::kBool, VarType::kEmpty},
      {"UniqueID", VarType::kString, VarType::kEmpty},
      {"TopLines", VarType::kShort, VarType::kEmpty},
      {"LastReply", VarType::kString, VarType::kString},
  };
  for (const Case& c : cases) {
    // Member would record a failure for a name the control lacks, so rows marked kEmpty are not
    // looked up.
    if (c.pop != VarType::kEmpty) {
      EXPECT_EQ(Member(kQVPOPTables, c.name).type, c.pop) << c.name;
    }
    if (c.smtp != VarType::kEmpty) {
      EXPECT_EQ(Member(kQVSMTPTables, c.name).type, c.smtp) << c.name;
    }
  }
}

// Collects the hidden DISPIDs and compares whole sets, so a member that is wrongly hidden fails
// just as one that is wrongly shown. This also covers AboutBox in the POP3 table and FastReply in
// both, whose hidden flag ExpectLayout does not check. The hidden numbers all lie in the property
// range, 1 to 25 for POP3 and 1 to 22 for SMTP.
TEST(DispatchTables, HiddenMembersAreTheResultsAndTheSounds) {
  std::set<int32_t> pop_hidden, smtp_hidden;
  for (size_t i = 0; i < kQVPOPTables.dispatch_count; ++i) {
    if (kQVPOPTables.dispatch[i].hidden) pop_hidden.insert(kQVPOPTables.dispatch[i].dispid);
  }
  for (size_t i = 0; i < kQVSMTPTables.dispatch_count; ++i) {
    if (kQVSMTPTables.dispatch[i].hidden) smtp_hidden.insert(kQVSMTPTables.dispatch[i].dispid);
  }
  EXPECT_EQ(pop_hidden,
            (std::set<int32_t>{7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22}));
  EXPECT_EQ(smtp_hidden, (std::set<int32_t>{13, 14, 15, 16, 17, 18, 19}));
}

// Spelling, case and spacing are compared as stored, and like-named members of the two controls
// may differ: MailPort has "Sets/returns" for POP3 but "Sets/Returns" for SMTP. Tidying a text in
// one table, or sharing it between both, fails here.
TEST(DispatchTables, HelpTextsAreByteExact) {
  struct Case {
    const char* member;
    bool smtp;
    int32_t help_context;
    const char* help_string;
  } cases[] = {
      // The five POP3 results documented as unavailable at design time carry a second line.
      {"Message", false, 1057,
       "Returns the text of the message retrieved from the POP server.\r\nUnavailable at design "
       "time."},
      {"TotalMessages", false, 1078,
       "Returns the number of messages in the connected mailbox on the POP server.\r\n"
       "Unavailable at design time."},
      // MessageSubject is hidden like them but has one line.
      {"MessageSubject", false, 1062,
       "Returns the subject of the message from the POP server (QVPOP) or sets the subject of the "
       "message to send (QVSMTP)."},
      // The like-named SMTP members read differently.
      {"MessageSubject", true, 1024,
       "Returns the subject of the message retrieved from the POP server (QVPOP) or sets the "
       "subject of the message to send (QVSMTP)."},
      {"ListBoxName", false, 1019,
       "Sets the name of a ListBox control that can be populated with the contents of a mail "
       "list."},
      {"ListBoxName", true, 1019,
       "Sets the name of a listbox control that can be populated with the contents of a mail "
       "list."},
      {"MailPort", false, 1056, "Sets/returns the port used for POP or SMTP services."},
      {"MailPort", true, 1022, "Sets/Returns the port used for POP or SMTP services."},
      {"RecvTimeout", false, 1103,
       "Represents the amount of time (milliseconds) that the control waits for a response from "
       "the Mail host."},
      {"SendTimeout", true, 1102,
       "Represents the amount of time(milliseconds) that the control waits for a response from "
       "the Mail host."},
      {"RCPT", true, 1031,
       "Sends the contents of the BX, CC, and Recipient properties to the SMTP host server."},
      {"HELO", true, 1014, "Idetifies the sender's SMTP server to the recipient's SMTP server."},
      {"MailList", true, 1021, "Sets the name of the mail list whose members you want to view"},
      {"ConnectToPOPServer", false, 1044, "Establishes a connection to a POP server."},
      {"ExpandMailList", true, 1100, "Retrieves a mail list from an SMTP server."},
      // Members without documentation.
      {"LocalFileName", false, 1105, nullptr},
      {"STATReceivedWAV", false, 0, nullptr},
      {"SMTPServerConnectionClosedWAV", true, 0, nullptr},
      {"AboutBox", true, 0, nullptr},
      // Added since: a help string, no help topic.
      {"FastReply", false, 0, "End each reply as soon as the protocol says it is complete"},
      {"FastReply", true, 0, "End each reply as soon as the protocol says it is complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.smtp ? "SMTP " : "POP3 ") + c.member);
    // The choice is made on the field and not on the entry, because the two tables hold different
    // DispatchEntry types that have no common type for the conditional operator.
    const auto context = c.smtp ? Member(kQVSMTPTables, c.member).help_context
                                : Member(kQVPOPTables, c.member).help_context;
    const auto help = c.smtp ? Member(kQVSMTPTables, c.member).help_string
                             : Member(kQVPOPTables, c.member).help_string;
    EXPECT_EQ(context, c.help_context);
    // Text on both sides lets a null in the row mean that the entry must have no help string at
    // all.
    EXPECT_EQ(Text(help), Text(c.help_string));
  }
}

TEST(DispatchTables, ExactlyFivePopHelpStringsHaveTheDesignTimeLine) {
  std::set<std::string> with_second_line;
  for (size_t i = 0; i < kQVPOPTables.dispatch_count; ++i) {
    const std::string help = Text(kQVPOPTables.dispatch[i].help_string);
    const size_t at = help.find("\r\n");
    // A member without a help string becomes "(none)" and is passed over here, as it has no line
    // break.
    if (at == std::string::npos) continue;
    // Compares everything from the first line break to the end, so a third line or a missing full
    // stop fails as well.
    EXPECT_EQ(help.substr(at), kSecondLine);
    with_second_line.insert(kQVPOPTables.dispatch[i].name);
  }
  EXPECT_EQ(with_second_line, (std::set<std::string>{"Message", "MessageBody", "Sender",
                                                     "TotalMessages", "MessageHeader"}));
  for (size_t i = 0; i < kQVSMTPTables.dispatch_count; ++i) {
    EXPECT_EQ(Text(kQVSMTPTables.dispatch[i].help_string).find('\r'), std::string::npos);
  }
}

TEST(EventTables, NamesParametersAndHelpTexts) {
  struct Case {
    bool smtp;
    const char* name;
    int32_t dispid;
    int32_t help_context;
    const char* help_string;
    const char* param;  // null: no parameter
    VarType param_type;
  } cases[] = {
      {false, "WSAError", 1, 2015, "Fires when the control receives a WinSock error.",
       "error_number", VarType::kShort},
      {false, "SocketClosed", 2, 2013, "Fires when the socket closes.", nullptr, VarType::kEmpty},
      {false, "STATReceived", 4, 2014, "Fires when the TotalMeessages property is updated.",
       nullptr, VarType::kEmpty},
      {false, "PacketReceived", 5, 2011,
       "Fires when the control receives a packet from the server.", "Packet", VarType::kString},
      {false, "PacketSent", 6, 2012, "fires when QVPOP sens a packet to the POP server.", nullptr,
       VarType::kEmpty},
      {true, "WSAError", 1, 2007, "Fires when the control receives a WinSock error.",
       "error_number", VarType::kShort},
      {true, "PacketReceived", 2, 2004, "Fires when the control receives a packet from the server.",
       "Packet", VarType::kString},
      {true, "PacketSent", 3, 2005, "Fires when QVSMTP sends a packet to the SMTP server.", nullptr,
       VarType::kEmpty},
      {true, "ListBoxPopulated", 4, 2003, "Fires when the ListBox control has been filled.",
       nullptr, VarType::kEmpty},
      {true, "SocketClosed", 5, 2006, "Fires when the socket closes.", nullptr, VarType::kEmpty},
  };
  // The rows hold five of the six POP3 events; MessageReceived is checked only by its number
  // further down. The count catches an event added to a table without a row here.
  EXPECT_EQ(kQVPOPTables.event_count, 6u);
  EXPECT_EQ(kQVSMTPTables.event_count, 5u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.smtp ? "SMTP " : "POP3 ") + c.name);
    // Both controls use the same EventEntry type, so the whole entry can be chosen here, unlike
    // the dispatch entries.
    const EventEntry& e = c.smtp ? Event(kQVSMTPTables.events, kQVSMTPTables.event_count, c.name)
                                 : Event(kQVPOPTables.events, kQVPOPTables.event_count, c.name);
    EXPECT_EQ(e.dispid, c.dispid);
    EXPECT_EQ(e.help_context, c.help_context);
    EXPECT_EQ(Text(e.help_string), c.help_string);
    EXPECT_EQ(e.param_count, c.param == nullptr ? 0 : 1);
    // The parameter array is read only for events whose row names a parameter.
    if (c.param != nullptr) {
      EXPECT_STREQ(e.params[0].name, c.param);
      EXPECT_EQ(e.params[0].type, c.param_type);
    }
  }
  // The controls fire by the same numbers.
  EXPECT_EQ(Event(kQVPOPTables.events, 6, "MessageReceived").dispid,
            CQVPOPCtrl::kEventMessageReceived);
  EXPECT_EQ(Event(kQVSMTPTables.events, 5, "ListBoxPopulated").dispid,
            CQVSMTPCtrl::kEventListBoxPopulated);
}

TEST(TypeLibrary, DescribesBothControlsInLibraryOrder) {
  EXPECT_STREQ(kQVMAILLib.name, "QVMAILLib");
  EXPECT_EQ(kQVMAILLib.major_version, 1);
  EXPECT_EQ(kQVMAILLib.minor_version, 0);
  EXPECT_EQ(kQVMAILLib.lcid, 0u);
  EXPECT_EQ(kQVMAILLib.lib_flags, kLibFlagControl);
  EXPECT_STREQ(kQVMAILLib.help_string, "Vornel QVMAIL Control");
  EXPECT_STREQ(kQVMAILLib.help_file, "QVMAIL.HLP");
  EXPECT_EQ(kQVMAILLib.help_context, 1);
  // Compares addresses, so the library must refer to the very descriptors that the control tables
  // use and not to copies of them. The SMTP class comes first.
  ASSERT_EQ(kQVMAILLib.classes[0], &kQVSMTPClass);
  ASSERT_EQ(kQVMAILLib.classes[1], &kQVPOPClass);
  EXPECT_EQ(kQVPOPTables.class_desc, &kQVPOPClass);
  EXPECT_EQ(kQVSMTPTables.class_desc, &kQVSMTPClass);

  struct Case {
    const ClassDesc* cls;
    const char* name;
    const char* prog_id;
    int32_t help_context;
  } cases[] = {
      {&kQVSMTPClass, "QVSMTP", "QVMAIL.QVSMTPCtrl.1", 2},
      {&kQVPOPClass, "QVPOP", "QVMAIL.QVPOPCtrl.1", 3},
  };
  // 8-4-4-4-12 upper-case hex digits.
  auto is_guid = [](const std::string& g) {
    // 32 digits and 4 dashes make 36 characters, which puts the dashes at indexes 8, 13, 18 and
    // 23. Lower-case digits and enclosing braces are rejected.
    if (g.size() != 36) return false;
    for (size_t i = 0; i < g.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const char ch = g[i];
      if (dash ? ch != '-' : !((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return false;
    }
    return true;
  };
  std::set<std::string> guids = {kQVMAILLib.guid};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    EXPECT_EQ(std::string(c.cls->name), name);
    EXPECT_STREQ(c.cls->prog_id, c.prog_id);
    // Equality on the combined flags fails for an extra flag as well as for a missing one.
    EXPECT_EQ(c.cls->type_flags, kTypeFlagCanCreate | kTypeFlagControl);
    EXPECT_EQ(Text(c.cls->help_string), "Vornel " + name + " Control");
    EXPECT_EQ(c.cls->help_context, c.help_context);
    EXPECT_EQ(Text(c.cls->dispatch->name), "_D" + name);
    EXPECT_EQ(c.cls->dispatch->type_flags, kTypeFlagHidden | kTypeFlagDispatchable);
    EXPECT_EQ(Text(c.cls->dispatch->help_string), "Dispatch interface for " + name + " Control");
    EXPECT_EQ(c.cls->dispatch->help_context, c.help_context);
    EXPECT_EQ(Text(c.cls->events->name), "_D" + name + "Events");
    EXPECT_EQ(c.cls->events->type_flags, kTypeFlagDispatchable);
    EXPECT_EQ(Text(c.cls->events->help_string), "Event interface for " + name + " Control");
    EXPECT_EQ(c.cls->events->help_context, c.help_context);
    for (const char* g : {c.cls->guid, c.cls->dispatch->guid, c.cls->events->guid}) {
      EXPECT_TRUE(is_guid(g)) << g;
      guids.insert(g);
    }
  }
  // The library's own identifier plus three for each of the two controls (class, dispatch
  // interface, event interface) makes 1 + 2 * 3 = 7. The set drops repeats, so an identifier
  // copied from another entry gives a smaller size.
  EXPECT_EQ(guids.size(), 7u) << "every identifier is distinct";
}

TEST(AboutBox, InvokingMinus552PrintsTheControlsAboutText) {
  struct Case {
    const char* prog_id;
    const char* expected;
  } cases[] = {
      {kPopProgId,
       "About Vornel Tavrel\n"
       "ActiveX Control Information\n"
       "  Library:     QVMAIL.OCX\n"
       "  Control:     QVPOP\n"
       "  Description: Vornel POP ActiveX Control\n"
       "  Version:     4.1\n"},
      {kSmtpProgId,
       "About Vornel Tavrel\n"
       "ActiveX Control Information\n"
       "  Library:     QVMAIL.OCX\n"
       "  Control:     QVSMTP\n"
       "  Description: Vornel SMTP Mail ActiveX Control\n"
       "  Version:     4.1\n"},
  };
  for (const Case& c : cases) {
    HostedControl hosted(c.prog_id);
    // Starts with a value so that the is_empty check below shows that Invoke cleared the result,
    // and not that it left an empty one alone.
    Value result = Value::String("untouched");
    // Capture surrounds only the Invoke call, so creating the control adds nothing to the compared
    // text. GetCapturedStdout ends the capture, which has to happen before the next round starts
    // another.
    testing::internal::CaptureStdout();
    const HResult hr = hosted.object->Invoke(kDispIdAboutBox, kInvokeMethod, {}, &result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    EXPECT_EQ(hr, kSOk);
    EXPECT_TRUE(result.is_empty());
    // Showing the About text must not fire an event at the host.
    EXPECT_TRUE(hosted.events->dispids.empty());
  }
  // The dialog template numbers do not appear in the printed text, so they are checked on the
  // descriptors themselves.
  EXPECT_EQ(kQVPOPAbout.dialog_template, 2);
  EXPECT_EQ(kQVSMTPAbout.dialog_template, 1);
}

}  // namespace
}  // namespace qvmail
