// What the user-interface tests of QVMAIL.OCX need of a host under Wine and a display: the
// loaded module and the test build's records, a container site with an ambient user mode, a
// property page site, a top-level host window, a thread that finds and closes the modal
// dialogs the module shows, typing into and clicking dialog items, and the dialog templates as
// the module holds them.
#ifndef QVMAIL_TESTS_WINE_UI_UI_SUPPORT_H_
#define QVMAIL_TESTS_WINE_UI_UI_SUPPORT_H_

#include <windows.h>
// The OLE headers after <windows.h>, whose types they use.
#include <ocidl.h>
#include <ole2.h>
#include <olectl.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/win/test_seams.h"
#include "tests/wine/com_host.h"

namespace qvmail {
namespace ui_test {

using wine_test::Auto;
using wine_test::Ref;
using wine_test::Var;

// The module as loaded into this process (by creating one of its objects); null before.
HMODULE Module();

// The test build's records. Each fails the current test if the module lacks the export (the
// production build was registered instead of the test build).
struct Seams {
  QvTestResetFn reset = nullptr;
  QvTestCountFn sound_count = nullptr;
  QvTestSoundFn sound = nullptr;
  QvTestCountFn help_count = nullptr;
  QvTestHelpFn help = nullptr;
  QvTestCountFn dialog_count = nullptr;
  QvTestFileDialogFn dialog = nullptr;
  QvTestChooseFileFn choose_file = nullptr;
  QvTestUseSystemFileDialogFn use_system_file_dialog = nullptr;
};
const Seams& TestSeams();
std::vector<QvTestSound> RecordedSounds();
std::vector<QvTestHelp> RecordedHelp();
std::vector<QvTestFileDialog> RecordedFileDialogs();

// A container's client site whose ambient properties say run mode or design mode.
class ContainerSite final : public IOleClientSite, public IDispatch {
 public:
  explicit ContainerSite(bool user_mode) : user_mode_(user_mode) {}
  virtual ~ContainerSite() = default;
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;
  // IOleClientSite
  STDMETHODIMP SaveObject() override { return S_OK; }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** out) override;
  STDMETHODIMP GetContainer(IOleContainer** out) override;
  STDMETHODIMP ShowObject() override { return S_OK; }
  STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
  STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
  // IDispatch: the ambient properties
  STDMETHODIMP GetTypeInfoCount(UINT* n) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                      UINT*) override;

 private:
  ULONG refs_ = 1;
  bool user_mode_;
};

// A property frame's page site that records the page's status changes.
class PageSite final : public wine_test::Unknown<IPropertyPageSite> {
 public:
  std::vector<DWORD> status_changes;
  STDMETHODIMP OnStatusChange(DWORD flags) override {
    status_changes.push_back(flags);
    return S_OK;
  }
  STDMETHODIMP GetLocaleID(LCID* lcid) override {
    *lcid = LOCALE_USER_DEFAULT;
    return S_OK;
  }
  STDMETHODIMP GetPageContainer(IUnknown** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP TranslateAccelerator(MSG*) override { return E_NOTIMPL; }
};

// A visible top-level window of the host, destroyed with the object.
class HostWindow {
 public:
  HostWindow(int width, int height, const wchar_t* title = L"QVMAIL UI test");
  ~HostWindow();
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;
  HWND hwnd() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

// Dispatches the messages waiting for this thread's windows, for about `ms` milliseconds.
void PumpMessages(int ms);

// One window as a watcher saw it.
struct SeenWindow {
  HWND hwnd = nullptr;
  std::wstring caption;
  std::wstring class_name;
  RECT rect = {};    // screen coordinates
  RECT client = {};  // client area, in client coordinates
  struct Child {
    int id;
    std::wstring class_name;
    std::wstring text;
    RECT rect;  // in the parent's client coordinates
    LONG style;
  };
  std::vector<Child> children;  // direct children in Z order (the template's order)
};

// Waits on a thread of its own for a visible top-level window of this process that was not
// there when the watcher started and that `match` accepts, records it, runs `act` on it (on the
// watcher's thread: post, do not send), and stops. Gives up after `timeout_ms`.
class ModalWatcher {
 public:
  ModalWatcher(std::function<bool(const SeenWindow&)> match,
               std::function<void(const SeenWindow&)> act, int timeout_ms = 15000);
  ~ModalWatcher();
  ModalWatcher(const ModalWatcher&) = delete;
  ModalWatcher& operator=(const ModalWatcher&) = delete;
  // Waits for the watcher to finish; true when it found its window.
  bool Join();
  const SeenWindow& seen() const { return seen_; }

 private:
  std::thread thread_;
  std::atomic<bool> found_{false};
  SeenWindow seen_;
};

SeenWindow Describe(HWND window);
std::wstring TextOf(HWND window);
// Presses OK (or Cancel) of a dialog as a click on the button would.
void PostCommand(HWND dialog, int id);

// Types `text` into an edit box as a user would: focus, select all, then one WM_CHAR per
// character (which replaces the selection).
void TypeInto(HWND edit, const std::wstring& text);
// Clicks a push button (BM_CLICK: the button's own mouse handling notifies its parent).
void Click(HWND button);

// A dialog template as the module holds it, decoded from its resource.
struct TemplateItem {
  DWORD style, ex_style;
  short x, y, cx, cy;
  WORD id;
  WORD class_atom;  // 0 when the class is named
  std::wstring class_name;
  std::wstring text;
  WORD extra_bytes;
};
struct DialogTemplate {
  bool found = false;
  DWORD style = 0, ex_style = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  std::wstring menu, window_class, caption, font;
  WORD point_size = 0;
  std::vector<TemplateItem> items;
};
DialogTemplate LoadDialogTemplate(HMODULE module, int id);

}  // namespace ui_test
}  // namespace qvmail

#endif  // QVMAIL_TESTS_WINE_UI_UI_SUPPORT_H_
