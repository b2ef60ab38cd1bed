// The module's user-interface resources as data: the dialog templates of the four property
// pages and the two About boxes, the pages' help information and the links between their edit
// boxes and the controls' properties, and the string table. The resource script is generated
// from these tables at build time (shell/resource_text.h), and the Windows code builds its
// pages from the same entries, so the tables are the single source of truth for both.
#ifndef QVMAIL_SHELL_LAYOUTS_H_
#define QVMAIL_SHELL_LAYOUTS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvmail {
namespace ui {

// Window, dialog and control style bits, in the Windows numbering (the tables are portable).
constexpr uint32_t kWsPopup = 0x80000000;
constexpr uint32_t kWsChild = 0x40000000;
constexpr uint32_t kWsVisible = 0x10000000;
constexpr uint32_t kWsCaption = 0x00C00000;
constexpr uint32_t kWsBorder = 0x00800000;
constexpr uint32_t kWsGroup = 0x00020000;
constexpr uint32_t kWsTabStop = 0x00010000;
constexpr uint32_t kDs3dLook = 0x0004;
constexpr uint32_t kDsSetFont = 0x0040;
constexpr uint32_t kDsModalFrame = 0x0080;
constexpr uint32_t kDsCenter = 0x0800;
constexpr uint32_t kEsAutoHScroll = 0x0080;
constexpr uint32_t kSsLeft = 0x0000;
constexpr uint32_t kSsRight = 0x0002;
constexpr uint32_t kSsSunken = 0x1000;
constexpr uint32_t kBsPushButton = 0x0000;
constexpr uint32_t kBsDefPushButton = 0x0001;
constexpr uint32_t kBsGroupBox = 0x0007;

// The predefined window classes of a dialog item, as their atoms in a template.
enum class ItemClass : uint16_t { kButton = 0x0080, kEdit = 0x0081, kStatic = 0x0082 };

// The id of items that the code never addresses (labels, group boxes).
constexpr int kStaticId = -1;

// One item of a dialog template. `style` is complete (WS_CHILD and WS_VISIBLE included), so a
// template read back from the module compares equal field by field.
struct DialogItem {
  int id;
  ItemClass item_class;
  uint32_t style;
  int x, y, cx, cy;  // dialog units
  const char* text;  // never null; "" for none
};

// One dialog template; its items are listed in tab order, which is their order in the template.
struct DialogLayout {
  int id;  // resource number
  uint32_t style;
  int cx, cy;           // dialog units; the template's position is 0, 0
  const char* caption;  // null: no caption
  const char* font;
  int point_size;
  const DialogItem* items;
  size_t item_count;
};

// One edit box of a page linked to a property of the control, with the row's buttons on the
// Sound Events pages (0 on the General pages).
struct LinkedBox {
  const char* property;  // the property's automation name
  int edit_id;
  bool integer;  // exchanged as a 32-bit integer (MailPort); else as text
  int browse_id;
  int test_id;
};

// One property page class: its tab, template and help information, and its linked boxes in
// the order of the page's members (the order in which Apply writes them).
struct PageLayout {
  const char* class_name;  // "CQVPOPPropPage", ...
  int caption_string;      // string-table number of the tab title
  const DialogLayout* dialog;
  int help_context;
  const char* help_file;  // the name the page reports to the frame
  const char* description;
  const LinkedBox* links;
  size_t link_count;
};

extern const PageLayout kQVPOPGeneralPage;   // CQVPOPPropPage, template 101
extern const PageLayout kQVPOPSoundPage;     // AddtlPPropPage, template 201
extern const PageLayout kQVSMTPGeneralPage;  // CQVSMTPPropPage, template 100
extern const PageLayout kQVSMTPSoundPage;    // AddtlSPropPage, template 202
// In the order the module serves them: the QVPOP pages, then the QVSMTP pages.
extern const PageLayout* const kPageLayouts[4];

extern const DialogLayout kQVPOPAboutDialog;   // template 2
extern const DialogLayout kQVSMTPAboutDialog;  // template 1
extern const DialogLayout* const kDialogLayouts[6];

struct StringEntry {
  int id;
  const char* text;
};
// The module's string table, by ascending id.
extern const StringEntry kStringTable[10];

// The text of string-table entry `id`, or null when there is none.
const char* FindString(int id);
// The item with `id` in `dialog`, or null.
const DialogItem* FindItem(const DialogLayout& dialog, int id);

// The file-open dialog of the Browse buttons: its filter in the framework's "|" form, the
// default extension and the flags (OFN_HIDEREADONLY | OFN_FILEMUSTEXIST).
constexpr char kWaveFilter[] = "Wave files (*.wav)|*.wav|All files (*.*)|*.*||";
constexpr char kWaveDefaultExtension[] = "WAV";
constexpr uint32_t kWaveOpenFlags = 0x1004;

// The Mail Port box of the General pages holds a 32-bit integer, the MailPort property 16 bits:
// the text must be a decimal integer (optional sign, blanks around it allowed) within the
// property's range, -32768 to 32767, before Apply writes it.
enum class PortText { kValid, kNotAnInteger, kOutOfRange };
PortText ParsePortText(const std::string& text, int16_t* value);
// What the page tells the user when Apply refuses the box's text.
const char* PortTextMessage(PortText result);

}  // namespace ui
}  // namespace qvmail

#endif  // QVMAIL_SHELL_LAYOUTS_H_
