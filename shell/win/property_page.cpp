// The property-page objects. For now a page shows an empty panel with its caption's text and
// edits nothing; the frame can create, size, show and close it.
#include <ocidl.h>
#include <ole2.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "shell/win/com_util.h"
#include "shell/win/module.h"

namespace qvmail {
namespace win {
namespace {

// Captions (string-table numbers) of the pages, by type-name string: General or Sound Events.
int CaptionOf(const PageClassDesc& page) {
  switch (page.type_name_string) {
    case 4:  // CQVPOPPropPage
      return 101;
    case 2:  // CQVSMTPPropPage
      return 100;
    case 102:  // AddtlPPropPage
      return 103;
    default:  // AddtlSPropPage
      return 105;
  }
}

// Copies `text` with its terminator into COM task memory, which the receiver must free with
// CoTaskMemFree. "General" takes (7 + 1) * 2 = 16 bytes. Returns null when the allocation fails.
LPOLESTR TaskString(const std::wstring& text) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (out != nullptr) std::memcpy(out, text.c_str(), bytes);
  return out;
}

// Keeps its own reference count, starting at 1 for the creator, and counts itself in the module
// from constructor to destructor, so DllCanUnloadNow answers S_FALSE while a page lives.
class PropertyPage final : public IPropertyPage {
 public:
  explicit PropertyPage(const PageClassDesc& page) : page_(page) { ObjectCreated(); }
  ~PropertyPage() {
    if (window_ != nullptr) DestroyWindow(window_);
    ObjectDestroyed();
  }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IPropertyPage) {
      *out = static_cast<IPropertyPage*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is held in a local because no member may be read once the object has deleted
    // itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  STDMETHODIMP SetPageSite(IPropertyPageSite* site) override {
    site_ = ComPtr<IPropertyPageSite>(site);
    return S_OK;
  }
  STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL) override {
    if (rect == nullptr) return E_POINTER;
    wchar_t caption[64] = {};
    LoadStringW(ModuleInstance(), static_cast<UINT>(CaptionOf(page_)), caption, 64);
    // Created without WS_VISIBLE, so the panel stays hidden until the frame calls Show.
    window_ = CreateWindowExW(0, L"STATIC", caption, WS_CHILD, rect->left, rect->top,
                              rect->right - rect->left, rect->bottom - rect->top, parent, nullptr,
                              ModuleInstance(), nullptr);
    return window_ != nullptr ? S_OK : E_FAIL;
  }
  STDMETHODIMP Deactivate() override {
    if (window_ != nullptr) DestroyWindow(window_);
    // Cleared so that the destructor does not destroy the window again, and so that Show and Move
    // do nothing until the next Activate.
    window_ = nullptr;
    return S_OK;
  }
  STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override {
    QV_COM_TRY
    if (info == nullptr) return E_POINTER;
    // Zeroed, so a string that cannot be loaded gives an empty title. The 64 includes the
    // terminator, so a longer caption is cut to 63 characters.
    wchar_t caption[64] = {};
    LoadStringW(ModuleInstance(), static_cast<UINT>(CaptionOf(page_)), caption, 64);
    info->cb = sizeof(*info);
    info->pszTitle = TaskString(caption);
    // In integer arithmetic this is 1011 / 2 = 505 by 252 pixels.
    info->size = SIZE{337 * 3 / 2, 126 * 2};
    info->pszDocString = nullptr;
    info->pszHelpFile = nullptr;
    info->dwHelpContext = 0;
    return info->pszTitle != nullptr ? S_OK : E_OUTOFMEMORY;
    QV_COM_CATCH
  }
  // The objects are accepted but not kept: as nothing is edited, IsPageDirty answers S_FALSE and
  // Apply succeeds without writing.
  STDMETHODIMP SetObjects(ULONG, IUnknown**) override { return S_OK; }
  STDMETHODIMP Show(UINT show) override {
    if (window_ != nullptr) ShowWindow(window_, static_cast<int>(show));
    return S_OK;
  }
  STDMETHODIMP Move(LPCRECT rect) override {
    if (rect == nullptr) return E_POINTER;
    if (window_ != nullptr) {
      MoveWindow(window_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                 TRUE);
    }
    return S_OK;
  }
  STDMETHODIMP IsPageDirty() override { return S_FALSE; }
  STDMETHODIMP Apply() override { return S_OK; }
  STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }

 private:
  ULONG refs_ = 1;
  const PageClassDesc& page_;
  ComPtr<IPropertyPageSite> site_;
  HWND window_ = nullptr;
};

}  // namespace

HRESULT CreatePropertyPageObject(const PageClassDesc& page, REFIID iid, void** out) {
  QV_COM_TRY
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  auto* object = new PropertyPage(page);
  // On success the caller's reference is the one left after Release; on failure the count falls
  // from 1 to 0 and the page deletes itself.
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
  QV_COM_CATCH
}

}  // namespace win
}  // namespace qvmail
