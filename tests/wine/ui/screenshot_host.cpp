// qvmail_screenshot_host.exe: shows the user interface of the registered QVMAIL.OCX one window
// at a time for screenshots, and says what a screenshot of each must show. For every window it
// prints, on standard output,
//   SHOT <name> <x> <y> <width> <height>          the window's rectangle on the screen
//   PROBE <name> <x> <y> <rrggbb>                 a pixel of the shot (relative to it) and its
//                                                 colour, placed from the tables, not the fonts
//   TAKE <name>                                   the window is ready
// then waits for one line on standard input (the shot was taken) before it goes on. It checks
// what it can see itself (frame tabs, page and About sizes against the templates) and prints
// "FAIL <what>" for each miss, and "DONE <failures>" at the end; its exit status is the number
// of failures. The shots, in order: qvpop-general, qvpop-sound-events, qvsmtp-general,
// qvsmtp-sound-events, qvpop-about, qvsmtp-about, design-time.
#include <windows.h>
// After <windows.h>, whose types they use.
#include <commctrl.h>
#include <ocidl.h>
#include <ole2.h>
#include <olectl.h>
#include <prsht.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/dispatch.h"
#include "shell/layouts.h"
#include "shell/pictures.h"
#include "tests/wine/ui/ui_support.h"

namespace qvmail {
namespace ui_test {
namespace {

int g_failures = 0;

void Fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  std::fflush(stdout);
  ++g_failures;
}

std::string HexColor(COLORREF c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
  return buf;
}

std::string HexRgb(uint32_t rgb) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06X", static_cast<unsigned>(rgb));
  return buf;
}

struct Shot {
  std::string name;
  RECT rect;  // screen
  std::vector<std::string> probes;
  void Probe(int x, int y, const std::string& color) {
    probes.push_back(std::to_string(x - rect.left) + " " + std::to_string(y - rect.top) + " " +
                     color);
  }
};

// Prints the shot and waits until the caller has taken it.
void Take(const Shot& shot) {
  std::printf("SHOT %s %ld %ld %ld %ld\n", shot.name.c_str(), shot.rect.left, shot.rect.top,
              shot.rect.right - shot.rect.left, shot.rect.bottom - shot.rect.top);
  for (const std::string& p : shot.probes) {
    std::printf("PROBE %s %s\n", shot.name.c_str(), p.c_str());
  }
  std::printf("TAKE %s\n", shot.name.c_str());
  std::fflush(stdout);
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) std::exit(100);  // nobody takes shots
}

// The screen rectangle of item `item` of `layout` in a dialog whose client area starts at
// `origin`, as the dialog manager places it.
RECT ItemRect(HWND dialog, const ui::DialogItem& item) {
  RECT r = {item.x, item.y, item.x + item.cx, item.y + item.cy};
  MapDialogRect(dialog, &r);
  MapWindowPoints(dialog, nullptr, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

// Probes the right end of every edit box of the page, where its (short) text does not reach:
// the box's own background must be there, not the dialog's.
void ProbeEditBoxes(Shot& shot, HWND dialog, const ui::DialogLayout& layout) {
  const std::string window = HexColor(GetSysColor(COLOR_WINDOW));
  for (size_t i = 0; i < layout.item_count; ++i) {
    if (layout.items[i].item_class != ui::ItemClass::kEdit) continue;
    const RECT r = ItemRect(dialog, layout.items[i]);
    shot.Probe(r.right - 5, (r.top + r.bottom) / 2, window);
  }
}

struct FindDialog {
  int item_id;
  HWND found;
};

BOOL CALLBACK FindPageDialog(HWND window, LPARAM param) {
  auto* f = reinterpret_cast<FindDialog*>(param);
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  if (std::wstring(name) == L"#32770" && IsWindowVisible(window) &&
      GetDlgItem(window, f->item_id) != nullptr) {
    f->found = window;
    return FALSE;
  }
  return TRUE;
}

// Our page's dialog inside the frame: the visible dialog that holds `item_id`.
HWND PageDialog(HWND frame, int item_id) {
  FindDialog f = {item_id, nullptr};
  EnumChildWindows(frame, &FindPageDialog, reinterpret_cast<LPARAM>(&f));
  return f.found;
}

void ShootPage(HWND frame, const ui::PageLayout& page, const std::string& name) {
  HWND dialog = PageDialog(frame, page.links[0].edit_id);
  if (dialog == nullptr) {
    Fail(name + ": the page's dialog is not in the frame");
    return;
  }
  // The frame must show the whole template. (Wine's frame makes the page's window larger than
  // the template and lets the frame clip it, so the window's own size says nothing.)
  RECT want = {0, 0, page.dialog->cx, page.dialog->cy};
  MapDialogRect(dialog, &want);
  MapWindowPoints(dialog, nullptr, reinterpret_cast<POINT*>(&want), 2);
  RECT frame_client = {};
  GetClientRect(frame, &frame_client);
  MapWindowPoints(frame, nullptr, reinterpret_cast<POINT*>(&frame_client), 2);
  RECT shown = {};
  IntersectRect(&shown, &want, &frame_client);
  if (!EqualRect(&shown, &want)) {
    Fail(name + ": the frame cuts off the page's template area");
  }
  Shot shot{name, {}, {}};
  GetWindowRect(frame, &shot.rect);
  ProbeEditBoxes(shot, dialog, *page.dialog);
  Take(shot);
}

void SetValues(const Auto& control, bool pop) {
  control.Put("HostName", Var::Str(pop ? "pop.example.com" : "smtp.example.com"));
  control.Put("HostAddress", Var::Str(pop ? "192.0.2.110" : "192.0.2.25"));
  control.Put("MailPort", Var::I2(pop ? 110 : 25));
  control.Put("PacketReceivedWAV", Var::Str("C:\\Media\\chime.wav"));
  control.Put("SocketClosedWAV", Var::Str("C:\\Media\\ding.wav"));
  if (pop) {
    control.Put("MessageNumber", Var::Str("1"));
    control.Put("MessageReceivedWAV", Var::Str("C:\\Media\\tada.wav"));
  } else {
    control.Put("DomainName", Var::Str("client.example.com"));
    control.Put("Sender", Var::Str("alice@example.com"));
    control.Put("Recipient", Var::Str("bob@example.com"));
    control.Put("MessageSubject", Var::Str("Hello"));
    control.Put("MessageBody", Var::Str("Hello Bob."));
    control.Put("CC", Var::Str("carol@example.com"));
    control.Put("MailList", Var::Str("team"));
    control.Put("ListBoxPopulatedWAV", Var::Str("C:\\Media\\notify.wav"));
  }
}

void PropertyFrame(const char* prog_id, bool pop, const ui::PageLayout& general,
                   const ui::PageLayout& sound, const std::string& prefix) {
  HRESULT hr = S_OK;
  Auto control = Auto::Create(prog_id, &hr);
  if (!control) return Fail(std::string(prog_id) + " cannot be created");
  SetValues(control, pop);
  Ref<ISpecifyPropertyPages> specify = control.As<ISpecifyPropertyPages>();
  CAUUID pages = {};
  if (!specify || FAILED(specify->GetPages(&pages))) return Fail(prefix + ": no page list");
  ModalWatcher watcher(
      [](const SeenWindow& w) {
        return FindWindowExW(w.hwnd, nullptr, WC_TABCONTROLW, nullptr) != nullptr;
      },
      [&](const SeenWindow& w) {
        Sleep(300);  // let it paint
        ShootPage(w.hwnd, general, prefix + "-general");
        PostMessageW(w.hwnd, PSM_SETCURSEL, 1, 0);
        Sleep(500);
        ShootPage(w.hwnd, sound, prefix + "-sound-events");
        PostMessageW(w.hwnd, WM_COMMAND, IDCANCEL, 0);
      },
      30000);
  IUnknown* objects[1] = {control.disp()};
  const std::wstring caption = wine_test::Widen(pop ? "QVPOP" : "QVSMTP");
  OleCreatePropertyFrame(nullptr, 0, 0, caption.c_str(), 1, objects, pages.cElems, pages.pElems,
                         LOCALE_USER_DEFAULT, 0, nullptr);
  CoTaskMemFree(pages.pElems);
  if (!watcher.Join()) Fail(prefix + ": no property frame");
}

void AboutBox(const char* prog_id, const ui::DialogLayout& layout, const std::string& name) {
  Auto control = Auto::Create(prog_id);
  if (!control) return Fail(std::string(prog_id) + " cannot be created");
  ModalWatcher watcher([](const SeenWindow& w) { return w.caption == L"About Vornel Tavrel"; },
                       [&](const SeenWindow& w) {
                         Sleep(300);
                         RECT want = {0, 0, layout.cx, layout.cy};
                         MapDialogRect(w.hwnd, &want);
                         RECT client = {};
                         GetClientRect(w.hwnd, &client);
                         if (client.right != want.right || client.bottom != want.bottom) {
                           Fail(name + ": client area differs from the template's size");
                         }
                         Shot shot{name, {}, {}};
                         GetWindowRect(w.hwnd, &shot.rect);
                         // The sunken frames of the four value fields: shadow at their left.
                         const std::string shadow = HexColor(GetSysColor(COLOR_BTNSHADOW));
                         for (size_t i = 6; i < 10; ++i) {
                           const RECT r = ItemRect(w.hwnd, layout.items[i]);
                           shot.Probe(r.left, (r.top + r.bottom) / 2, shadow);
                         }
                         Take(shot);
                         PostMessageW(GetDlgItem(w.hwnd, IDOK), BM_CLICK, 0, 0);
                       },
                       30000);
  control.InvokeId(kDispIdAboutBox, DISPATCH_METHOD, {}, nullptr, false);
  if (!watcher.Join()) Fail(name + ": no About box");
}

// The design-time window: each control drawn at its fixed 32 x 30 pixels, and magnified.
struct Placed {
  Auto control;
  const ui::Picture* picture;
  const char* label;
  int x;
};
std::vector<Placed>* g_placed = nullptr;
constexpr int kTop = 36;
constexpr int kBig = 4;  // magnification of the second drawing

LRESULT CALLBACK DesignProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_PAINT) return DefWindowProcW(hwnd, message, wparam, lparam);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT client;
  GetClientRect(hwnd, &client);
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  SetBkMode(dc, TRANSPARENT);
  for (const Placed& p : *g_placed) {
    TextOutA(dc, p.x, 12, p.label, static_cast<int>(std::strlen(p.label)));
    Ref<IViewObject> view = p.control.As<IViewObject>();
    const RECTL fixed = {p.x, kTop, p.x + 32, kTop + 30};
    const RECTL big = {p.x + 48, kTop, p.x + 48 + 16 * kBig, kTop + 15 * kBig};
    for (const RECTL* r : {&fixed, &big}) {
      view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, r, nullptr, nullptr, 0);
    }
  }
  EndPaint(hwnd, &ps);
  return 0;
}

void DesignTime() {
  std::vector<Placed> placed;
  placed.push_back({Auto::Create("QVMAIL.QVPOPCtrl.1"), &ui::kQVPOPPicture, "QVPOP", 20});
  placed.push_back({Auto::Create("QVMAIL.QVSMTPCtrl.1"), &ui::kQVSMTPPicture, "QVSMTP", 180});
  for (Placed& p : placed) {
    if (!p.control) return Fail(std::string(p.label) + " cannot be created");
    Ref<IOleObject> object = p.control.As<IOleObject>();
    auto* site = new ContainerSite(/*user_mode=*/false);
    object->SetClientSite(site);
    site->Release();
  }
  g_placed = &placed;
  WNDCLASSW wc = {};
  wc.lpfnWndProc = &DesignProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"QvDesignTime";
  RegisterClassW(&wc);
  RECT r = {0, 0, 340, kTop + 15 * kBig + 16};
  AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
  HWND window =
      CreateWindowW(L"QvDesignTime", L"Design time", WS_OVERLAPPEDWINDOW, 40, 40, r.right - r.left,
                    r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);
  PumpMessages(300);
  Shot shot{"design-time", {}, {}};
  GetClientRect(window, &shot.rect);
  MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&shot.rect), 2);
  // A few pixels of each picture at both scales: corner, frame, letter, shadow, stamp, arrow.
  const POINT samples[] = {{0, 0}, {1, 1}, {4, 4}, {3, 3}, {11, 2}, {3, 11}, {2, 12}, {14, 10}};
  for (const Placed& p : placed) {
    for (const auto& [left, scale] : {std::pair{p.x, 2}, std::pair{p.x + 48, kBig}}) {
      for (const POINT& s : samples) {
        POINT at = {left + s.x * scale + scale / 2, kTop + s.y * scale + scale / 2};
        ClientToScreen(window, &at);
        shot.Probe(at.x, at.y, HexRgb(ui::PixelColor(*p.picture, s.x, s.y)));
      }
    }
  }
  Take(shot);
  DestroyWindow(window);
  for (Placed& p : placed) {
    if (Ref<IOleObject> object = p.control.As<IOleObject>()) object->SetClientSite(nullptr);
  }
  g_placed = nullptr;
}

}  // namespace
}  // namespace ui_test
}  // namespace qvmail

int main() {
  using namespace qvmail::ui_test;
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (FAILED(OleInitialize(nullptr))) return 2;
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  PropertyFrame("QVMAIL.QVPOPCtrl.1", true, qvmail::ui::kQVPOPGeneralPage,
                qvmail::ui::kQVPOPSoundPage, "qvpop");
  PropertyFrame("QVMAIL.QVSMTPCtrl.1", false, qvmail::ui::kQVSMTPGeneralPage,
                qvmail::ui::kQVSMTPSoundPage, "qvsmtp");
  AboutBox("QVMAIL.QVPOPCtrl.1", qvmail::ui::kQVPOPAboutDialog, "qvpop-about");
  AboutBox("QVMAIL.QVSMTPCtrl.1", qvmail::ui::kQVSMTPAboutDialog, "qvsmtp-about");
  DesignTime();
  std::printf("DONE %d\n", g_failures);
  OleUninitialize();
  return g_failures;
}
