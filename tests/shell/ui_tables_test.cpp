// The user-interface tables (page and About box layouts, links, strings, pictures, the size
// rule) agree with the controls' dispatch tables and About texts, and the generated resource
// script and bitmap files carry exactly what the tables hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "pop/pop_ctrl.h"
#include "shell/about.h"
#include "shell/dispatch.h"
#include "shell/layouts.h"
#include "shell/pictures.h"
#include "shell/resource_text.h"
#include "smtp/smtp_ctrl.h"

namespace qvmail {
namespace ui {
namespace {

// The defaults describe a member that was not found. A caller must check found before it trusts
// writable or type, because kEmpty and false also appear when the name is missing from the table.
struct MemberFacts {
  bool found = false;
  bool writable = false;
  VarType type = VarType::kEmpty;
};

// Scans the control's whole dispatch table for a property of this name. Methods are skipped, so a
// method that shares the name does not count as found. A property is writable when its entry has a
// put function. The loop does not stop at the first match, so with duplicate names the last entry
// would decide.
template <class C>
MemberFacts Lookup(const ControlTables<C>& tables, const char* name) {
  MemberFacts facts;
  for (size_t i = 0; i < tables.dispatch_count; ++i) {
    const DispatchEntry<C>& e = tables.dispatch[i];
    if (std::strcmp(e.name, name) != 0 || e.kind == MemberKind::kMethod) continue;
    facts.found = true;
    facts.writable = e.put != nullptr;
    facts.type = e.type;
  }
  return facts;
}

// Picks the control by the address of the layout, so the page must be the table object itself and
// not a copy. Whatever is not one of the two POP pages is looked up in the SMTP tables, so a new
// POP page has to be added to this condition.
MemberFacts LookupFor(const PageLayout& page, const char* name) {
  const bool pop = &page == &kQVPOPGeneralPage || &page == &kQVPOPSoundPage;
  return pop ? Lookup(kQVPOPTables, name) : Lookup(kQVSMTPTables, name);
}

// Compares addresses as LookupFor does. A further page with Browse and Test buttons must be added
// here, or the link test will demand zero button ids from it.
bool IsSoundPage(const PageLayout& page) {
  return &page == &kQVPOPSoundPage || &page == &kQVSMTPSoundPage;
}

TEST(PageLinks, NameWritablePropertiesOfTheControlWithTheRightType) {
  for (const PageLayout* page : kPageLayouts) {
    SCOPED_TRACE(page->class_name);
    for (size_t i = 0; i < page->link_count; ++i) {
      const LinkedBox& link = page->links[i];
      SCOPED_TRACE(link.property);
      const MemberFacts facts = LookupFor(*page, link.property);
      // An assertion rather than an expectation, since the checks below would only compare the
      // defaults of a member that was not found.
      ASSERT_TRUE(facts.found);
      EXPECT_TRUE(facts.writable);
      // Only MailPort is exchanged as an integer; the control holds it in 16 bits.
      EXPECT_EQ(link.integer, std::strcmp(link.property, "MailPort") == 0);
      // Ties the box's exchange type to the property's dispatch type: an integer link needs a
      // kShort property and any other link a kString one.
      EXPECT_EQ(facts.type, link.integer ? VarType::kShort : VarType::kString);
    }
  }
}

// Checks the links in both directions: first that each link leads to a distinct edit box, then
// that each edit box in the dialog is reached by a link.
TEST(PageLinks, EveryEditBoxIsLinkedOnceAndButtonsOnlyOnSoundPages) {
  for (const PageLayout* page : kPageLayouts) {
    SCOPED_TRACE(page->class_name);
    const DialogLayout& dialog = *page->dialog;
    std::set<int> linked;
    for (size_t i = 0; i < page->link_count; ++i) {
      const LinkedBox& link = page->links[i];
      SCOPED_TRACE(link.property);
      // insert reports false in second when the id is already in the set, which is how two links
      // to one box are caught.
      EXPECT_TRUE(linked.insert(link.edit_id).second) << "box linked twice";
      const DialogItem* edit = FindItem(dialog, link.edit_id);
      ASSERT_NE(edit, nullptr);
      EXPECT_EQ(edit->item_class, ItemClass::kEdit);
      if (!IsSoundPage(*page)) {
        // Zero stands for no button. The continue below then skips the button lookups, which apply
        // to sound pages alone.
        EXPECT_EQ(link.browse_id, 0);
        EXPECT_EQ(link.test_id, 0);
        continue;
      }
      const DialogItem* browse = FindItem(dialog, link.browse_id);
      const DialogItem* test = FindItem(dialog, link.test_id);
      ASSERT_NE(browse, nullptr);
      ASSERT_NE(test, nullptr);
      EXPECT_STREQ(browse->text, "Browse...");
      EXPECT_STREQ(test->text, "Test");
    }
    // The reverse pass. The set holds an id at most once, so a count of 0 means an edit box that
    // no property fills or reads.
    for (size_t i = 0; i < dialog.item_count; ++i) {
      if (dialog.items[i].item_class == ItemClass::kEdit) {
        EXPECT_EQ(linked.count(dialog.items[i].id), 1u) << "edit box " << dialog.items[i].id;
      }
    }
  }
}

// A row's buttons and its event label sit on the row of its edit box, in the order edit box,
// Browse, Test, label, and the label names the row's property: a row whose ids were swapped
// with another row's fails here.
TEST(SoundRows, ButtonsAndLabelLineUpWithTheRowsEditBox) {
  for (const PageLayout* page : {&kQVPOPSoundPage, &kQVSMTPSoundPage}) {
    SCOPED_TRACE(page->class_name);
    const DialogLayout& dialog = *page->dialog;
    for (size_t i = 0; i < page->link_count; ++i) {
      const LinkedBox& link = page->links[i];
      SCOPED_TRACE(link.property);
      const DialogItem& edit = *FindItem(dialog, link.edit_id);
      const DialogItem& browse = *FindItem(dialog, link.browse_id);
      const DialogItem& test = *FindItem(dialog, link.test_id);
      std::string event = link.property;
      // The label text is derived from the property name by cutting its last three letters:
      // PacketSentWAV needs a label that reads exactly PacketSent. The suffix is asserted first so
      // that the cut removes nothing else.
      ASSERT_EQ(event.substr(event.size() - 3), "WAV");
      event.resize(event.size() - 3);
      const DialogItem* label = nullptr;
      for (size_t k = 0; k < dialog.item_count; ++k) {
        if (event == dialog.items[k].text) label = &dialog.items[k];
      }
      ASSERT_NE(label, nullptr) << "no label " << event;
      for (const DialogItem* item : {&browse, &test, label}) {
        // Items of different heights on one row need not share a top edge, so up to 4 units of
        // difference pass. With the edit box at y 30, a label at 34 passes and one at 35 fails.
        EXPECT_LE(std::abs(item->y - edit.y), 4) << item->text;
      }
      // The comparisons are strict, so neighbours must leave at least one unit between them: an
      // edit box whose right edge is at 100 needs its Browse button at 101 or further right.
      EXPECT_LT(edit.x + edit.cx, browse.x);
      EXPECT_LT(browse.x + browse.cx, test.x);
      EXPECT_LT(test.x + test.cx, label->x);
    }
  }
}

TEST(Dialogs, ItemsLieInsideTheirDialogAndAddressedIdsAreUnique) {
  for (const DialogLayout* dialog : kDialogLayouts) {
    SCOPED_TRACE(dialog->id);
    std::set<int> ids;
    for (size_t i = 0; i < dialog->item_count; ++i) {
      const DialogItem& item = dialog->items[i];
      SCOPED_TRACE(item.text);
      EXPECT_GE(item.x, 0);
      EXPECT_GE(item.y, 0);
      // An item may touch the right or bottom edge but not cross it. The POP General page's group
      // box at x 10 with width 320 ends at 330, inside the dialog's 337.
      EXPECT_LE(item.x + item.cx, dialog->cx);
      EXPECT_LE(item.y + item.cy, dialog->cy);
      // Both bits have to be set, hence the comparison with the full mask; a plain non-zero test
      // would accept an item that has just one of them.
      EXPECT_EQ((item.style & (kWsChild | kWsVisible)), kWsChild | kWsVisible);
      // Labels and group boxes that are never addressed share kStaticId, so they are left out of
      // the uniqueness check. Any other id must be unique within its dialog, or FindItem could not
      // tell the items apart.
      if (item.id != kStaticId) {
        EXPECT_TRUE(ids.insert(item.id).second) << "id " << item.id;
      }
    }
  }
}

// The tables of the page classes (class identifiers, type names) and of the layouts name the
// same pages in the same order, and every string they point at exists.
TEST(Pages, MatchThePageClassesAndTheStringTable) {
  // The three arrays run parallel to kPageLayouts, in the order POP General, POP Sound, SMTP
  // General, SMTP Sound. A page that is added or moved must change in all of them and in the loop
  // bound.
  const PageClassDesc* classes[4] = {&kQVPOPPages[0], &kQVPOPPages[1], &kQVSMTPPages[0],
                                     &kQVSMTPPages[1]};
  const char* captions[4] = {"General", "Sound Events", "General", "Sound Events"};
  const char* type_names[4] = {"QVPOP Property Page", "QVPOP Property Page", "QVSMTP Property Page",
                               "QVSMTP Property Page"};
  for (int i = 0; i < 4; ++i) {
    const PageLayout& page = *kPageLayouts[i];
    SCOPED_TRACE(page.class_name);
    EXPECT_STREQ(page.class_name, classes[i]->name);
    ASSERT_NE(FindString(page.caption_string), nullptr);
    EXPECT_STREQ(FindString(page.caption_string), captions[i]);
    ASSERT_NE(FindString(classes[i]->type_name_string), nullptr);
    EXPECT_STREQ(FindString(classes[i]->type_name_string), type_names[i]);
  }
  EXPECT_STREQ(FindString(3), "QVPOP Control");
  EXPECT_STREQ(FindString(1), "QVSMTP Control");
  // An id that is not in the table gives a null pointer rather than an empty string.
  EXPECT_EQ(FindString(5), nullptr);
  // Strictly rising ids also rule out duplicates. The loop starts at 1 because each entry is
  // compared with the one before it.
  for (size_t i = 1; i < std::size(kStringTable); ++i) {
    EXPECT_LT(kStringTable[i - 1].id, kStringTable[i].id);
  }
}

TEST(AboutDialogs, ShowTheTextsOfTheControlsAboutInfo) {
  for (const auto& [dialog, info] : {std::pair{&kQVPOPAboutDialog, &kQVPOPAbout},
                                     std::pair{&kQVSMTPAboutDialog, &kQVSMTPAbout}}) {
    SCOPED_TRACE(info->control);
    EXPECT_EQ(dialog->id, info->dialog_template);
    EXPECT_STREQ(dialog->caption, info->caption);
    // The checks below address items by position: 0 is the OK button, 1 the group box, 2 to 5 the
    // labels and 6 to 9 their values. The count is asserted first so that these indices stay
    // within the table.
    ASSERT_EQ(dialog->item_count, 10u);
    EXPECT_EQ(dialog->items[0].id, 1);  // OK comes first and is the default button
    // The low four bits of a button style hold the button type, so the mask drops the other style
    // flags before the comparison.
    EXPECT_EQ(dialog->items[0].style & 0xF, kBsDefPushButton);
    EXPECT_STREQ(dialog->items[1].text, info->group);
    // The order must match kAboutLabels, since label i and value i are checked as a pair.
    const char* values[4] = {info->library, info->control, info->description, info->version};
    for (int i = 0; i < 4; ++i) {
      EXPECT_STREQ(dialog->items[2 + i].text, kAboutLabels[i]);
      EXPECT_STREQ(dialog->items[6 + i].text, values[i]);
      EXPECT_EQ(dialog->items[2 + i].y, dialog->items[6 + i].y);  // label beside its value
    }
  }
}

TEST(Pictures, RowsAreSixteenPaletteIndices) {
  for (const Picture* picture : kPictures) {
    SCOPED_TRACE(picture->bitmap_id);
    for (const char* row : picture->rows) {
      ASSERT_EQ(std::strlen(row), 16u) << row;
      // strspn counts the leading characters that belong to the set, so 16 means the whole row is
      // valid. Lower-case hex digits fail.
      EXPECT_EQ(std::strspn(row, "0123456789ABCDEF"), 16u) << row;
    }
  }
  // Colours are written as 0xRRGGBB. This pixel differs between the two pictures, so swapping
  // their tables fails here.
  EXPECT_EQ(PixelColor(kQVSMTPPicture, 11, 2), 0xFF00FFu);  // magenta stamp
  EXPECT_EQ(PixelColor(kQVPOPPicture, 11, 2), 0x00FFFFu);   // cyan stamp
  EXPECT_EQ(PixelColor(kQVPOPPicture, 0, 0), 0xC0C0C0u);
}

// Reads n bytes, at most 4, as a little-endian number, starting from the highest byte: EE 00 00 00
// gives 238. The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended.
// There is no bounds check, so callers assert the file size first.
uint32_t Le(const std::string& bytes, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Decodes the file as a reader of bitmap files would and compares every pixel and palette entry
// with the table.
TEST(BitmapFile, DecodesBackToThePictureTable) {
  for (const Picture* picture : kPictures) {
    SCOPED_TRACE(picture->bitmap_id);
    const std::string bmp = EncodeBitmapFile(*picture);
    // The size is 14 bytes of file header, 40 of info header, 16 palette entries of 4 bytes, and
    // 15 rows of 8 bytes: 14 + 40 + 64 + 120 = 238. Sixteen 4-bit pixels fill 8 bytes, already a
    // multiple of 4, so the rows need no padding.
    ASSERT_EQ(bmp.size(), 238u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(Le(bmp, 2, 4), 238u);   // file size
    EXPECT_EQ(Le(bmp, 10, 4), 118u);  // pixel offset
    EXPECT_EQ(Le(bmp, 14, 4), 40u);   // info header size
    EXPECT_EQ(Le(bmp, 18, 4), 16u);   // width
    EXPECT_EQ(Le(bmp, 22, 4), 15u);   // height, positive: bottom-up
    EXPECT_EQ(Le(bmp, 26, 2), 1u);    // planes
    EXPECT_EQ(Le(bmp, 28, 2), 4u);    // bits per pixel
    EXPECT_EQ(Le(bmp, 30, 4), 0u);    // uncompressed
    for (int i = 0; i < 16; ++i) {
      // Palette entries start after the two headers, at 14 + 40 = 54, and are stored as blue,
      // green, red and a spare byte. The bytes are therefore put together in reverse to match the
      // table's 0xRRGGBB.
      const size_t at = 54 + 4 * i;
      const uint32_t rgb = (Le(bmp, at + 2, 1) << 16) | (Le(bmp, at + 1, 1) << 8) | Le(bmp, at, 1);
      EXPECT_EQ(rgb, kStandardPalette[i]) << "palette " << i;
    }
    for (int y = 0; y < kPictureHeight; ++y) {
      // Rows are stored bottom-up: the top row, y 0, lies last at 118 + 8 * 14 = 230, and y 14
      // lies first at 118.
      const size_t row = 118 + 8 * (kPictureHeight - 1 - y);
      for (int x = 0; x < kPictureWidth; ++x) {
        const uint32_t byte = Le(bmp, row + x / 2, 1);
        // Each byte holds two pixels with the left one in the high half. A byte 0x7C gives index 7
        // for an even x and 12 for the odd x after it.
        const int index = x % 2 == 0 ? byte >> 4 : byte & 0xF;
        ASSERT_EQ(index, PixelIndex(*picture, x, y)) << x << "," << y;
      }
    }
  }
}

TEST(Icon, RowsAreSixteenPaletteIndicesOrTransparent) {
  for (const char* row : kModuleIcon.rows) {
    ASSERT_EQ(std::strlen(row), 16u) << row;
    // Like the picture rows, but a dot is also allowed and marks a transparent cell.
    EXPECT_EQ(std::strspn(row, "0123456789ABCDEF."), 16u) << row;
  }
}

// Decodes the icon file as a reader of icon files would: the directory, then each image's
// header, palette, colour rows and mask rows, against the table at that image's scale.
TEST(IconFile, HoldsThe32And16PixelImagesOfTheTable) {
  const std::string ico = EncodeIconFile(kModuleIcon);
  // Six header bytes and two directory entries of 16 bytes must be there before any of them is
  // read.
  ASSERT_GE(ico.size(), 6u + 2 * 16u);
  EXPECT_EQ(Le(ico, 0, 2), 0u);  // reserved
  EXPECT_EQ(Le(ico, 2, 2), 1u);  // an icon, not a cursor
  ASSERT_EQ(Le(ico, 4, 2), 2u);  // two images
  // The first image must start right after the directory, at 38. Each pass adds the image's size,
  // so a gap, an overlap or a changed order fails.
  size_t expected_offset = 6 + 2 * 16;
  const int sizes[] = {32, 16};
  for (int i = 0; i < 2; ++i) {
    // Both images come from the same 16 by 16 table: scale 2 doubles each cell for the large image
    // and scale 1 copies it for the small one.
    const int size = sizes[i], scale = size / 16;
    SCOPED_TRACE(size);
    const size_t entry = 6 + 16 * i;
    EXPECT_EQ(Le(ico, entry, 1), static_cast<uint32_t>(size));      // width
    EXPECT_EQ(Le(ico, entry + 1, 1), static_cast<uint32_t>(size));  // height
    EXPECT_EQ(Le(ico, entry + 2, 1), 16u);                          // colours
    EXPECT_EQ(Le(ico, entry + 4, 2), 1u);                           // planes
    EXPECT_EQ(Le(ico, entry + 6, 2), 4u);                           // bits per pixel
    const uint32_t bytes = Le(ico, entry + 8, 4);
    const size_t at = Le(ico, entry + 12, 4);
    const size_t color_row = size / 2, mask_row = 4;  // 4-bit rows; 1-bit rows padded to 4
    // For size 32 this is 40 + 64 + (16 + 4) * 32 = 744 bytes, and for size 16 it is 40 + 64 + (8
    // + 4) * 16 = 296. The images therefore start at 38 and 782, and the file ends at 1078.
    EXPECT_EQ(bytes, 40 + 64 + (color_row + mask_row) * size);
    ASSERT_EQ(at, expected_offset);
    ASSERT_LE(at + bytes, ico.size());
    expected_offset += bytes;
    EXPECT_EQ(Le(ico, at, 4), 40u);
    EXPECT_EQ(Le(ico, at + 4, 4), static_cast<uint32_t>(size));
    EXPECT_EQ(Le(ico, at + 8, 4), static_cast<uint32_t>(2 * size));  // colour and mask rows
    EXPECT_EQ(Le(ico, at + 14, 2), 4u);
    for (int p = 0; p < 16; ++p) {
      const size_t c = at + 40 + 4 * p;
      EXPECT_EQ((Le(ico, c + 2, 1) << 16) | (Le(ico, c + 1, 1) << 8) | Le(ico, c, 1),
                kStandardPalette[p]);
    }
    const size_t colors = at + 40 + 64, mask = colors + color_row * size;
    int transparent = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        // Integer division maps a pixel back to its table cell: in the 32-pixel image, x 13 and y
        // 7 read row 3, column 6.
        const char cell = kModuleIcon.rows[y / scale][x / scale];
        const uint32_t byte = Le(ico, colors + color_row * (size - 1 - y) + x / 2, 1);
        const int index = x % 2 == 0 ? byte >> 4 : byte & 0xF;
        // The mask holds one bit per pixel with the leftmost in the top bit: x 10 is in byte 1, at
        // bit 7 - 2 = 5. Mask rows run bottom-up like the colour rows.
        const bool masked =
            (Le(ico, mask + mask_row * (size - 1 - y) + x / 8, 1) >> (7 - x % 8)) & 1;
        ASSERT_EQ(masked, cell == '.') << x << "," << y;
        // A transparent pixel is black under its mask, so the screen shows through unchanged.
        ASSERT_EQ(index, cell == '.' ? 0 : std::strtol(std::string(1, cell).c_str(), nullptr, 16))
            << x << "," << y;
        transparent += masked;
      }
    }
    // Makes sure that the transparent case was really met in each image, and not just skipped
    // over.
    EXPECT_GT(transparent, 0);
  }
  // After both images the running offset must equal the file size, so no stray bytes follow the
  // last one.
  EXPECT_EQ(expected_offset, ico.size());
}

TEST(PixelsToHimetric, RoundsAsMulDivDoes) {
  // The expected value is pixels * 2540 / dpi, 2540 being the hundredths of a millimetre in an
  // inch: 32 * 2540 / 96 = 846.67, rounded to 847. Rounding follows MulDiv, but the zero-dpi row
  // expects 0, where MulDiv itself returns -1.
  struct Case {
    int32_t pixels, dpi, himetric;
  } cases[] = {
      {32, 96, 847},   // 846.67 up
      {30, 96, 794},   // 793.75 up
      {32, 120, 677},  // 677.33 down
      {30, 120, 635},  // exact
      {32, 144, 564},  // 564.44 down
      {1, 2540, 1},    // exact at one unit per pixel
      {3, 4, 1905},    // exact
      {1, 5080, 1},    // exactly half: away from zero
      {-1, 5080, -1},  // negative half: away from zero
      {0, 96, 0},      // nothing
      {32, 0, 0},      // no resolution
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PixelsToHimetric(c.pixels, c.dpi), c.himetric) << c.pixels << " at " << c.dpi;
  }
}

// Two kinds of failure are told apart by size: a number that fits 32 bits but not 16 is out of
// range, while one too large for 32 bits counts as no integer, just like text.
TEST(ParsePortText, AcceptsSixteenBitIntegersOnly) {
  struct Case {
    const char* text;
    PortText result;
    int16_t value;
  } cases[] = {
      {"110", PortText::kValid, 110},
      {" 25 ", PortText::kValid, 25},        // blanks around it
      {"+32767", PortText::kValid, 32767},   // upper end, explicit sign
      {"-32768", PortText::kValid, -32768},  // lower end
      {"0", PortText::kValid, 0},
      {"32768", PortText::kOutOfRange, 0},         // one past the property
      {"65535", PortText::kOutOfRange, 0},         // a port number the property cannot hold
      {"-2147483648", PortText::kOutOfRange, 0},   // fits 32 bits only
      {"2147483648", PortText::kNotAnInteger, 0},  // not even 32 bits
      {"99999999999999999999", PortText::kNotAnInteger, 0},
      {"", PortText::kNotAnInteger, 0},
      {"  ", PortText::kNotAnInteger, 0},
      {"-", PortText::kNotAnInteger, 0},
      {"pop3", PortText::kNotAnInteger, 0},
      {"11 0", PortText::kNotAnInteger, 0},  // blank inside
      {"110x", PortText::kNotAnInteger, 0},
      {"0x6E", PortText::kNotAnInteger, 0},  // decimal only
      {"1.5", PortText::kNotAnInteger, 0},
  };
  for (const Case& c : cases) {
    // Starts at 0 so that the failing rows, which expect 0, also check that no partly parsed
    // number is left in the output.
    int16_t value = 0;
    EXPECT_EQ(ParsePortText(c.text, &value), c.result) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
  }
  // The user must be able to tell the two failures apart, so their messages may not be the same.
  EXPECT_STRNE(PortTextMessage(PortText::kNotAnInteger), PortTextMessage(PortText::kOutOfRange));
}

TEST(ResourceScript, WritesEachItemWithItsClassAtomAndCompleteStyle) {
  // The whole script is compared as text, so any change to this page's layout, order or styles
  // must be repeated here. The page has no caption line, while the About dialog below has one.
  EXPECT_EQ(DialogScript(*kQVPOPGeneralPage.dialog),
            "101 DIALOG 0, 0, 337, 126\n"
            "STYLE 0x40000040\n"
            "FONT 8, \"MS Sans Serif\"\n"
            "BEGIN\n"
            "  CONTROL \"\", 202, 0x0081, 0x50810080, 91, 18, 200, 12\n"
            "  CONTROL \"\", 203, 0x0081, 0x50810080, 91, 33, 200, 12\n"
            "  CONTROL \"\", 204, 0x0081, 0x50810080, 91, 49, 200, 12\n"
            "  CONTROL \"\", 215, 0x0081, 0x50810080, 91, 95, 39, 12\n"
            "  CONTROL \"Host Name:\", -1, 0x0082, 0x50020002, 21, 21, 64, 8\n"
            "  CONTROL \"Host Address:\", -1, 0x0082, 0x50020002, 21, 35, 63, 10\n"
            "  CONTROL \"Mail Port:\", -1, 0x0082, 0x50020002, 21, 51, 64, 9\n"
            "  CONTROL \"Message Number:\", -1, 0x0082, 0x50020002, 21, 97, 64, 10\n"
            "  CONTROL \"POP Server Configuration\", -1, 0x0080, 0x50000007, 10, 5, 320, 70\n"
            "  CONTROL \"Message Related\", -1, 0x0080, 0x50000007, 10, 80, 320, 40\n"
            "END\n");
  const std::string about = DialogScript(kQVSMTPAboutDialog);
  // Just the part before the first BEGIN is compared; the items of the About dialogs are checked
  // against the tables in the AboutDialogs test.
  EXPECT_EQ(about.substr(0, about.find("BEGIN")),
            "1 DIALOG 0, 0, 275, 236\n"
            "STYLE 0x80C008C4\n"
            "CAPTION \"About Vornel Tavrel\"\n"
            "FONT 8, \"MS Sans Serif\"\n");
}

TEST(ResourceScript, QuotesTextsAndNamesEveryResource) {
  EXPECT_EQ(RcQuote("Browse..."), "\"Browse...\"");
  // Inside a quoted resource string a quote is doubled, and so is a backslash, as the next check
  // shows.
  EXPECT_EQ(RcQuote("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(RcQuote("C:\\x"), "\"C:\\\\x\"");
  const std::string script = ResourceScript("/res/one.bmp", "/res/two.bmp", "/res/icon.ico");
  // The leading line break pins the match to the start of a line. The first path must get bitmap
  // id 1 and the second id 2; swapped arguments would give each control the other's picture.
  EXPECT_NE(script.find("\n1 BITMAP \"/res/one.bmp\"\n2 BITMAP \"/res/two.bmp\"\n"
                        "1 ICON \"/res/icon.ico\"\n"),
            std::string::npos);
  for (const StringEntry& entry : kStringTable) {
    // The raw text is searched for without going through RcQuote, so this matches as long as no
    // string in the table holds a quote or a backslash.
    EXPECT_NE(script.find("  " + std::to_string(entry.id) + ", \"" + entry.text + "\"\n"),
              std::string::npos)
        << entry.id;
  }
  for (const DialogLayout* dialog : kDialogLayouts) {
    // Each dialog must appear in the full script exactly as DialogScript writes it alone, so the
    // detailed checks on DialogScript also hold for the generated file.
    EXPECT_NE(script.find(DialogScript(*dialog)), std::string::npos) << dialog->id;
  }
}

}  // namespace
}  // namespace ui
}  // namespace qvmail
