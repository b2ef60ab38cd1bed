/*
 * Gives the user-interface tests their side of a conversation with a module that opens windows and
 * blocks. One part looks up the module's recording exports and copies its records out; another
 * acts as container site and host window. Because a modal dialog holds the calling thread, a
 * watcher thread polls for a new top-level window, describes it and posts the answer that closes
 * it, so a watcher has to exist before the call that opens the dialog. The rest sends input to
 * controls and decodes dialog templates straight from the module's resource bytes.
 */
#include "tests/wine/ui/ui_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace qvmail {
namespace ui_test {

HMODULE Module() { return GetModuleHandleW(L"QVMAIL.OCX"); }

// The lookup is repeated on each call until it succeeds: while the module is not loaded, reset
// stays null and the call records a test failure. Once reset is found, the cached pointers are
// returned. They are not refreshed, so the module has to stay loaded while they are in use.
const Seams& TestSeams() {
  static Seams seams;
  HMODULE module = Module();
  if (seams.reset == nullptr && module != nullptr) {
    // `field` points to a function pointer, so removing one pointer level yields the exact
    // function type to cast to. An export that is not found leaves its own field null.
    auto get = [&](auto* field, const char* name) {
      *field = reinterpret_cast<std::remove_pointer_t<decltype(field)>>(
          reinterpret_cast<void*>(GetProcAddress(module, name)));
    };
    get(&seams.reset, "QvTestReset");
    get(&seams.sound_count, "QvTestSoundCount");
    get(&seams.sound, "QvTestSoundCall");
    get(&seams.help_count, "QvTestHelpCount");
    get(&seams.help, "QvTestHelpCall");
    get(&seams.dialog_count, "QvTestFileDialogCount");
    get(&seams.dialog, "QvTestFileDialogCall");
    get(&seams.choose_file, "QvTestChooseFile");
    get(&seams.use_system_file_dialog, "QvTestUseSystemFileDialog");
  }
  if (seams.reset == nullptr) ADD_FAILURE() << "QVMAIL.OCX is not the test build";
  return seams;
}

// Copies the records into a vector the caller owns. The count is read once, before the loop, and
// an index that `get` refuses is skipped, so the result can be shorter than the count. A null
// function gives an empty vector.
template <class Record, class Get>
std::vector<Record> Read(QvTestCountFn count, Get get) {
  std::vector<Record> out;
  if (count == nullptr || get == nullptr) return out;
  for (UINT i = 0, n = count(); i < n; ++i) {
    Record r = {};
    if (get(i, &r)) out.push_back(r);
  }
  return out;
}

std::vector<QvTestSound> RecordedSounds() {
  return Read<QvTestSound>(TestSeams().sound_count, TestSeams().sound);
}
std::vector<QvTestHelp> RecordedHelp() {
  return Read<QvTestHelp>(TestSeams().help_count, TestSeams().help);
}
std::vector<QvTestFileDialog> RecordedFileDialogs() {
  return Read<QvTestFileDialog>(TestSeams().dialog_count, TestSeams().dialog);
}

// Both bases derive from IUnknown, so IUnknown is answered through the IOleClientSite base each
// time; COM identity needs the same pointer for every such query.
STDMETHODIMP ContainerSite::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IOleClientSite) {
    *out = static_cast<IOleClientSite*>(this);
  } else if (iid == IID_IDispatch) {
    *out = static_cast<IDispatch*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// The count starts at 1 for the creator, who must release after handing the site over. The new
// count is kept in a local because refs_ is gone once the object is deleted.
STDMETHODIMP_(ULONG) ContainerSite::Release() {
  const ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

STDMETHODIMP ContainerSite::GetMoniker(DWORD, DWORD, IMoniker** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP ContainerSite::GetContainer(IOleContainer** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP ContainerSite::GetTypeInfoCount(UINT* n) {
  *n = 0;
  return S_OK;
}

// Run or design mode is the one ambient property answered here; another id gets "member not
// found", which leaves the control to its own default. VariantInit overwrites the result without
// freeing what it held.
STDMETHODIMP ContainerSite::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result,
                                   EXCEPINFO*, UINT*) {
  if (id != DISPID_AMBIENT_USERMODE) return DISP_E_MEMBERNOTFOUND;
  if (result != nullptr) {
    VariantInit(result);
    result->vt = VT_BOOL;
    result->boolVal = user_mode_ ? VARIANT_TRUE : VARIANT_FALSE;
  }
  return S_OK;
}

namespace {

LRESULT CALLBACK HostProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

const wchar_t kHostClass[] = L"QvUiTestHost";

}  // namespace

// `width` and `height` are the size of the client area, not of the whole window. The static
// initialiser registers the class on the first construction, and later windows reuse it.
HostWindow::HostWindow(int width, int height, const wchar_t* title) {
  static const ATOM atom = [] {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &HostProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    // A system colour used as a class brush is given as its index plus one, so that index 0
    // differs from a null brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = kHostClass;
    return RegisterClassW(&wc);
  }();
  (void)atom;
  RECT r = {0, 0, width, height};
  // This moves left and top below zero to make room for the frame, which is why the window size is
  // right - left and bottom - top.
  AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
  hwnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, kHostClass, title,
                          WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 20, 20, r.right - r.left,
                          r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
}

HostWindow::~HostWindow() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
}

// The condition is tested after the body, so even `ms` = 0 empties the queue once.
void PumpMessages(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(5);
  } while (std::chrono::steady_clock::now() < end);
}

std::wstring TextOf(HWND window) {
  // Zeroed so that a window that does not answer within two seconds reads as an empty string.
  // Longer texts are cut to 1023 characters.
  wchar_t buf[1024] = {};
  // WM_GETTEXT works across threads of the process (GetWindowText does not for other threads'
  // controls with a class of their own).
  SendMessageTimeoutW(window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf), SMTO_BLOCK, 2000,
                      nullptr);
  return buf;
}

// Takes a snapshot: later changes to the window do not show in the result. Grandchildren are not
// visited, so the controls of a page nested in a frame are missing from `children`.
SeenWindow Describe(HWND window) {
  SeenWindow seen;
  seen.hwnd = window;
  seen.caption = TextOf(window);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  seen.class_name = name;
  GetWindowRect(window, &seen.rect);
  GetClientRect(window, &seen.client);
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    SeenWindow::Child c;
    c.id = GetDlgCtrlID(child);
    GetClassNameW(child, name, 64);
    c.class_name = name;
    c.text = TextOf(child);
    GetWindowRect(child, &c.rect);
    // Converts both corners of the rectangle from screen coordinates to the parent's client
    // coordinates.
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&c.rect), 2);
    c.style = GetWindowLongW(child, GWL_STYLE);
    seen.children.push_back(c);
  }
  return seen;
}

// Posts the message and returns at once, so a watcher thread can answer a dialog without waiting
// for the dialog's own thread. Without an item of that id the window handle in the message is
// null.
void PostCommand(HWND dialog, int id) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

namespace {

struct Enumeration {
  std::vector<HWND> windows;
};

// Returns TRUE even for windows it passes over, since FALSE would end the enumeration.
BOOL CALLBACK CollectOwn(HWND window, LPARAM param) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == GetCurrentProcessId() && IsWindowVisible(window)) {
    reinterpret_cast<Enumeration*>(param)->windows.push_back(window);
  }
  return TRUE;
}

std::vector<HWND> OwnTopLevelWindows() {
  Enumeration e;
  EnumWindows(&CollectOwn, reinterpret_cast<LPARAM>(&e));
  return e.windows;
}

}  // namespace

// The windows already open are noted on the constructing thread before the new thread starts. A
// dialog opened before this point counts as old and is not reported, so construct the watcher
// first and open the dialog afterwards.
ModalWatcher::ModalWatcher(std::function<bool(const SeenWindow&)> match,
                           std::function<void(const SeenWindow&)> act, int timeout_ms) {
  const std::vector<HWND> before = OwnTopLevelWindows();
  thread_ = std::thread([this, before, match, act, timeout_ms] {
    const std::set<HWND> old(before.begin(), before.end());
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      for (HWND window : OwnTopLevelWindows()) {
        if (old.count(window) != 0) continue;
        SeenWindow seen = Describe(window);
        if (!match(seen)) continue;
        // Let the dialog finish painting and initialising before it is looked at again.
        Sleep(100);
        // The first description may have caught a half-built dialog, so the one that is stored and
        // passed to `act` is taken afresh. Both members are set before `act` runs, because `act`
        // may close the window.
        seen = Describe(window);
        seen_ = seen;
        found_ = true;
        act(seen);
        return;
      }
      Sleep(20);
    }
  });
}

// Waiting here keeps the thread from outliving this object and the locals that `act` captured by
// reference. Those locals must be declared before the watcher.
ModalWatcher::~ModalWatcher() {
  if (thread_.joinable()) thread_.join();
}

bool ModalWatcher::Join() {
  if (thread_.joinable()) thread_.join();
  return found_;
}

// The messages are sent, so the text is in the box on return. SetFocus works on windows of the
// calling thread, so call this from the thread that owns the box. With empty text a backspace
// deletes the selection and clears the box.
void TypeInto(HWND edit, const std::wstring& text) {
  SetFocus(edit);
  SendMessageW(edit, EM_SETSEL, 0, -1);
  if (text.empty()) {
    SendMessageW(edit, WM_CHAR, VK_BACK, 0);
    return;
  }
  for (wchar_t c : text) SendMessageW(edit, WM_CHAR, c, 0);
}

// Returns after the parent has handled the click. If the click opens a modal dialog, the call
// blocks until that dialog closes, so a watcher must already be running.
void Click(HWND button) { SendMessageW(button, BM_CLICK, 0, 0); }

namespace {

// Reads a sz_Or_Ord field of a template: 0 = none, 0xFFFF + ordinal, or a NUL-terminated name.
const WORD* ReadNameOrOrdinal(const WORD* p, WORD* ordinal, std::wstring* name) {
  *ordinal = 0;
  name->clear();
  if (*p == 0) return p + 1;
  if (*p == 0xFFFF) {
    *ordinal = p[1];
    // The marker and the ordinal take two WORDs. `name` stays empty, which is how a caller tells
    // an ordinal from a name.
    return p + 2;
  }
  const wchar_t* s = reinterpret_cast<const wchar_t*>(p);
  *name = s;
  // Steps over the characters and the terminator: "OK" takes three WORDs.
  return p + name->size() + 1;
}

// Rounds up relative to the start of the template, not to the memory address: offset 30 becomes 33
// & ~3 = 32, and offset 32 stays 32.
const WORD* AlignDword(const WORD* p, const BYTE* base) {
  const size_t offset = reinterpret_cast<const BYTE*>(p) - base;
  return reinterpret_cast<const WORD*>(base + ((offset + 3) & ~size_t{3}));
}

}  // namespace

// A missing resource or an extended template returns with `found` false and the other fields at
// their defaults.
DialogTemplate LoadDialogTemplate(HMODULE module, int id) {
  DialogTemplate t;
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));  // RT_DIALOG
  if (found == nullptr) return t;
  HGLOBAL loaded = LoadResource(module, found);
  const BYTE* base = static_cast<const BYTE*>(LockResource(loaded));
  if (base == nullptr) return t;
  const auto* header = reinterpret_cast<const DLGTEMPLATE*>(base);
  // An extended template has this signature in its second WORD, where a classic one has the upper
  // half of its style.
  if (reinterpret_cast<const WORD*>(base)[1] == 0xFFFF) return t;  // an extended template
  t.found = true;
  t.style = header->style;
  t.ex_style = header->dwExtendedStyle;
  t.x = header->x;
  t.y = header->y;
  t.cx = header->cx;
  t.cy = header->cy;
  // The fixed header is 18 bytes: two DWORDs and five 16-bit fields. The menu, class and caption
  // follow in this order with variable lengths, so each read must start where the one before
  // ended.
  const WORD* p = reinterpret_cast<const WORD*>(base + 18);
  WORD ordinal = 0;
  std::wstring name;
  p = ReadNameOrOrdinal(p, &ordinal, &t.menu);
  p = ReadNameOrOrdinal(p, &ordinal, &t.window_class);
  p = ReadNameOrOrdinal(p, &ordinal, &t.caption);
  // The point size and font name are present only with this style bit; reading them without it
  // would shift the items that follow.
  if ((t.style & DS_SETFONT) != 0) {
    t.point_size = *p++;
    t.font = reinterpret_cast<const wchar_t*>(p);
    p += t.font.size() + 1;
  }
  for (WORD i = 0; i < header->cdit; ++i) {
    // Each item starts on a DWORD boundary, while the text and extra data before it can end on any
    // WORD.
    p = AlignDword(p, base);
    const auto* item = reinterpret_cast<const DLGITEMTEMPLATE*>(p);
    TemplateItem it;
    it.style = item->style;
    it.ex_style = item->dwExtendedStyle;
    it.x = item->x;
    it.y = item->y;
    it.cx = item->cx;
    it.cy = item->cy;
    it.id = item->id;
    p = reinterpret_cast<const WORD*>(reinterpret_cast<const BYTE*>(p) + 18);
    p = ReadNameOrOrdinal(p, &it.class_atom, &it.class_name);
    WORD text_ordinal = 0;
    p = ReadNameOrOrdinal(p, &text_ordinal, &it.text);
    // The count of creation-data bytes ends the item, and the data itself is skipped so that the
    // next item is found.
    it.extra_bytes = *p++;
    p = reinterpret_cast<const WORD*>(reinterpret_cast<const BYTE*>(p) + it.extra_bytes);
    t.items.push_back(it);
  }
  return t;
}

}  // namespace ui_test
}  // namespace qvmail
