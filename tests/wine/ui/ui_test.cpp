// The user interface of QVMAIL.OCX (its test build, registered in the prefix) under Wine and a
// display: the built resources against the layout and picture tables, the design-time drawing
// and the fixed extent, the four property pages driven as a property frame drives them, the
// system's property frame, and the About boxes.
#include <windows.h>
// After <windows.h>, whose types they use.
#include <commctrl.h>
#include <gtest/gtest.h>
#include <ocidl.h>
#include <ole2.h>
#include <olectl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shell/dispatch.h"
#include "shell/layouts.h"
#include "shell/pictures.h"
#include "tests/wine/ui/ui_support.h"

namespace qvmail {
namespace ui_test {
namespace {

constexpr char kPopProgId[] = "QVMAIL.QVPOPCtrl.1";
constexpr char kSmtpProgId[] = "QVMAIL.QVSMTPCtrl.1";

// A null text from a table counts as empty, so it compares equal to a template string that is
// absent.
std::wstring W(const char* text) { return wine_test::Widen(text != nullptr ? text : ""); }
std::string N(const std::wstring& text) { return wine_test::Narrow(text.data(), text.size()); }

// The tables hold the GUID without braces, which CLSIDFromString requires. A malformed GUID
// records a failure and the test goes on with whatever the conversion left.
CLSID ClsidOf(const char* guid) {
  CLSID clsid = {};
  const std::wstring text = L"{" + W(guid) + L"}";
  EXPECT_EQ(CLSIDFromString(text.c_str(), &clsid), S_OK) << guid;
  return clsid;
}

// One property page class with its control.
struct PageCase {
  const ui::PageLayout* layout;
  const PageClassDesc* page;
  const char* prog_id;
};
// Tests pick rows by number, so the order matters: 0 and 2 are the General pages, 1 and 3 the
// Sound Events pages, with QVPOP before QVSMTP.
const PageCase kPages[] = {
    {&ui::kQVPOPGeneralPage, &kQVPOPPages[0], kPopProgId},
    {&ui::kQVPOPSoundPage, &kQVPOPPages[1], kPopProgId},
    {&ui::kQVSMTPGeneralPage, &kQVSMTPPages[0], kSmtpProgId},
    {&ui::kQVSMTPSoundPage, &kQVSMTPPages[1], kSmtpProgId},
};

// A control that cannot be created records a failure but does not stop the test; the caller gets
// the empty Auto back.
Auto NewControl(const char* prog_id) {
  HRESULT hr = S_OK;
  Auto control = Auto::Create(prog_id, &hr);
  EXPECT_TRUE(control) << prog_id << " " << wine_test::Hex(hr);
  return control;
}

// A distinct value for every linked property, as its box shows it.
std::string SampleValue(const ui::LinkedBox& link) {
  // Differs from the "110" that the typing test enters, so an untouched port can be told from a
  // typed one.
  if (link.integer) return "2525";
  const std::string name = link.property;
  // PacketSentWAV gives C:\Sounds\PacketSentWAV.wav, while HostName gives "HostName value". The
  // length test comes first because size() - 3 would wrap around for a shorter name.
  if (name.size() > 3 && name.compare(name.size() - 3, 3, "WAV") == 0) {
    return "C:\\Sounds\\" + name + ".wav";
  }
  return name + " value";
}

// An integer property needs text that std::stoi can read, since it throws otherwise. A failed
// ASSERT leaves this helper only, not the test that called it.
void PutText(const Auto& control, const ui::LinkedBox& link, const std::string& text) {
  const Var value = link.integer ? Var::I2(static_cast<short>(std::stoi(text))) : Var::Str(text);
  ASSERT_EQ(control.Put(link.property, value), S_OK) << link.property;
}

// Saving with the clear-dirty argument TRUE is how a container tells a control that its state is
// stored. The stream is a throwaway in memory, freed with its last reference.
void ClearModified(const Auto& control) {
  Ref<IPersistStreamInit> persist = control.As<IPersistStreamInit>();
  ASSERT_TRUE(persist);
  Ref<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
  ASSERT_EQ(persist->Save(stream.Get(), TRUE), S_OK);
  ASSERT_EQ(persist->IsDirty(), S_FALSE);
}

// A control without IPersistStreamInit counts as unmodified.
bool IsModified(const Auto& control) {
  Ref<IPersistStreamInit> persist = control.As<IPersistStreamInit>();
  return persist && persist->IsDirty() == S_OK;
}

// Cuts the path before its last backslash. The module must be loaded: with a null handle,
// GetModuleFileNameW would give the path of the test program instead.
std::wstring ModuleDirectory() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(Module(), path, MAX_PATH);
  std::wstring text = path;
  return text.substr(0, text.rfind(L'\\'));
}

// Keeps the module loaded for the whole run, so that resources can be read from it and the
// test build's records stay in one place.
class ModuleEnvironment : public testing::Environment {
 public:
  // Runs before the first test. Creating a control is what loads the module, so Module() is null
  // until this line has succeeded.
  void SetUp() override {
    keep_ = NewControl(kPopProgId);
    ASSERT_NE(Module(), nullptr) << "creating a control did not load QVMAIL.OCX";
  }
  // Runs inside RUN_ALL_TESTS, so the control is released while OLE is still initialised.
  void TearDown() override { keep_.Reset(); }

 private:
  Auto keep_;
};

// ---------------------------------------------------------------------------------------------
// The built resources against the tables.

TEST(ModuleResources, DialogTemplatesAgreeWithTheLayoutTables) {
  // Walks the tables, not the module, so a dialog that exists only in the module goes unnoticed
  // here.
  for (const ui::DialogLayout* layout : ui::kDialogLayouts) {
    SCOPED_TRACE("dialog " + std::to_string(layout->id));
    const DialogTemplate t = LoadDialogTemplate(Module(), layout->id);
    ASSERT_TRUE(t.found);
    EXPECT_EQ(t.style, layout->style);
    EXPECT_EQ(t.ex_style, 0u);
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    EXPECT_EQ(t.cx, layout->cx);
    EXPECT_EQ(t.cy, layout->cy);
    EXPECT_EQ(t.menu, L"");
    EXPECT_EQ(t.window_class, L"");
    EXPECT_EQ(t.caption, W(layout->caption));
    EXPECT_EQ(t.font, W(layout->font));
    EXPECT_EQ(t.point_size, layout->point_size);
    // The template's order is the tab order.
    ASSERT_EQ(t.items.size(), layout->item_count);
    for (size_t i = 0; i < layout->item_count; ++i) {
      const ui::DialogItem& want = layout->items[i];
      const TemplateItem& got = t.items[i];
      SCOPED_TRACE("item " + std::to_string(i) + " \"" + want.text + "\"");
      // A template stores the id in 16 bits, so the table's value is narrowed the same way: an id
      // of -1 would compare as 65535.
      EXPECT_EQ(got.id, static_cast<WORD>(want.id));
      // The enumerators of the item class have the values of the predefined class atoms, which
      // lets them be compared directly. The empty class name in the next check confirms that the
      // template used the atom.
      EXPECT_EQ(got.class_atom, static_cast<WORD>(want.item_class));
      EXPECT_EQ(got.class_name, L"");
      EXPECT_EQ(got.style, want.style);
      EXPECT_EQ(got.ex_style, 0u);
      EXPECT_EQ(got.x, want.x);
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.cx, want.cx);
      EXPECT_EQ(got.cy, want.cy);
      EXPECT_EQ(got.text, W(want.text));
      EXPECT_EQ(got.extra_bytes, 0);
    }
  }
}

TEST(ModuleResources, StringTableAgreesWithTheTable) {
  for (const ui::StringEntry& entry : ui::kStringTable) {
    wchar_t text[128] = {};
    // LoadStringW returns the number of characters copied, and 0 when the string does not exist.
    // The buffer cuts a text after 127 characters, so a longer table entry would fail the
    // comparison.
    EXPECT_GT(LoadStringW(Module(), static_cast<UINT>(entry.id), text, 128), 0) << entry.id;
    EXPECT_EQ(std::wstring(text), W(entry.text)) << entry.id;
  }
  wchar_t none[8] = {};
  // An id that must have no string.
  EXPECT_EQ(LoadStringW(Module(), 5, none, 8), 0);
}

// Decodes the raw bitmap resource instead of drawing it, so neither the display's colour depth nor
// GDI's colour matching can affect the result.
TEST(ModuleResources, BitmapsAgreeWithThePictureTablesPixelByPixel) {
  for (const ui::Picture* picture : ui::kPictures) {
    SCOPED_TRACE("bitmap " + std::to_string(picture->bitmap_id));
    HRSRC found = FindResourceW(Module(), MAKEINTRESOURCEW(picture->bitmap_id),
                                MAKEINTRESOURCEW(2));  // RT_BITMAP
    ASSERT_NE(found, nullptr);
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(Module(), found)));
    ASSERT_NE(bytes, nullptr);
    // 40 bytes of header, 16 palette entries of 4 bytes, and 15 rows of 8 bytes. Checking the size
    // first keeps the reads below inside the resource.
    ASSERT_GE(SizeofResource(Module(), found), 40u + 64u + 120u);
    const auto* info = reinterpret_cast<const BITMAPINFOHEADER*>(bytes);
    EXPECT_EQ(info->biSize, 40u);
    EXPECT_EQ(info->biWidth, 16);
    EXPECT_EQ(info->biHeight, 15);
    EXPECT_EQ(info->biPlanes, 1);
    EXPECT_EQ(info->biBitCount, 4);
    EXPECT_EQ(info->biCompression, static_cast<DWORD>(BI_RGB));
    const auto* palette = reinterpret_cast<const RGBQUAD*>(bytes + info->biSize);
    for (int i = 0; i < 16; ++i) {
      // Puts the palette entry into the table's 0xRRGGBB form; the resource stores blue first.
      const uint32_t rgb =
          (palette[i].rgbRed << 16) | (palette[i].rgbGreen << 8) | palette[i].rgbBlue;
      EXPECT_EQ(rgb, ui::kStandardPalette[i]) << "palette entry " << i;
    }
    const BYTE* rows = bytes + info->biSize + 16 * sizeof(RGBQUAD);
    for (int y = 0; y < ui::kPictureHeight; ++y) {
      // The picture's top row, y = 0, is the last one stored, at offset 8 * 14 = 112.
      const BYTE* row = rows + 8 * (ui::kPictureHeight - 1 - y);  // bottom-up, 8 bytes a row
      for (int x = 0; x < ui::kPictureWidth; ++x) {
        // Two pixels share a byte, the left one in the high half: x = 4 is the upper four bits of
        // row[2] and x = 5 the lower four.
        const int index = x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0xF;
        ASSERT_EQ(index, ui::PixelIndex(*picture, x, y)) << "pixel " << x << "," << y;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Design-time drawing and the fixed extent.

constexpr uint32_t kBackground = 0x123456;

// A 32-bit top-down memory bitmap, filled with kBackground, selected into a memory DC.
class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height) {
    dc_ = CreateCompatibleDC(nullptr);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A negative height makes the first row in memory the top one, so At can index with y
    // directly.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bits_ = static_cast<uint32_t*>(bits);
    old_ = SelectObject(dc_, bitmap_);
    // A pixel that still has this value afterwards was not painted, or was painted in this very
    // colour. The tests use it to prove that drawing stayed inside its bounds.
    for (int i = 0; i < width * height; ++i) bits_[i] = kBackground;
  }
  // The old bitmap goes back first, because a bitmap cannot be deleted while it is selected into a
  // DC.
  ~Canvas() {
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  uint32_t At(int x, int y) const {
    // GDI may still hold drawing calls in a batch; without the flush the memory could be read
    // before they have taken effect.
    GdiFlush();
    // The top byte of a 32-bit pixel is not part of the colour and drawing may change it, so it is
    // masked off. What remains is 0xRRGGBB, the form of the tables. Coordinates are not checked
    // against the canvas.
    return bits_[y * width_ + x] & 0xFFFFFF;
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_, height_;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  uint32_t* bits_ = nullptr;
};

struct ControlPicture {
  const char* prog_id;
  const ui::Picture* picture;
};
const ControlPicture kControlPictures[] = {{kPopProgId, &ui::kQVPOPPicture},
                                           {kSmtpProgId, &ui::kQVSMTPPicture}};

// The bounds are in canvas pixels, since a new memory DC maps logical units one to one. A control
// without IViewObject returns a failure, which the callers' check for S_OK reports.
HRESULT DrawInto(const Auto& control, const Canvas& canvas, const RECTL& bounds) {
  Ref<IViewObject> view = control.As<IViewObject>();
  if (!view) return E_NOINTERFACE;
  return view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, canvas.dc(), &bounds, nullptr,
                    nullptr, 0);
}

// The site is created with one reference, which is released once the control has taken its own.
// From then on the control keeps the site alive until ClearSite or its own end.
void SetSite(const Auto& control, bool user_mode) {
  Ref<IOleObject> object = control.As<IOleObject>();
  ASSERT_TRUE(object);
  auto* site = new ContainerSite(user_mode);
  ASSERT_EQ(object->SetClientSite(site), S_OK);
  site->Release();
}

// Makes the control drop its site before the control itself is released. Calling it on a control
// that got no site is harmless, as the run-mode test does.
void ClearSite(const Auto& control) {
  if (Ref<IOleObject> object = control.As<IOleObject>()) object->SetClientSite(nullptr);
}

// Icon group 1: its directory names a 32 x 32 and a 16 x 16 image in 16 colours, each image is
// byte for byte the one the icon table gives, and the system draws each size from the group
// with the table's colours where the icon is opaque and the background where it is not.
TEST(ModuleResources, IconGroupHoldsBothSizesOfTheIconTable) {
  HRSRC group = FindResourceW(Module(), MAKEINTRESOURCEW(ui::kIconGroupId),
                              MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(Module(), group)));
  ASSERT_NE(dir, nullptr);
  // A 6-byte header and two entries of 14 bytes each.
  ASSERT_EQ(SizeofResource(Module(), group), 6u + 2 * 14u);
  // Read byte by byte, because fields in these structures need not be aligned for a wider access.
  auto le16 = [](const BYTE* p) { return p[0] | (p[1] << 8); };
  auto le32 = [&](const BYTE* p) { return le16(p) | (static_cast<DWORD>(le16(p + 2)) << 16); };
  EXPECT_EQ(le16(dir + 2), 1);  // an icon
  ASSERT_EQ(le16(dir + 4), 2);  // two images
  // The expected bytes come from encoding the table as an .ico file. Its directory has the same
  // layout as the group resource but with 16-byte entries, because each ends in a 4-byte file
  // offset where the resource has a 2-byte image id.
  const std::string file = ui::EncodeIconFile(ui::kModuleIcon);
  const BYTE* file_bytes = reinterpret_cast<const BYTE*>(file.data());
  for (int i = 0; i < 2; ++i) {
    const BYTE* entry = dir + 6 + 14 * i;
    const BYTE* file_entry = file_bytes + 6 + 16 * i;
    SCOPED_TRACE("image " + std::to_string(entry[0]));
    EXPECT_EQ(entry[0], i == 0 ? 32 : 16);
    EXPECT_EQ(entry[1], entry[0]);
    EXPECT_EQ(entry[2], 16);        // colours
    EXPECT_EQ(le16(entry + 6), 4);  // bits per pixel
    // Offset 12 of a group entry names the RT_ICON resource that holds the image.
    HRSRC image = FindResourceW(Module(), MAKEINTRESOURCEW(le16(entry + 12)),
                                MAKEINTRESOURCEW(3));  // RT_ICON
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(SizeofResource(Module(), image), le32(file_entry + 8));
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(Module(), image)));
    // In the file entry, offset 8 is the length of the image and offset 12 its position, so this
    // compares the whole image, header and masks included.
    EXPECT_EQ(std::memcmp(bytes, file_bytes + le32(file_entry + 12), le32(file_entry + 8)), 0);
  }
  // The bytes being right does not show that the system can use them, so each size is also loaded
  // and drawn through the ordinary API.
  for (int size : {32, 16}) {
    SCOPED_TRACE("drawn at " + std::to_string(size));
    auto* icon = static_cast<HICON>(LoadImageW(Module(), MAKEINTRESOURCEW(ui::kIconGroupId),
                                               IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    ASSERT_NE(icon, nullptr);
    Canvas canvas(size, size);
    ASSERT_TRUE(DrawIconEx(canvas.dc(), 0, 0, icon, size, size, 0, nullptr, DI_NORMAL));
    DestroyIcon(icon);
    const int scale = size / ui::kIconSize;
    int wrong = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const uint32_t want =
            ui::IconPixelTransparent(ui::kModuleIcon, scale, x, y)
                ? kBackground
                : ui::kStandardPalette[ui::IconPixelIndex(ui::kModuleIcon, scale, x, y)];
        // The counter rises for each mismatch, but only the first five are printed, so a wholly
        // wrong picture does not flood the log. The total is checked after the loops.
        if (canvas.At(x, y) != want && ++wrong <= 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << canvas.At(x, y)
                        << " instead of " << want;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Drawing, DesignModePaintsThePictureScaledIntoTheBounds) {
  struct Bounds {
    RECTL rect;
    int scale;
  } cases[] = {
      {{0, 0, 16, 15}, 1},  // the picture's own size
      {{0, 0, 32, 30}, 2},  // the control's fixed size: each pixel doubled
      {{5, 3, 37, 33}, 2},  // bounds away from the origin
  };
  for (const ControlPicture& c : kControlPictures) {
    Auto control = NewControl(c.prog_id);
    // The design-mode site must be set before drawing, because a control in run mode, or without a
    // site, paints nothing.
    SetSite(control, /*user_mode=*/false);
    for (const Bounds& b : cases) {
      SCOPED_TRACE(std::string(c.prog_id) + " at scale " + std::to_string(b.scale) + " from " +
                   std::to_string(b.rect.left) + "," + std::to_string(b.rect.top));
      // Larger than the biggest of the bounds, which ends at 37,33, so there are pixels outside to
      // show painting beyond the bounds.
      Canvas canvas(48, 40);
      ASSERT_EQ(DrawInto(control, canvas, b.rect), S_OK);
      int wrong = 0;
      for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
          // Right and bottom are exclusive, as usual for Windows rectangles.
          const bool inside =
              x >= b.rect.left && x < b.rect.right && y >= b.rect.top && y < b.rect.bottom;
          // Maps a canvas pixel back to the picture: with bounds from 5,3 at scale 2, pixel 7,5
          // gives (7 - 5) / 2 = 1 and (5 - 3) / 2 = 1, so picture pixel 1,1. The divisions are
          // safe from negative values because `inside` is tested first.
          const uint32_t want = inside ? ui::PixelColor(*c.picture, (x - b.rect.left) / b.scale,
                                                        (y - b.rect.top) / b.scale)
                                       : kBackground;
          if (canvas.At(x, y) != want && ++wrong <= 5) {
            ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << canvas.At(x, y)
                          << " instead of " << want;
          }
        }
      }
      EXPECT_EQ(wrong, 0);
    }
    ClearSite(control);
  }
}

TEST(Drawing, RunModePaintsNothing) {
  for (const ControlPicture& c : kControlPictures) {
    SCOPED_TRACE(c.prog_id);
    for (int with_site = 0; with_site < 2; ++with_site) {
      Auto control = NewControl(c.prog_id);
      // A site that says run mode, and no site at all (which counts as run mode).
      if (with_site == 1) SetSite(control, /*user_mode=*/true);
      Canvas canvas(40, 40);
      // Drawing must still report success: a container that asks a running control to draw gets
      // S_OK and an unchanged surface.
      ASSERT_EQ(DrawInto(control, canvas, RECTL{0, 0, 32, 30}), S_OK);
      for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 40; ++x) ASSERT_EQ(canvas.At(x, y), kBackground) << x << "," << y;
      }
      ClearSite(control);
    }
  }
}

TEST(Drawing, ExtentStaysFixedWhateverTheContainerAsks) {
  HDC dc = CreateCompatibleDC(nullptr);
  const int dpi_x = GetDeviceCaps(dc, LOGPIXELSX);
  const int dpi_y = GetDeviceCaps(dc, LOGPIXELSY);
  DeleteDC(dc);
  // The extent is in hundredths of a millimetre, 2540 to the inch, so it depends on the display.
  // At 96 dots per inch, 32 pixels are 846.67, rounded to 847, and 30 pixels are 793.75, rounded
  // to 794; the next check pins these two numbers.
  const SIZEL want = {ui::PixelsToHimetric(32, dpi_x), ui::PixelsToHimetric(30, dpi_y)};
  if (dpi_x == 96 && dpi_y == 96) {
    EXPECT_EQ(want.cx, 847);
    EXPECT_EQ(want.cy, 794);
  }
  for (const char* prog_id : {kPopProgId, kSmtpProgId}) {
    SCOPED_TRACE(prog_id);
    Auto control = NewControl(prog_id);
    Ref<IOleObject> object = control.As<IOleObject>();
    Ref<IViewObject2> view = control.As<IViewObject2>();
    ASSERT_TRUE(object && view);
    for (SIZEL proposed : {SIZEL{5000, 5000}, SIZEL{1, 1}, SIZEL{847 * 3, 10}, SIZEL{0, 0}}) {
      SIZEL asked = proposed;
      // The result is ignored on purpose of the check: the control may refuse the size or pretend
      // to accept it, as long as the extent read back is unchanged. It gets a copy, so `proposed`
      // stays intact for the messages.
      object->SetExtent(DVASPECT_CONTENT, &asked);
      SIZEL got = {};
      ASSERT_EQ(object->GetExtent(DVASPECT_CONTENT, &got), S_OK);
      EXPECT_EQ(got.cx, want.cx) << "after " << proposed.cx << " x " << proposed.cy;
      EXPECT_EQ(got.cy, want.cy) << "after " << proposed.cx << " x " << proposed.cy;
      SIZEL view_extent = {};
      // Containers may ask through either interface, so both must give the same size.
      ASSERT_EQ(view->GetExtent(DVASPECT_CONTENT, -1, nullptr, &view_extent), S_OK);
      EXPECT_EQ(view_extent.cx, want.cx);
      EXPECT_EQ(view_extent.cy, want.cy);
    }
  }
}

TEST(Drawing, InPlaceActivatedAtRunTimeTheControlShowsNoWindow) {
  HostWindow host(200, 150);
  for (const char* prog_id : {kPopProgId, kSmtpProgId}) {
    SCOPED_TRACE(prog_id);
    Auto control = NewControl(prog_id);
    SetSite(control, /*user_mode=*/true);
    Ref<IOleObject> object = control.As<IOleObject>();
    Ref<IOleClientSite> site;
    // Asks the control for the site it was given, which also shows that it kept one; DoVerb needs
    // it as the active site.
    ASSERT_EQ(object->GetClientSite(site.Put()), S_OK);
    const RECT where = {10, 10, 42, 40};
    for (LONG verb : {OLEIVERB_INPLACEACTIVATE, OLEIVERB_SHOW, OLEIVERB_UIACTIVATE}) {
      // Any success code will do, since a control without a window may answer with something other
      // than S_OK.
      EXPECT_TRUE(SUCCEEDED(object->DoVerb(verb, nullptr, site.Get(), 0, host.hwnd(), &where)))
          << verb;
    }
    // Gives a window that is created or shown through posted messages time to appear before its
    // absence is checked.
    PumpMessages(50);
    Ref<IOleInPlaceObject> in_place = control.As<IOleInPlaceObject>();
    ASSERT_TRUE(in_place);
    HWND window = nullptr;
    // The call may fail for a control without a window, so its result is not checked; what counts
    // is that the handle stays null.
    in_place->GetWindow(&window);
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(GetWindow(host.hwnd(), GW_CHILD), nullptr) << "a window appeared in the host";
    Canvas canvas(48, 48);
    ASSERT_EQ(DrawInto(control, canvas, RECTL{10, 10, 42, 40}), S_OK);
    // Samples one pixel well inside the bounds, which run from 10,10 to 42,40; the whole surface
    // is covered by the run-mode test.
    EXPECT_EQ(canvas.At(20, 20), kBackground);
    ClearSite(control);
  }
}

// ---------------------------------------------------------------------------------------------
// The property pages, driven as a property frame drives them, in a host window of the test.

class OpenPage {
 public:
  // Follows the order a property frame uses: site, objects, activation, display. The page reads
  // the controls' values when it has its objects, so put them into the controls before
  // constructing this.
  OpenPage(const PageCase& c, const std::vector<Auto>& controls, HWND parent) : case_(c) {
    HRESULT hr = CoCreateInstance(ClsidOf(c.page->guid), nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IPropertyPage2, page_.PutVoid());
    EXPECT_EQ(hr, S_OK) << c.page->name;
    // Without a page the object stays empty: page() and dialog() are null and the destructor does
    // nothing. Callers must check one of them before using the items.
    if (!page_) return;
    site_ = new PageSite();
    EXPECT_EQ(page_->SetPageSite(site_), S_OK);
    std::vector<IUnknown*> objects;
    for (const Auto& control : controls) objects.push_back(control.disp());
    EXPECT_EQ(page_->SetObjects(static_cast<ULONG>(objects.size()), objects.data()), S_OK);
    const RECT rect = {5, 5, 655, 455};
    EXPECT_EQ(page_->Activate(parent, &rect, TRUE), S_OK);
    EXPECT_EQ(page_->Show(SW_SHOW), S_OK);
    // Takes the first child of the parent, so the parent must have no other child window and can
    // host one page at a time.
    dialog_ = GetWindow(parent, GW_CHILD);
    EXPECT_NE(dialog_, nullptr) << "the page made no window in its parent";
  }
  // Undoes the constructor in reverse: the window goes first, then the objects and the site, and
  // the page is released before the site's own reference is given up. This leaves neither the
  // controls nor the site held by a page that is gone.
  ~OpenPage() {
    if (!page_) return;
    page_->Deactivate();
    page_->SetObjects(0, nullptr);
    page_->SetPageSite(nullptr);
    page_.Reset();
    if (site_ != nullptr) site_->Release();
  }
  OpenPage(const OpenPage&) = delete;
  OpenPage& operator=(const OpenPage&) = delete;

  IPropertyPage2* page() const { return page_.Get(); }
  HWND dialog() const { return dialog_; }
  PageSite& site() { return *site_; }
  // Looks in the window made by the constructor. After a test deactivates the page itself, the
  // handle is stale and this finds nothing.
  HWND Item(int id) const { return GetDlgItem(dialog_, id); }
  std::string BoxText(int id) const { return N(TextOf(Item(id))); }
  // S_OK from the page means there are changes that Apply has not written yet.
  bool Dirty() const { return page_->IsPageDirty() == S_OK; }

 private:
  const PageCase& case_;
  Ref<IPropertyPage2> page_;
  PageSite* site_ = nullptr;
  HWND dialog_ = nullptr;
};

class Pages : public testing::Test {
 protected:
  // Clears the records before each test. A test that loops over several pages and counts records
  // has to reset them again itself.
  void SetUp() override {
    if (const Seams& seams = TestSeams(); seams.reset != nullptr) seams.reset();
  }
  // The client area leaves a margin of 5 pixels around the 650 x 450 rectangle in which OpenPage
  // activates the page.
  HostWindow host_{660, 460};
};

TEST_F(Pages, ControlsListTheirTwoPagesGeneralFirst) {
  for (const auto& [prog_id, pages] :
       {std::pair{kPopProgId, kQVPOPPages}, std::pair{kSmtpProgId, kQVSMTPPages}}) {
    SCOPED_TRACE(prog_id);
    Auto control = NewControl(prog_id);
    Ref<ISpecifyPropertyPages> specify = control.As<ISpecifyPropertyPages>();
    ASSERT_TRUE(specify);
    CAUUID list = {};
    ASSERT_EQ(specify->GetPages(&list), S_OK);
    // Fatal, because the next lines read both elements of the array.
    ASSERT_EQ(list.cElems, 2u);
    EXPECT_TRUE(IsEqualGUID(list.pElems[0], ClsidOf(pages[0].guid)));
    EXPECT_TRUE(IsEqualGUID(list.pElems[1], ClsidOf(pages[1].guid)));
    // The caller owns the array that GetPages allocated.
    CoTaskMemFree(list.pElems);
  }
}

TEST_F(Pages, PageInfoGivesCaptionSizeHelpAndDescription) {
  // In the order of kPages, since the loop uses one index for both.
  const char* captions[] = {"General", "Sound Events", "General", "Sound Events"};
  for (size_t i = 0; i < std::size(kPages); ++i) {
    const PageCase& c = kPages[i];
    SCOPED_TRACE(c.page->name);
    Auto control = NewControl(c.prog_id);
    // The page must be active here: the size is checked with MapDialogRect, which needs the live
    // dialog and its font.
    OpenPage open(c, {control}, host_.hwnd());
    ASSERT_NE(open.page(), nullptr);
    PROPPAGEINFO info = {};
    // The structure's size tells the page which version of it the caller passed.
    info.cb = sizeof(info);
    ASSERT_EQ(open.page()->GetPageInfo(&info), S_OK);
    EXPECT_EQ(std::wstring(info.pszTitle), W(captions[i]));
    EXPECT_EQ(std::wstring(info.pszHelpFile), W(c.layout->help_file));
    EXPECT_EQ(info.dwHelpContext, static_cast<DWORD>(c.layout->help_context));
    EXPECT_EQ(std::wstring(info.pszDocString), W(c.layout->description));
    // The template's size in pixels, as the dialog manager maps it for the page's own font.
    RECT size = {0, 0, c.layout->dialog->cx, c.layout->dialog->cy};
    MapDialogRect(open.dialog(), &size);
    EXPECT_EQ(info.size.cx, size.right);
    EXPECT_EQ(info.size.cy, size.bottom);
    // GetPageInfo allocates these strings for the caller, who frees them.
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszHelpFile);
    CoTaskMemFree(info.pszDocString);
  }
  EXPECT_STREQ(ui::kQVSMTPGeneralPage.help_file, "QVMAIL.HLP");
  EXPECT_EQ(ui::kQVPOPSoundPage.help_context, 4004);
}

TEST_F(Pages, ActivatedPageShowsTheControlsValues) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.page->name);
    Auto control = NewControl(c.prog_id);
    for (size_t i = 0; i < c.layout->link_count; ++i) {
      PutText(control, c.layout->links[i], SampleValue(c.layout->links[i]));
    }
    OpenPage open(c, {control}, host_.hwnd());
    ASSERT_NE(open.dialog(), nullptr);
    for (size_t i = 0; i < c.layout->link_count; ++i) {
      const ui::LinkedBox& link = c.layout->links[i];
      EXPECT_EQ(open.BoxText(link.edit_id), SampleValue(link)) << link.property;
    }
    // Filling the boxes on activation also changes their text; that must not count as an edit by
    // the user.
    EXPECT_FALSE(open.Dirty());
  }
}

TEST_F(Pages, TypingAndApplyWriteTheTypedPropertiesAndMarkTheControlModified) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.page->name);
    Auto control = NewControl(c.prog_id);
    for (size_t i = 0; i < c.layout->link_count; ++i) {
      PutText(control, c.layout->links[i], SampleValue(c.layout->links[i]));
    }
    // Setting the sample values may have marked the control modified. Clearing that now means the
    // check after Apply can only be satisfied by Apply itself.
    ClearModified(control);
    auto* notify = new wine_test::NotifySink();
    // Connected after the sample values were set, so the sink's list starts empty and records just
    // what the page writes.
    const DWORD cookie = wine_test::Advise(control, notify, IID_IPropertyNotifySink);
    ASSERT_NE(cookie, 0u);

    OpenPage open(c, {control}, host_.hwnd());
    ASSERT_NE(open.dialog(), nullptr);
    // Every other box is typed into; the rest must stay as they are.
    std::vector<DISPID> typed;
    // Boxes 0, 2, 4 and so on are typed into and their ids kept in that order; the odd ones serve
    // as the control group.
    for (size_t i = 0; i < c.layout->link_count; i += 2) {
      const ui::LinkedBox& link = c.layout->links[i];
      TypeInto(open.Item(link.edit_id), link.integer ? L"110" : W(link.property) + L" typed");
      DISPID id = 0;
      ASSERT_EQ(control.Id(link.property, &id), S_OK);
      typed.push_back(id);
    }
    EXPECT_TRUE(open.Dirty());
    ASSERT_FALSE(open.site().status_changes.empty());
    // The first notice must carry the dirty flag, which is what lets a frame enable its Apply
    // button.
    EXPECT_NE(open.site().status_changes[0] & PROPPAGESTATUS_DIRTY, 0u);
    EXPECT_TRUE(notify->changed.empty()) << "typing alone wrote to the control";

    ASSERT_EQ(open.page()->Apply(), S_OK);
    for (size_t i = 0; i < c.layout->link_count; ++i) {
      const ui::LinkedBox& link = c.layout->links[i];
      // Odd boxes keep the sample value, even ones have the typed text, which is "110" for an
      // integer property.
      const std::string want = i % 2 != 0     ? SampleValue(link)
                               : link.integer ? "110"
                                              : std::string(link.property) + " typed";
      EXPECT_EQ(control.GetText(link.property), want) << link.property;
    }
    // Compares order as well as content: Apply has to write the changed properties in the order of
    // the page's links, each once.
    EXPECT_EQ(notify->changed, typed) << "Apply wrote other properties than the typed ones";
    EXPECT_TRUE(IsModified(control));
    EXPECT_FALSE(open.Dirty());
    wine_test::Unadvise(control, IID_IPropertyNotifySink, cookie);
    notify->Release();
  }
}

TEST_F(Pages, ApplyWritesEveryObjectTheFrameEdits) {
  Auto first = NewControl(kSmtpProgId);
  Auto second = NewControl(kSmtpProgId);
  ASSERT_EQ(first.Put("HostName", Var::Str("one.example")), S_OK);
  ASSERT_EQ(second.Put("HostName", Var::Str("two.example")), S_OK);
  for (const Auto* control : {&first, &second}) {
    ASSERT_EQ(control->Put("Sender", Var::Str("same@example")), S_OK);
  }
  // Both controls go to one page, as when a container has two of them selected. Box 202 is
  // HostName, 203 HostAddress and 205 Sender.
  OpenPage open(kPages[2], {first, second}, host_.hwnd());
  ASSERT_NE(open.dialog(), nullptr);
  EXPECT_EQ(open.BoxText(202), "") << "values that differ show nothing";
  EXPECT_EQ(open.BoxText(205), "same@example");
  TypeInto(open.Item(203), L"192.0.2.7");
  ASSERT_EQ(open.page()->Apply(), S_OK);
  EXPECT_EQ(first.GetText("HostAddress"), "192.0.2.7");
  EXPECT_EQ(second.GetText("HostAddress"), "192.0.2.7");
  // An empty box over differing values must not be taken for an empty value, or Apply would wipe
  // both host names.
  EXPECT_EQ(first.GetText("HostName"), "one.example") << "an untouched box was written";
  EXPECT_EQ(second.GetText("HostName"), "two.example");
}

// The message box of a refused Apply, as the watcher saw it.
std::wstring MessageBoxText(const SeenWindow& box) {
  // An empty result doubles as "not a message box", which the watcher's match function relies on.
  // It looks for the static control with id 0xFFFF that holds the message text.
  for (const SeenWindow::Child& child : box.children) {
    if (child.id == 0xFFFF && child.class_name == L"Static") return child.text;
  }
  return L"";
}

TEST_F(Pages, MailPortThatIsNoSixteenBitIntegerRefusesApplyWithAMessage) {
  struct Case {
    const wchar_t* typed;
    ui::PortText verdict;
  } cases[] = {
      {L"pop3", ui::PortText::kNotAnInteger},
      {L"", ui::PortText::kNotAnInteger},
      {L"70000", ui::PortText::kOutOfRange},
      {L"-32769", ui::PortText::kOutOfRange},
  };
  for (size_t page_index : {0u, 2u}) {  // both General pages
    const PageCase& c = kPages[page_index];
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.page->name) + " \"" + N(k.typed) + "\"");
      Auto control = NewControl(c.prog_id);
      // Read before the page opens, so the check after the refusal does not depend on what the
      // default port is.
      const std::string port_before = control.GetText("MailPort");
      OpenPage open(c, {control}, host_.hwnd());
      ASSERT_NE(open.dialog(), nullptr);
      TypeInto(open.Item(202), L"typed.example");  // a valid change that must wait too
      TypeInto(open.Item(204), k.typed);
      // Apply shows the message box and does not return until it is closed, so the watcher has to
      // be running before the call.
      ModalWatcher watcher([](const SeenWindow& w) { return !MessageBoxText(w).empty(); },
                           [](const SeenWindow& w) { PostCommand(w.hwnd, IDOK); });
      EXPECT_TRUE(FAILED(open.page()->Apply()));
      ASSERT_TRUE(watcher.Join()) << "no message box";
      EXPECT_EQ(MessageBoxText(watcher.seen()), W(ui::PortTextMessage(k.verdict)));
      EXPECT_TRUE(open.Dirty());
      // The refusal must be complete: neither the bad port nor the valid host name typed before it
      // may reach the control, and the page stays dirty so that nothing typed is lost.
      EXPECT_EQ(control.GetText("MailPort"), port_before);
      EXPECT_EQ(control.GetText("HostName"), "") << "part of a refused Apply was written";
      EXPECT_EQ(GetFocus(), open.Item(204)) << "the refused box should have the focus";
      // Correcting the one bad box must be enough: the second Apply writes the port and the host
      // name that had been waiting. No watcher runs now, so a message box here would block the
      // test.
      TypeInto(open.Item(204), L"2525");
      EXPECT_EQ(open.page()->Apply(), S_OK);
      EXPECT_EQ(control.GetText("MailPort"), "2525");
      EXPECT_EQ(control.GetText("HostName"), "typed.example");
    }
  }
}

TEST_F(Pages, TestButtonsPlayWhatTheirBoxHoldsNowAndNothingWhenEmpty) {
  for (size_t page_index : {1u, 3u}) {
    const PageCase& c = kPages[page_index];
    SCOPED_TRACE(c.page->name);
    // SetUp cleared the records once for the whole test; the counts below start from zero for each
    // page.
    TestSeams().reset();
    Auto control = NewControl(c.prog_id);
    OpenPage open(c, {control}, host_.hwnd());
    ASSERT_NE(open.dialog(), nullptr);
    for (size_t i = 0; i < c.layout->link_count; ++i) {
      // A new control has no sound files set, so all the boxes are still empty at this point.
      Click(open.Item(c.layout->links[i].test_id));
    }
    EXPECT_TRUE(RecordedSounds().empty()) << "an empty box played something";
    for (size_t i = 0; i < c.layout->link_count; ++i) {
      const ui::LinkedBox& link = c.layout->links[i];
      SCOPED_TRACE(link.property);
      const std::string file = "C:\\Typed\\" + std::string(link.property) + ".wav";
      TypeInto(open.Item(link.edit_id), W(file.c_str()));
      Click(open.Item(link.test_id));
      const std::vector<QvTestSound> sounds = RecordedSounds();
      // The records are not reset between rows, so the click in row i must bring the total to i +
      // 1, exactly one sound for each click.
      ASSERT_EQ(sounds.size(), i + 1);
      EXPECT_STREQ(sounds.back().file, file.c_str());
      EXPECT_EQ(sounds.back().flags, 0x20003u);
      // The button plays the text in the box, not the stored property, and the page was not
      // applied, so the property must still be empty.
      EXPECT_EQ(control.GetText(link.property), "") << "Test wrote to the control";
    }
  }
}

TEST_F(Pages, BrowsePutsTheChosenPathInItsRowsBoxForApply) {
  for (size_t page_index : {1u, 3u}) {
    const PageCase& c = kPages[page_index];
    SCOPED_TRACE(c.page->name);
    Auto control = NewControl(c.prog_id);
    OpenPage open(c, {control}, host_.hwnd());
    ASSERT_NE(open.dialog(), nullptr);
    for (size_t i = 0; i < c.layout->link_count; ++i) {
      const ui::LinkedBox& link = c.layout->links[i];
      SCOPED_TRACE(link.property);
      // Reset for each row, so that exactly one dialog has to be recorded after the click.
      TestSeams().reset();
      const std::wstring chosen = L"D:\\Sounds\\" + W(link.property) + L".wav";
      // Sets the answer in advance: the test build then returns this path in place of showing a
      // dialog, so the click does not block.
      TestSeams().choose_file(chosen.c_str());
      Click(open.Item(link.browse_id));
      EXPECT_EQ(TextOf(open.Item(link.edit_id)), chosen);
      const std::vector<QvTestFileDialog> dialogs = RecordedFileDialogs();
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(std::wstring(dialogs[0].filter), L"Wave files (*.wav)|*.wav|All files (*.*)|*.*");
      EXPECT_EQ(std::wstring(dialogs[0].default_extension), L"WAV");
      EXPECT_EQ(dialogs[0].flags, 0x1004u);  // hide read-only, file must exist
      EXPECT_EQ(std::wstring(dialogs[0].initial_file), L"") << "no initial file name";
      // The dialog needs an owner window, or the property frame would stay usable behind it.
      EXPECT_TRUE(dialogs[0].has_owner);
    }
    EXPECT_TRUE(open.Dirty());
    // One Apply for all rows shows that each Browse button filled its own row's box and marked it
    // as changed.
    ASSERT_EQ(open.page()->Apply(), S_OK);
    for (size_t i = 0; i < c.layout->link_count; ++i) {
      const ui::LinkedBox& link = c.layout->links[i];
      EXPECT_EQ(control.GetText(link.property),
                "D:\\Sounds\\" + std::string(link.property) + ".wav");
    }
  }
}

TEST_F(Pages, BrowseCancelledLeavesTheBoxAndThePageUnchanged) {
  Auto control = NewControl(kPopProgId);
  ASSERT_EQ(control.Put("PacketSentWAV", Var::Str("C:\\keep.wav")), S_OK);
  OpenPage open(kPages[1], {control}, host_.hwnd());
  ASSERT_NE(open.dialog(), nullptr);
  TestSeams().choose_file(nullptr);  // the dialog answers "cancelled"
  // Button 236 belongs to the PacketSent row, whose edit box is 225.
  Click(open.Item(236));
  EXPECT_EQ(RecordedFileDialogs().size(), 1u);
  EXPECT_EQ(open.BoxText(225), "C:\\keep.wav");
  EXPECT_FALSE(open.Dirty());
  // A cancelled dialog must not even send a notice, since a frame would enable Apply on it.
  EXPECT_TRUE(open.site().status_changes.empty());
}

// The system's own file-open dialog, driven as a user would: the filter it offers, no
// read-only box, a file typed into it and OK; then Cancel.
TEST_F(Pages, BrowseWithTheSystemsDialogTakesTheFileChosenThere) {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  // The process id in the name keeps runs that share the temporary directory apart.
  const std::wstring dir =
      std::wstring(temp) + L"qvmail-ui-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring file = dir + L"\\ding.wav";  // it must exist: OFN_FILEMUSTEXIST
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(h, "RIFF", 4, &written, nullptr);
  CloseHandle(h);

  Auto control = NewControl(kSmtpProgId);
  OpenPage open(kPages[3], {control}, host_.hwnd());
  ASSERT_NE(open.dialog(), nullptr);
  TestSeams().use_system_file_dialog(TRUE);
  constexpr int kFilterCombo = 0x470;  // cmb1
  constexpr int kReadOnly = 0x410;     // chx1
  constexpr int kFileName = 0x47C;     // cmb13, the Explorer dialog's name box
  // The order matters: the first pass puts the file into the box and the second cancels, so the
  // same comparison at the end of the loop shows first that OK stored the path and then that
  // Cancel kept it.
  for (bool choose : {true, false}) {
    SCOPED_TRACE(choose ? "OK" : "Cancel");
    std::wstring first_filter;
    // Starts as true, the failing value, so the check cannot pass unless the watcher really looked
    // at the dialog.
    bool read_only_shown = true;
    // Recognises the dialog by its filter list instead of its title, which depends on the system's
    // language.
    ModalWatcher watcher(
        [](const SeenWindow& w) { return GetDlgItem(w.hwnd, kFilterCombo) != nullptr; },
        [&](const SeenWindow& w) {
          wchar_t text[128] = {};
          // The watcher may send here because the dialog's own thread is running its message loop.
          // The pointer is valid for the receiver, as both threads are in one process.
          SendMessageW(GetDlgItem(w.hwnd, kFilterCombo), CB_GETLBTEXT, 0,
                       reinterpret_cast<LPARAM>(text));
          first_filter = text;
          HWND read_only = GetDlgItem(w.hwnd, kReadOnly);
          read_only_shown = read_only != nullptr && IsWindowVisible(read_only);
          if (choose) {
            SendMessageW(GetDlgItem(w.hwnd, kFileName), WM_SETTEXT, 0,
                         reinterpret_cast<LPARAM>(file.c_str()));
            // Posted, so the watcher does not wait on a dialog that is closing.
            PostCommand(w.hwnd, IDOK);
          } else {
            PostCommand(w.hwnd, IDCANCEL);
          }
        });
    Click(open.Item(236));  // the PacketSent row
    ASSERT_TRUE(watcher.Join()) << "no file-open dialog";
    EXPECT_EQ(first_filter, L"Wave files (*.wav)");
    EXPECT_FALSE(read_only_shown);
    // File names are compared without regard to case, since the dialog may return the path in
    // another case than it was typed.
    EXPECT_EQ(CompareStringOrdinal(TextOf(open.Item(225)).c_str(), -1, file.c_str(), -1, TRUE),
              CSTR_EQUAL)
        << N(TextOf(open.Item(225)));
  }
  ASSERT_EQ(open.page()->Apply(), S_OK);
  EXPECT_EQ(CompareStringOrdinal(W(control.GetText("PacketSentWAV").c_str()).c_str(), -1,
                                 file.c_str(), -1, TRUE),
            CSTR_EQUAL);
  // The file goes first, because RemoveDirectoryW removes only an empty directory.
  DeleteFileW(file.c_str());
  RemoveDirectoryW(dir.c_str());
}

TEST_F(Pages, HelpOpensThePagesTopicOfTheModulesHelpFile) {
  // The expected path is the module's own directory plus the file name, so help must not depend on
  // the current directory. The comparison below is exact, including case.
  const std::wstring help_file = ModuleDirectory() + L"\\qvmail.hlp";
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.page->name);
    TestSeams().reset();
    Auto control = NewControl(c.prog_id);
    OpenPage open(c, {control}, host_.hwnd());
    ASSERT_NE(open.dialog(), nullptr);
    EXPECT_EQ(open.page()->Help(nullptr), S_OK);
    // F1 in the page asks for the same topic.
    HELPINFO info = {};
    info.cbSize = sizeof(info);
    info.iContextType = HELPINFO_WINDOW;
    // Sent, not posted, so the help call has been recorded when the records are read on the next
    // line.
    SendMessageW(open.dialog(), WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
    const std::vector<QvTestHelp> calls = RecordedHelp();
    // One call from the page's Help method and one from the message; both must ask for the same
    // topic.
    ASSERT_EQ(calls.size(), 2u);
    for (const QvTestHelp& call : calls) {
      EXPECT_EQ(std::wstring(call.file), help_file);
      EXPECT_EQ(call.command, static_cast<UINT>(HELP_CONTEXT));
      EXPECT_EQ(call.data, static_cast<DWORD>(c.layout->help_context));
      EXPECT_TRUE(call.has_owner);
    }
  }
}

TEST_F(Pages, TabOrderFollowsTheTemplateAndTheFramesKeysReachIt) {
  for (const PageCase& c : kPages) {
    SCOPED_TRACE(c.page->name);
    Auto control = NewControl(c.prog_id);
    OpenPage open(c, {control}, host_.hwnd());
    ASSERT_NE(open.dialog(), nullptr);
    std::vector<int> want;
    const ui::DialogLayout& d = *c.layout->dialog;
    for (size_t i = 0; i < d.item_count; ++i) {
      // Builds the expected order from the table: the items that have the tab-stop style, in
      // template order.
      if ((d.items[i].style & ui::kWsTabStop) != 0) want.push_back(d.items[i].id);
    }
    ASSERT_FALSE(want.empty());
    HWND item = open.Item(want[0]);
    std::vector<int> got = {want[0]};
    for (size_t k = 1; k < want.size(); ++k) {
      // The dialog manager gives the next tab stop, skipping disabled and hidden items. Starting
      // from the first, it must produce the whole list without a gap.
      item = GetNextDlgTabItem(open.dialog(), item, FALSE);
      got.push_back(GetDlgCtrlID(item));
    }
    EXPECT_EQ(got, want);
    // The frame hands its keys to the page: Tab moves to the next item.
    SetFocus(open.Item(want[0]));
    // A hand-made Tab key message for the first item; the time and the cursor position do not
    // matter here.
    MSG tab = {open.Item(want[0]), WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
    // S_OK says that the page used the key, so the frame must not process it again.
    EXPECT_EQ(open.page()->TranslateAccelerator(&tab), S_OK);
    EXPECT_EQ(GetFocus(), open.Item(want[1]));
    MSG elsewhere = {host_.hwnd(), WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
    // A key for a window outside the page has to be declined with S_FALSE, which leaves the frame
    // free to handle it.
    EXPECT_EQ(open.page()->TranslateAccelerator(&elsewhere), S_FALSE);
  }
}

TEST_F(Pages, DeactivateKeepsUnappliedTextForTheNextActivation) {
  Auto control = NewControl(kSmtpProgId);
  OpenPage open(kPages[2], {control}, host_.hwnd());
  ASSERT_NE(open.dialog(), nullptr);
  TypeInto(open.Item(207), L"bob@example");
  ASSERT_EQ(open.page()->Deactivate(), S_OK);
  // Deactivating destroys the dialog, so the typed text can only survive inside the page object.
  EXPECT_FALSE(IsWindow(open.dialog()));
  EXPECT_TRUE(open.Dirty());
  const RECT rect = {5, 5, 655, 455};
  ASSERT_EQ(open.page()->Activate(host_.hwnd(), &rect, TRUE), S_OK);
  // The page makes a new window on its second activation, while `open` still has the old handle.
  // The rest of the test therefore goes through `again`.
  HWND again = GetWindow(host_.hwnd(), GW_CHILD);
  EXPECT_EQ(N(TextOf(GetDlgItem(again, 207))), "bob@example");
  ASSERT_EQ(open.page()->Apply(), S_OK);
  // Text carried over from the first activation still counts as changed and is written.
  EXPECT_EQ(control.GetText("Recipient"), "bob@example");
  // A property frame's EditProperty puts the focus on the property's box.
  DISPID recipient = 0;
  ASSERT_EQ(control.Id("Recipient", &recipient), S_OK);
  EXPECT_EQ(open.page()->EditProperty(recipient), S_OK);
  EXPECT_EQ(GetFocus(), GetDlgItem(again, 207));
}

// ---------------------------------------------------------------------------------------------
// The system's property frame, opened with the pages the control lists.

std::vector<std::wstring> TabTitles(HWND frame) {
  std::vector<std::wstring> titles;
  // The tab control is a direct child of the frame. A window without one gives an empty list,
  // which fails the comparison of titles.
  HWND tabs = FindWindowExW(frame, nullptr, WC_TABCONTROLW, nullptr);
  if (tabs == nullptr) return titles;
  const int count = static_cast<int>(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    wchar_t text[64] = {};
    TCITEMW item = {};
    item.mask = TCIF_TEXT;
    item.pszText = text;
    item.cchTextMax = 64;
    SendMessageW(tabs, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
    titles.push_back(text);
  }
  return titles;
}

struct Found {
  int id;
  HWND hwnd;
};

// Stops at the first visible match by returning FALSE. Hidden windows are passed over, so a page
// that is not shown cannot supply the box.
BOOL CALLBACK FindById(HWND window, LPARAM param) {
  auto* found = reinterpret_cast<Found*>(param);
  if (GetDlgCtrlID(window) == found->id && IsWindowVisible(window)) {
    found->hwnd = window;
    return FALSE;
  }
  return TRUE;
}

TEST(PropertyFrame, ShowsGeneralThenSoundEventsWithTheControlsValues) {
  for (const char* prog_id : {kPopProgId, kSmtpProgId}) {
    SCOPED_TRACE(prog_id);
    Auto control = NewControl(prog_id);
    ASSERT_EQ(control.Put("HostName", Var::Str("frame.example")), S_OK);
    Ref<ISpecifyPropertyPages> specify = control.As<ISpecifyPropertyPages>();
    CAUUID pages = {};
    ASSERT_EQ(specify->GetPages(&pages), S_OK);
    std::vector<std::wstring> titles;
    std::wstring host_name;
    // OleCreatePropertyFrame blocks until the frame closes, so the reading is done by the watcher,
    // which then cancels the frame. Its results go into locals declared before it.
    ModalWatcher watcher(
        [](const SeenWindow& w) { return FindWindowExW(w.hwnd, nullptr, WC_TABCONTROLW, nullptr); },
        [&](const SeenWindow& w) {
          titles = TabTitles(w.hwnd);
          Found found = {202, nullptr};
          // Box 202 lies inside the page's dialog, not directly in the frame; EnumChildWindows
          // also visits such nested windows, where GetDlgItem on the frame would not find it.
          EnumChildWindows(w.hwnd, &FindById, reinterpret_cast<LPARAM>(&found));
          if (found.hwnd != nullptr) host_name = TextOf(found.hwnd);
          PostMessageW(w.hwnd, WM_COMMAND, IDCANCEL, 0);
        });
    IUnknown* objects[1] = {control.disp()};
    const HRESULT hr = OleCreatePropertyFrame(nullptr, 0, 0, L"QVMAIL", 1, objects, pages.cElems,
                                              pages.pElems, LOCALE_USER_DEFAULT, 0, nullptr);
    CoTaskMemFree(pages.pElems);
    // Joining the thread first makes it sure that `titles` and `host_name` are complete before
    // they are compared.
    ASSERT_TRUE(watcher.Join()) << "no property frame appeared";
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(titles, (std::vector<std::wstring>{L"General", L"Sound Events"}));
    EXPECT_EQ(host_name, L"frame.example");
  }
}

// ---------------------------------------------------------------------------------------------
// The About boxes.

TEST(AboutBox, ShowsTheControlsTextsAndOkOrEscapeClosesIt) {
  struct Case {
    const char* prog_id;
    const ui::DialogLayout* layout;
    int closing_command;
  } cases[] = {
      {kPopProgId, &ui::kQVPOPAboutDialog, IDOK},
      {kSmtpProgId, &ui::kQVSMTPAboutDialog, IDOK},
      {kSmtpProgId, &ui::kQVSMTPAboutDialog, IDCANCEL},  // Escape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prog_id) + (c.closing_command == IDOK ? " OK" : " Escape"));
    Auto control = NewControl(c.prog_id);
    // Starts in dialog units; the watcher turns it into pixels while the box is open, since the
    // conversion needs the live dialog's font. It is read again only after Join.
    RECT mapped = {0, 0, c.layout->cx, c.layout->cy};
    ModalWatcher watcher([](const SeenWindow& w) { return w.caption == L"About Vornel Tavrel"; },
                         [&](const SeenWindow& w) {
                           MapDialogRect(w.hwnd, &mapped);
                           if (c.closing_command == IDOK) {
                             // The OK case goes through the button itself, so its own click
                             // handling is tested; the other case posts the IDCANCEL command that
                             // the dialog manager makes from Escape.
                             PostMessageW(GetDlgItem(w.hwnd, IDOK), BM_CLICK, 0, 0);
                           } else {
                             PostCommand(w.hwnd, IDCANCEL);
                           }
                         });
    Var result;
    EXPECT_EQ(control.InvokeId(kDispIdAboutBox, DISPATCH_METHOD, {}, &result, false), S_OK);
    ASSERT_TRUE(watcher.Join()) << "no About box appeared";
    const SeenWindow& about = watcher.seen();
    // The children were recorded in Z order, which is the template's order, so the counts and then
    // the texts can be matched by index.
    ASSERT_EQ(about.children.size(), c.layout->item_count);
    for (size_t i = 0; i < c.layout->item_count; ++i) {
      EXPECT_EQ(about.children[i].text, W(c.layout->items[i].text)) << i;
    }
    EXPECT_EQ(about.children[0].id, IDOK);
    // The button must be the default one, so that Enter closes the box.
    EXPECT_NE(about.children[0].style & BS_DEFPUSHBUTTON, 0);
    EXPECT_EQ(about.client.right, mapped.right);
    EXPECT_EQ(about.client.bottom, mapped.bottom);
    // Centred on the screen.
    RECT work = {};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Compares the centres of the box and of the work area. The halves are integer divisions,
    // hence the tolerance of 2 pixels.
    EXPECT_NEAR((about.rect.left + about.rect.right) / 2, (work.left + work.right) / 2, 2);
    EXPECT_NEAR((about.rect.top + about.rect.bottom) / 2, (work.top + work.bottom) / 2, 2);
  }
}

}  // namespace
}  // namespace ui_test
}  // namespace qvmail

int main(int argc, char** argv) {
  // Without buffering, output printed before a crash or a hang still reaches the log.
  setvbuf(stdout, nullptr, _IONBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  if (FAILED(OleInitialize(nullptr))) return 2;
  // The tab control's class is registered here, for the property frame.
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  ::testing::AddGlobalTestEnvironment(new qvmail::ui_test::ModuleEnvironment());
  const int rc = RUN_ALL_TESTS();
  // Comes after the run, because the environment releases the control it kept during
  // RUN_ALL_TESTS.
  OleUninitialize();
  return rc;
}
