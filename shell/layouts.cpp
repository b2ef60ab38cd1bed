/*
 * Describes the property pages and About boxes of both controls as constant data, and checks the
 * text typed for a port. Small constexpr builders fill arrays of dialog items, a DialogLayout
 * points at each array, and a PageLayout joins a layout to a table that links property names to
 * edit boxes. The tables hold pointers into one another, so everything they refer to has static
 * storage. Items, links and strings are tied together by number alone, so a renumbered item must
 * be changed in its link table too.
 */
#include "shell/layouts.h"

#include <array>
#include <iterator>

namespace qvmail {
namespace ui {
namespace {

// The styles below build on this one. Edit boxes and push buttons add the tab stop; labels, value
// fields and group boxes leave it out, so the Tab key passes over them.
constexpr uint32_t kItem = kWsChild | kWsVisible;
constexpr uint32_t kEdit = kItem | kEsAutoHScroll | kWsBorder | kWsTabStop;
// The group style makes each label start a new group, which ends the group of the items listed
// before it. Arrow keys move the focus only within a group.
constexpr uint32_t kLeftLabel = kItem | kSsLeft | kWsGroup;
constexpr uint32_t kRightLabel = kItem | kSsRight | kWsGroup;
constexpr uint32_t kValueField = kItem | kSsLeft | kSsSunken | kWsGroup;
constexpr uint32_t kGroupBox = kItem | kBsGroupBox;
constexpr uint32_t kButton = kItem | kBsPushButton | kWsTabStop;
constexpr uint32_t kDefaultButton = kItem | kBsDefPushButton | kWsTabStop | kWsGroup;

// A page is a child window without a caption, to be placed inside a frame, whereas the About style
// below makes a captioned popup of its own. Both set the font flag because each layout supplies
// kFont and kPoints.
constexpr uint32_t kPageStyle = kWsChild | kDsSetFont;
constexpr uint32_t kAboutStyle =
    kWsPopup | kWsCaption | kDsModalFrame | kDs3dLook | kDsCenter | kDsSetFont;

constexpr char kFont[] = "MS Sans Serif";
constexpr int kPoints = 8;

// Takes an id because the link tables refer to edit boxes by number. The label and group box
// builders below use the shared kStaticId instead, so FindItem cannot tell those items apart.
constexpr DialogItem EditBox(int id, int x, int y, int cx, int cy) {
  return {id, ItemClass::kEdit, kEdit, x, y, cx, cy, ""};
}
constexpr DialogItem RightLabel(int x, int y, int cx, int cy, const char* text) {
  return {kStaticId, ItemClass::kStatic, kRightLabel, x, y, cx, cy, text};
}
constexpr DialogItem LeftLabel(int x, int y, int cx, int cy, const char* text) {
  return {kStaticId, ItemClass::kStatic, kLeftLabel, x, y, cx, cy, text};
}
constexpr DialogItem GroupBox(int x, int y, int cx, int cy, const char* text) {
  return {kStaticId, ItemClass::kButton, kGroupBox, x, y, cx, cy, text};
}

// The rows of the Sound Events pages: a 156 x 15 edit box for the file name, 37 x 15 Browse
// and Test buttons, and a label 9 high whose width depends on the event's name.
constexpr DialogItem SoundEdit(int id, int x, int y) { return EditBox(id, x, y, 156, 15); }
// One row runs from left to right without overlap: the edit box covers 20 to 176, Browse 183 to
// 220, Test 227 to 264, and the label starts at 269. Some rows sit one unit further right.
constexpr DialogItem Browse(int id, int x, int y) {
  return {id, ItemClass::kButton, kButton, x, y, 37, 15, "Browse..."};
}
constexpr DialogItem Test(int id, int x, int y) {
  return {id, ItemClass::kButton, kButton, x, y, 37, 15, "Test"};
}
// The widest label, 103 units from x = 270, ends at 373 and so stays inside the 386-unit width of
// the sound pages.
constexpr int kConnectionLabel = 94;
constexpr int kClosedLabel = 103;
constexpr int kOtherLabel = 71;
constexpr DialogItem SoundLabel(int x, int y, int cx, const char* text) {
  return LeftLabel(x, y, cx, 9, text);
}

// General page of QVPOP.
constexpr DialogItem kPopGeneralItems[] = {
    EditBox(202, 91, 18, 200, 12),
    EditBox(203, 91, 33, 200, 12),
    EditBox(204, 91, 49, 200, 12),
    EditBox(215, 91, 95, 39, 12),
    RightLabel(21, 21, 64, 8, "Host Name:"),
    RightLabel(21, 35, 63, 10, "Host Address:"),
    RightLabel(21, 51, 64, 9, "Mail Port:"),
    RightLabel(21, 97, 64, 10, "Message Number:"),
    GroupBox(10, 5, 320, 70, "POP Server Configuration"),
    GroupBox(10, 80, 320, 40, "Message Related"),
};

// General page of QVSMTP.
constexpr DialogItem kSmtpGeneralItems[] = {
    EditBox(201, 79, 23, 200, 12),
    EditBox(202, 79, 39, 200, 12),
    EditBox(203, 79, 55, 200, 12),
    EditBox(204, 79, 71, 200, 12),
    EditBox(205, 79, 87, 200, 12),
    RightLabel(19, 25, 56, 8, "Domain Name:"),
    RightLabel(20, 41, 55, 8, "Host Name:"),
    RightLabel(20, 57, 56, 10, "Host Address:"),
    RightLabel(20, 72, 55, 9, "Mail Port:"),
    RightLabel(20, 88, 56, 10, "Sender:"),
    GroupBox(14, 7, 284, 100, "SMTP Server Configuration"),
    EditBox(207, 79, 129, 200, 12),
    EditBox(211, 79, 146, 200, 12),
    EditBox(212, 79, 161, 199, 12),
    EditBox(213, 79, 177, 200, 12),
    EditBox(214, 79, 193, 200, 13),
    EditBox(209, 79, 209, 200, 12),
    RightLabel(20, 131, 52, 10, "Recipient:"),
    RightLabel(20, 209, 52, 9, "Mail List:"),
    RightLabel(20, 146, 51, 10, "Subject:"),
    RightLabel(20, 162, 51, 10, "Message:"),
    RightLabel(20, 179, 53, 10, "CC:"),
    RightLabel(20, 194, 53, 10, "BC:"),
    GroupBox(15, 113, 283, 116, "Message/Mail List Related"),
};

// Sound Events page of QVPOP, in its tab order: the STATReceived row was added last.
constexpr DialogItem kPopSoundItems[] = {
    Browse(228, 183, 17),
    SoundEdit(217, 20, 17),
    Browse(233, 183, 36),
    SoundEdit(219, 20, 36),
    Browse(202, 183, 55),
    SoundEdit(203, 20, 55),
    Browse(235, 184, 95),
    SoundEdit(223, 21, 95),
    Browse(236, 184, 115),
    SoundEdit(225, 21, 115),
    Browse(237, 184, 135),
    SoundEdit(229, 21, 135),
    Browse(238, 184, 155),
    SoundEdit(231, 20, 155),
    SoundLabel(269, 20, kConnectionLabel, "POPServerConnection"),
    SoundLabel(269, 39, kClosedLabel, "POPServerConnectionClosed"),
    SoundLabel(269, 59, kOtherLabel, "MessageReceived"),
    SoundLabel(270, 97, kOtherLabel, "PacketReceived"),
    SoundLabel(270, 117, kOtherLabel, "PacketSent"),
    SoundLabel(270, 138, kOtherLabel, "SocketClosed"),
    SoundLabel(270, 157, kOtherLabel, "WSAError"),
    Test(239, 227, 17),
    Test(240, 227, 36),
    Test(201, 227, 55),
    Test(242, 228, 95),
    Test(243, 228, 115),
    Test(244, 228, 135),
    Test(245, 228, 155),
    Browse(241, 183, 76),
    SoundEdit(224, 20, 76),
    SoundLabel(269, 78, kOtherLabel, "STATReceived"),
    Test(246, 227, 76),
};

// Sound Events page of QVSMTP.
constexpr DialogItem kSmtpSoundItems[] = {
    Browse(228, 184, 16),
    SoundEdit(217, 21, 16),
    Browse(233, 184, 35),
    SoundEdit(219, 21, 35),
    Browse(234, 184, 55),
    SoundEdit(221, 21, 55),
    Browse(235, 184, 75),
    SoundEdit(223, 21, 75),
    Browse(236, 184, 95),
    SoundEdit(225, 21, 95),
    Browse(237, 184, 115),
    SoundEdit(229, 21, 115),
    Browse(238, 184, 135),
    SoundEdit(231, 20, 135),
    SoundLabel(270, 19, kConnectionLabel, "SMTPServerConnection"),
    SoundLabel(270, 39, kClosedLabel, "SMTPServerConnectionClosed"),
    SoundLabel(270, 58, kOtherLabel, "ListBoxPopulated"),
    SoundLabel(270, 77, kOtherLabel, "PacketReceived"),
    SoundLabel(270, 97, kOtherLabel, "PacketSent"),
    SoundLabel(270, 118, kOtherLabel, "SocketClosed"),
    SoundLabel(270, 137, kOtherLabel, "WSAError"),
    Test(239, 228, 15),
    Test(240, 228, 37),
    Test(241, 228, 55),
    Test(242, 228, 75),
    Test(243, 228, 95),
    Test(244, 228, 115),
    Test(245, 228, 135),
};

// The About boxes differ only in the control's name and description.
constexpr DialogItem ValueField(int y, const char* text) {
  // Starts 5 units after the labels, which end at 20 + 55 = 75, and ends at 250, inside the group
  // box whose right edge is at 260.
  return {kStaticId, ItemClass::kStatic, kValueField, 80, y, 170, 10, text};
}
// These texts repeat the ones in kQVPOPAbout and kQVSMTPAbout, which feed the plain-text box, so a
// new version or description has to be entered in both places. The result is an array by value;
// the two constants below give it the static storage that the dialog layouts point into.
constexpr std::array<DialogItem, 10> AboutItems(const char* control, const char* description) {
  return {{
      {1, ItemClass::kButton, kDefaultButton, 228, 215, 32, 14, "OK"},
      GroupBox(15, 5, 245, 86, "ActiveX Control Information"),
      RightLabel(20, 20, 55, 10, "Library:"),
      RightLabel(20, 34, 55, 10, "Control:"),
      RightLabel(20, 48, 55, 10, "Description:"),
      RightLabel(20, 62, 55, 10, "Version:"),
      ValueField(20, "QVMAIL.OCX"),
      ValueField(34, control),
      ValueField(48, description),
      ValueField(62, "4.1"),
  }};
}
constexpr std::array<DialogItem, 10> kPopAboutItems =
    AboutItems("QVPOP", "Vornel POP ActiveX Control");
constexpr std::array<DialogItem, 10> kSmtpAboutItems =
    AboutItems("QVSMTP", "Vornel SMTP Mail ActiveX Control");

// The null is the caption, which a page does not have. The item array is stored by pointer and
// must outlive the layout; callers pass std::size of the same array, so the count follows when
// items are added.
constexpr DialogLayout Page(int id, int cx, int cy, const DialogItem* items, size_t count) {
  return {id, kPageStyle, cx, cy, nullptr, kFont, kPoints, items, count};
}

const DialogLayout kPopGeneralDialog =
    Page(101, 337, 126, kPopGeneralItems, std::size(kPopGeneralItems));
const DialogLayout kSmtpGeneralDialog =
    Page(100, 337, 239, kSmtpGeneralItems, std::size(kSmtpGeneralItems));
// This page is 20 units taller than its QVSMTP counterpart because it has eight event rows instead
// of seven, spaced about 20 units apart.
const DialogLayout kPopSoundDialog = Page(201, 386, 186, kPopSoundItems, std::size(kPopSoundItems));
const DialogLayout kSmtpSoundDialog =
    Page(202, 386, 166, kSmtpSoundItems, std::size(kSmtpSoundItems));

// Linked boxes in the order of the pages' members.
constexpr LinkedBox kPopGeneralLinks[] = {
    {"HostAddress", 203, false, 0, 0},
    {"HostName", 202, false, 0, 0},
    {"MailPort", 204, true, 0, 0},
    {"MessageNumber", 215, false, 0, 0},
};
// MailPort is the one row marked true, here and in the QVPOP table. The two trailing zeros mean
// that the box has no Browse or Test button, as on both General pages.
constexpr LinkedBox kSmtpGeneralLinks[] = {
    {"BC", 214, false, 0, 0},
    {"CC", 213, false, 0, 0},
    {"DomainName", 201, false, 0, 0},
    {"HostAddress", 203, false, 0, 0},
    {"HostName", 202, false, 0, 0},
    {"MailList", 209, false, 0, 0},
    {"MailPort", 204, true, 0, 0},
    {"Recipient", 207, false, 0, 0},
    {"Sender", 205, false, 0, 0},
    {"MessageBody", 212, false, 0, 0},
    {"MessageSubject", 211, false, 0, 0},
};
// Each row names the edit box, then its Browse and Test buttons: MessageReceivedWAV uses box 203,
// Browse 202 and Test 201. Ids need to be unique only within one dialog; the QVPOP General page
// uses 202 and 203 for the host name and address.
constexpr LinkedBox kPopSoundLinks[] = {
    {"MessageReceivedWAV", 203, false, 202, 201},
    {"PacketReceivedWAV", 223, false, 235, 242},
    {"PacketSentWAV", 225, false, 236, 243},
    {"POPServerConnectionWAV", 217, false, 228, 239},
    {"POPServerConnectionClosedWAV", 219, false, 233, 240},
    {"SocketClosedWAV", 229, false, 237, 244},
    {"STATReceivedWAV", 224, false, 241, 246},
    {"WSAErrorWAV", 231, false, 238, 245},
};
// The rows follow the property names, not the order on screen, so match them to kSmtpSoundItems by
// id. ListBoxPopulatedWAV, for example, belongs to the third row there, with 221, 234 and 241.
constexpr LinkedBox kSmtpSoundLinks[] = {
    {"ListBoxPopulatedWAV", 221, false, 234, 241},
    {"PacketReceivedWAV", 223, false, 235, 242},
    {"PacketSentWAV", 225, false, 236, 243},
    {"SMTPServerConnectionWAV", 217, false, 228, 239},
    {"SMTPServerConnectionClosedWAV", 219, false, 233, 240},
    {"SocketClosedWAV", 229, false, 237, 244},
    {"WSAErrorWAV", 231, false, 238, 245},
};

}  // namespace

// The number after the class name selects the page's title in kStringTable, where 101 is
// "General". It equals the dialog number here only by coincidence of numbering: the sound page
// below pairs string 103, "Sound Events", with dialog 201.
const PageLayout kQVPOPGeneralPage = {"CQVPOPPropPage",   101,
                                      &kPopGeneralDialog, 4002,
                                      "QVMAIL.HLP",       "Customize QVPOP's properties",
                                      kPopGeneralLinks,   std::size(kPopGeneralLinks)};
const PageLayout kQVPOPSoundPage = {"AddtlPPropPage", 103,
                                    &kPopSoundDialog, 4004,
                                    "qvmail.hlp",     "Customize QVPOP's properties",
                                    kPopSoundLinks,   std::size(kPopSoundLinks)};
const PageLayout kQVSMTPGeneralPage = {"CQVSMTPPropPage",   100,
                                       &kSmtpGeneralDialog, 4001,
                                       "QVMAIL.HLP",        "Customize QVSMTP's properties",
                                       kSmtpGeneralLinks,   std::size(kSmtpGeneralLinks)};
const PageLayout kQVSMTPSoundPage = {"AddtlSPropPage",  105,
                                     &kSmtpSoundDialog, 4003,
                                     "qvmail.hlp",      "Customize QVSMTP's properties",
                                     kSmtpSoundLinks,   std::size(kSmtpSoundLinks)};
// Lists the General page before the Sound Events page for each control, the order in which the
// property frame shows them.
const PageLayout* const kPageLayouts[4] = {&kQVPOPGeneralPage, &kQVPOPSoundPage,
                                           &kQVSMTPGeneralPage, &kQVSMTPSoundPage};

// The leading number must equal dialog_template of the same control's AboutInfo: 2 for QVPOP and 1
// for QVSMTP.
const DialogLayout kQVPOPAboutDialog = {2,       kAboutStyle,           275,
                                        236,     "About Vornel Tavrel", kFont,
                                        kPoints, kPopAboutItems.data(), kPopAboutItems.size()};
const DialogLayout kQVSMTPAboutDialog = {1,
                                         kAboutStyle,
                                         275,
                                         236,
                                         "About Vornel Tavrel",
                                         kFont,
                                         kPoints,
                                         kSmtpAboutItems.data(),
                                         kSmtpAboutItems.size()};
// Sorted by dialog number: 1, 2, 100, 101, 201, 202. The order differs from kPageLayouts, so an
// index into one table means nothing in the other.
const DialogLayout* const kDialogLayouts[6] = {&kQVSMTPAboutDialog, &kQVPOPAboutDialog,
                                               &kSmtpGeneralDialog, &kPopGeneralDialog,
                                               &kPopSoundDialog,    &kSmtpSoundDialog};

const StringEntry kStringTable[10] = {
    {1, "QVSMTP Control"},
    {2, "QVSMTP Property Page"},
    {3, "QVPOP Control"},
    {4, "QVPOP Property Page"},
    {100, "General"},
    {101, "General"},
    {102, "QVPOP Property Page"},
    {103, "Sound Events"},
    {104, "QVSMTP Property Page"},
    {105, "Sound Events"},
};

// A linear search in which the first match wins, so ids in the table should stay unique while
// their order is free. An unknown id gives null, which the caller has to handle.
const char* FindString(int id) {
  for (const StringEntry& entry : kStringTable) {
    if (entry.id == id) return entry.text;
  }
  return nullptr;
}

// Meant for items with an id of their own. For kStaticId it returns just the first label, value
// field or group box in the list, and null when no item has the id.
const DialogItem* FindItem(const DialogLayout& dialog, int id) {
  for (size_t i = 0; i < dialog.item_count; ++i) {
    if (dialog.items[i].id == id) return &dialog.items[i];
  }
  return nullptr;
}

// Accepts blanks or tabs, an optional sign, decimal digits, and blanks or tabs again, with nothing
// else before or after. The value is written only for kValid; on any other result the caller's
// variable keeps its content. A null value pointer is allowed and makes this a pure check.
PortText ParsePortText(const std::string& text, int16_t* value) {
  size_t i = 0;
  const size_t n = text.size();
  auto blank = [&](size_t k) { return text[k] == ' ' || text[k] == '\t'; };
  while (i < n && blank(i)) ++i;
  bool negative = false;
  // Reads the sign and steps past it at once. A blank after the sign then leaves no digit at this
  // position, so "- 5" is not an integer.
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  int64_t magnitude = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The check after each digit keeps the magnitude at or below 2147483648 before the next
    // multiplication, so the 64-bit sum cannot overflow however long the text is.
    magnitude = magnitude * 10 + (text[i] - '0');
    // Beyond 32 bits the page's integer member could not hold it: not an integer at all.
    if (magnitude > 2147483648LL) return PortText::kNotAnInteger;
  }
  // Catches empty text, text of blanks alone, and a sign without digits.
  if (i == digits) return PortText::kNotAnInteger;
  while (i < n && blank(i)) ++i;
  // Something other than a blank follows the number, as in "12 34" or "25x".
  if (i != n) return PortText::kNotAnInteger;
  const int64_t number = negative ? -magnitude : magnitude;
  // The loop lets the magnitude 2147483648 through because it is valid with a minus sign. Without
  // the sign it exceeds a 32-bit integer and is turned down here, while -2147483648 goes on to the
  // range check.
  if (number > 2147483647LL) return PortText::kNotAnInteger;
  // The property is a 16-bit signed integer, so "40000" is reported as out of range rather than as
  // no integer, and gets the message that names the limits.
  if (number < -32768 || number > 32767) return PortText::kOutOfRange;
  if (value != nullptr) *value = static_cast<int16_t>(number);
  return PortText::kValid;
}

// Valid text yields an empty string, not null, so the result can be used as a string in every
// case.
const char* PortTextMessage(PortText result) {
  switch (result) {
    case PortText::kNotAnInteger:
      return "Please enter an integer.";
    case PortText::kOutOfRange:
      return "Please enter an integer between -32768 and 32767.";
    case PortText::kValid:
      break;
  }
  return "";
}

}  // namespace ui
}  // namespace qvmail
