// The four property pages. Each page object shows its dialog template as a child of the
// frame's page area, links its edit boxes to the controls' properties by name through
// IDispatch (reading them when the page is activated, writing the changed ones on Apply, as
// the framework's property exchange does), and runs the Browse and Test buttons of the Sound
// Events pages and the pages' help through the module's UI services.
#include <windows.h>
// The OLE headers after <windows.h>, whose types they use.
#include <ocidl.h>
#include <ole2.h>
#include <olectl.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell/layouts.h"
#include "shell/win/com_util.h"
#include "shell/win/module.h"
#include "shell/win/ui_services.h"

namespace qvmail {
namespace win {
namespace {

// Pairs a page class with its layout by comparing names, so the two tables must spell them alike.
// Null means no layout has that name, and CreatePropertyPageObject then refuses the class.
const ui::PageLayout* LayoutOf(const PageClassDesc& page) {
  for (const ui::PageLayout* layout : ui::kPageLayouts) {
    if (std::strcmp(layout->class_name, page.name) == 0) return layout;
  }
  return nullptr;
}

// The copy, terminator included, belongs to whoever receives it and is freed with CoTaskMemFree.
// Null means the allocation failed, which GetPageInfo checks for.
LPOLESTR TaskString(const std::wstring& text) {
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
  if (out != nullptr) std::memcpy(out, text.c_str(), bytes);
  return out;
}

std::wstring WindowText(HWND window) {
  // The reported length can be larger than the text really is, so it only sizes the buffer, with
  // one more for the terminator; the count actually copied sets the final length. An empty box or
  // a failed read gives an empty string.
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(window, &text[0], length + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// The size in pixels that a dialog template takes on the screen: its dialog units through the
// base units of its font, as the dialog manager converts them.
SIZE DialogPixels(const ui::DialogLayout& dialog) {
  SIZE size = {dialog.cx * 3 / 2, dialog.cy * 2};  // 6 x 16 base units, should no font exist
  HDC dc = GetDC(nullptr);
  if (dc == nullptr) return size;
  LOGFONTW font = {};
  // A negative height asks for the character height without internal leading. An 8-point font at
  // 96 pixels per inch gives MulDiv(8, 96, 72) = 11, so -11.
  font.lfHeight = -MulDiv(dialog.point_size, GetDeviceCaps(dc, LOGPIXELSY), 72);
  font.lfWeight = FW_NORMAL;
  font.lfCharSet = DEFAULT_CHARSET;
  const std::wstring face = AnsiToWide(dialog.font);
  lstrcpynW(font.lfFaceName, face.c_str(), LF_FACESIZE);
  if (HFONT handle = CreateFontIndirectW(&font)) {
    HGDIOBJ old = SelectObject(dc, handle);
    TEXTMETRICW metrics = {};
    SIZE extent = {};
    static const wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    if (GetTextMetricsW(dc, &metrics) && GetTextExtentPoint32W(dc, kAlphabet, 52, &extent)) {
      // The average width of the 52 letters, rounded to the nearest pixel: an extent of 338 gives
      // 338 / 26 = 13, then (13 + 1) / 2 = 7 for a true average of 6.5.
      const int base_x = (extent.cx / 26 + 1) / 2;
      // A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of
      // the font height. With a base of 6 x 13, 200 x 100 units become 300 x 163 pixels, as MulDiv
      // rounds 162.5 up.
      size.cx = MulDiv(dialog.cx, base_x, 4);
      size.cy = MulDiv(dialog.cy, metrics.tmHeight, 8);
    }
    // The font has to be out of the device context before it can be deleted.
    SelectObject(dc, old);
    DeleteObject(handle);
  }
  ReleaseDC(nullptr, dc);
  return size;
}

// The framework's "text|pattern|...||" filter in the system's NUL-separated form.
std::wstring SystemFilter(const char* filter) {
  // The doubled bar at the end becomes the two NULs that close the list: "A|*.a||" turns into A,
  // NUL, *.a, NUL, NUL. The string keeps its full length, so callers must not treat the first NUL
  // as its end.
  std::wstring out = AnsiToWide(filter);
  for (wchar_t& c : out) {
    if (c == L'|') c = L'\0';
  }
  return out;
}

// Late-bound read: the name is turned into a dispid, then fetched with no arguments. `value` must
// be an initialised VARIANT, and an unknown name returns the lookup's error before anything is
// invoked.
HRESULT GetProperty(IDispatch* object, const std::wstring& name, VARIANT* value) {
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name.c_str())};
  DISPID dispid = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
  if (FAILED(hr)) return hr;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  return object->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, value,
                        nullptr, nullptr);
}

HRESULT PutProperty(IDispatch* object, const std::wstring& name, VARIANT* value) {
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name.c_str())};
  DISPID dispid = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
  if (FAILED(hr)) return hr;
  // A property put has to pass the new value as an argument named DISPID_PROPERTYPUT; hence one
  // argument, of which one is named.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params = {value, &named, 1, 1};
  return object->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params,
                        nullptr, nullptr, nullptr);
}

// `values_` and `changed_` run parallel to `layout_.links`, so one index stands for the same box
// in all three. The texts live here and not just in the edit boxes, which lets edits outlast the
// dialog: Apply works after Deactivate, and a later Activate shows them again.
class PropertyPage final
    : public ComObject<PropertyPage,
                       ComInterface<IPropertyPage2, IID_IPropertyPage2, IID_IPropertyPage>> {
 public:
  PropertyPage(const PageClassDesc& desc, const ui::PageLayout& layout)
      : desc_(desc),
        layout_(layout),
        values_(layout.link_count),
        changed_(layout.link_count, false) {}
  ~PropertyPage() { DestroyDialog(); }

  // IPropertyPage
  STDMETHODIMP SetPageSite(IPropertyPageSite* site) override {
    site_ = ComPtr<IPropertyPageSite>(site);
    return S_OK;
  }

  STDMETHODIMP Activate(HWND parent, LPCRECT rect, BOOL) override {
    QV_COM_TRY
    if (rect == nullptr) return E_POINTER;
    // A second Activate without Deactivate replaces the old dialog. This loses no edits, since
    // OnEditChange has already copied them into `values_`.
    DestroyDialog();
    // Unapplied edits of an earlier activation stay; otherwise the controls' values now.
    if (!AnyChanged()) ReadValues();
    // `this` travels as the creation parameter to PageProc, which receives it in WM_INITDIALOG
    // before this call returns.
    dialog_ = CreateDialogParamW(ModuleInstance(), MAKEINTRESOURCEW(layout_.dialog->id), parent,
                                 &PageProc, reinterpret_cast<LPARAM>(this));
    if (dialog_ == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    // Tab and the arrow keys of the frame's dialog manager go on into the page's items.
    SetWindowLongPtrW(dialog_, GWL_EXSTYLE,
                      GetWindowLongPtrW(dialog_, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
    MoveWindow(dialog_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
               FALSE);
    ShowValues();
    return S_OK;
    QV_COM_CATCH
  }

  STDMETHODIMP Deactivate() override {
    DestroyDialog();
    return S_OK;
  }

  STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override {
    QV_COM_TRY
    if (info == nullptr) return E_POINTER;
    wchar_t caption[64] = {};
    // When the caption string cannot be loaded, the page's class name serves as the title, cut to
    // 63 characters and a terminator.
    if (LoadStringW(ModuleInstance(), static_cast<UINT>(layout_.caption_string), caption, 64) ==
        0) {
      lstrcpynW(caption, AnsiToWide(desc_.name).c_str(), 64);
    }
    info->cb = sizeof(*info);
    info->pszTitle = TaskString(caption);
    info->size = DialogPixels(*layout_.dialog);
    info->pszDocString = TaskString(AnsiToWide(layout_.description));
    info->pszHelpFile = TaskString(AnsiToWide(layout_.help_file));
    info->dwHelpContext = static_cast<DWORD>(layout_.help_context);
    // The frame gets all three strings or none. CoTaskMemFree accepts null, so the ones that
    // failed need no test, and the pointers are cleared so that the caller cannot free them a
    // second time.
    if (info->pszTitle == nullptr || info->pszDocString == nullptr ||
        info->pszHelpFile == nullptr) {
      CoTaskMemFree(info->pszTitle);
      CoTaskMemFree(info->pszDocString);
      CoTaskMemFree(info->pszHelpFile);
      info->pszTitle = info->pszDocString = info->pszHelpFile = nullptr;
      return E_OUTOFMEMORY;
    }
    return S_OK;
    QV_COM_CATCH
  }

  STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override {
    QV_COM_TRY
    if (count > 0 && objects == nullptr) return E_POINTER;
    // Gathered in a local list first, so that a null object or one without IDispatch leaves the
    // page's present objects in place. A count of 0 passes and empties the list.
    std::vector<ComPtr<IDispatch>> dispatch;
    for (ULONG i = 0; i < count; ++i) {
      ComPtr<IDispatch> d;
      if (objects[i] == nullptr || FAILED(objects[i]->QueryInterface(IID_IDispatch, d.PutVoid()))) {
        return E_NOINTERFACE;
      }
      dispatch.push_back(d);
    }
    objects_ = std::move(dispatch);
    // Edits not yet applied belonged to the old objects and are dropped. The flags and values are
    // reset together, so that no box counts as changed while holding a freshly read value.
    changed_.assign(layout_.link_count, false);
    ReadValues();
    if (dialog_ != nullptr) ShowValues();
    return S_OK;
    QV_COM_CATCH
  }

  STDMETHODIMP Show(UINT show) override {
    if (dialog_ != nullptr) ShowWindow(dialog_, static_cast<int>(show));
    return S_OK;
  }

  STDMETHODIMP Move(LPCRECT rect) override {
    if (rect == nullptr) return E_POINTER;
    if (dialog_ != nullptr) {
      MoveWindow(dialog_, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                 TRUE);
    }
    return S_OK;
  }

  STDMETHODIMP IsPageDirty() override { return AnyChanged() ? S_OK : S_FALSE; }

  STDMETHODIMP Apply() override {
    QV_COM_TRY
    // Every integer box is checked before anything is written, so that a refused Apply leaves
    // all the controls as they were.
    for (size_t i = 0; i < layout_.link_count; ++i) {
      // Only edited boxes are checked, so a value that was merely read from a control cannot block
      // Apply.
      if (!changed_[i] || !layout_.links[i].integer) continue;
      const ui::PortText verdict =
          ui::ParsePortText(WideToAnsi(values_[i].data(), values_[i].size()), nullptr);
      if (verdict != ui::PortText::kValid) {
        RefuseBox(layout_.links[i], ui::PortTextMessage(verdict));
        return E_FAIL;
      }
    }
    for (size_t i = 0; i < layout_.link_count; ++i) {
      if (!changed_[i]) continue;
      const ui::LinkedBox& link = layout_.links[i];
      Variant value;
      if (link.integer) {
        int16_t port = 0;
        // The verdict needs no second look: the loop above accepted this same text, and nothing
        // has altered it since.
        ui::ParsePortText(WideToAnsi(values_[i].data(), values_[i].size()), &port);
        value.Get()->vt = VT_I4;  // the page's member is a 32-bit integer
        value.Get()->lVal = port;
      } else {
        value.Get()->vt = VT_BSTR;
        value.Get()->bstrVal =
            SysAllocStringLen(values_[i].data(), static_cast<UINT>(values_[i].size()));
        if (value.Get()->bstrVal == nullptr) return E_OUTOFMEMORY;
      }
      const std::wstring name = AnsiToWide(link.property);
      for (const ComPtr<IDispatch>& object : objects_) {
        // A failure stops here, and objects already written keep the new value. This box stays
        // marked as changed while earlier boxes are cleared: if the first of two succeeds and the
        // second fails, the page is still dirty and the next Apply writes only the second.
        const HRESULT hr = PutProperty(object.Get(), name, value.Get());
        if (FAILED(hr)) {
          RefuseBox(link,
                    ("The " + std::string(link.property) + " property cannot be set.").c_str());
          return hr;
        }
      }
      // Cleared only once every object has accepted the value.
      changed_[i] = false;
    }
    return S_OK;
    QV_COM_CATCH
  }

  STDMETHODIMP Help(LPCOLESTR) override {
    QV_COM_TRY
    const std::wstring path = AnsiToWide(HelpFilePath());
    // The path comes from the module, set at load, and the topic from the layout; the frame's own
    // help directory argument is ignored, which is why PageProc can pass null on WM_HELP.
    Ui().win_help(TopWindow(), path.c_str(), HELP_CONTEXT,
                  static_cast<ULONG_PTR>(layout_.help_context));
    return S_OK;  // handled: the frame opens no help of its own
    QV_COM_CATCH
  }

  STDMETHODIMP TranslateAccelerator(MSG* msg) override {
    if (msg == nullptr) return E_POINTER;
    // Only messages for the dialog or its descendants are offered to the dialog manager; S_FALSE
    // hands the others back to the frame.
    if (dialog_ == nullptr || (msg->hwnd != dialog_ && !IsChild(dialog_, msg->hwnd))) {
      return S_FALSE;
    }
    return IsDialogMessageW(dialog_, msg) ? S_OK : S_FALSE;
  }

  // IPropertyPage2
  STDMETHODIMP EditProperty(DISPID dispid) override {
    QV_COM_TRY
    if (objects_.empty() || dialog_ == nullptr) return E_NOTIMPL;
    for (size_t i = 0; i < layout_.link_count; ++i) {
      std::wstring name = AnsiToWide(layout_.links[i].property);
      LPOLESTR names[1] = {&name[0]};
      DISPID id = DISPID_UNKNOWN;
      // The first object answers for all of them: each linked name is looked up until one yields
      // the wanted dispid, and that box gets the focus.
      if (SUCCEEDED(objects_[0]->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) &&
          id == dispid) {
        SetFocus(GetDlgItem(dialog_, layout_.links[i].edit_id));
        return S_OK;
      }
    }
    return E_NOTIMPL;
    QV_COM_CATCH
  }

 private:
  static INT_PTR CALLBACK PageProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) {
      // From here on, later messages find the page through the dialog's user slot.
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      // Set here because CreateDialogParamW has not returned yet, and messages handled before it
      // does may need the handle.
      reinterpret_cast<PropertyPage*>(lparam)->dialog_ = dialog;
      // FALSE keeps the dialog manager from moving the focus into the page, so it stays where the
      // frame has it.
      return FALSE;
    }
    auto* page = reinterpret_cast<PropertyPage*>(GetWindowLongPtrW(dialog, DWLP_USER));
    // Null for messages that come before WM_INITDIALOG, and again once DestroyDialog has cut the
    // link.
    if (page == nullptr) return FALSE;
    try {
      switch (message) {
        case WM_COMMAND:
          return page->OnCommand(LOWORD(wparam), HIWORD(wparam)) ? TRUE : FALSE;
        case WM_HELP:
          page->Help(nullptr);
          return TRUE;
        default:
          return FALSE;
      }
    } catch (...) {
      return FALSE;  // nothing thrown into the dialog manager
    }
  }

  bool OnCommand(int id, int code) {
    for (size_t i = 0; i < layout_.link_count; ++i) {
      const ui::LinkedBox& link = layout_.links[i];
      if (id == link.edit_id && code == EN_CHANGE) {
        OnEditChange(i);
        return true;
      }
      // Past this point only button clicks matter; other notifications skip the id comparisons
      // below.
      if (code != BN_CLICKED) continue;
      if (id == link.browse_id) {
        Browse(i);
        return true;
      }
      if (id == link.test_id) {
        Test(i);
        return true;
      }
    }
    return false;
  }

  void OnEditChange(size_t i) {
    // Setting a box's text sends EN_CHANGE just as typing does, so without this test ShowValues
    // would mark every box as changed.
    if (showing_) return;
    values_[i] = WindowText(GetDlgItem(dialog_, layout_.links[i].edit_id));
    // The text is stored on every change, but the site is told only when the box goes from
    // unchanged to changed. Typing "110" stores three times and notifies once; after Apply clears
    // the flag, the next keystroke notifies again.
    if (!changed_[i]) {
      changed_[i] = true;
      if (site_) site_->OnStatusChange(PROPPAGESTATUS_DIRTY | PROPPAGESTATUS_VALIDATE);
    }
  }

  void Browse(size_t i) {
    HWND edit = GetDlgItem(dialog_, layout_.links[i].edit_id);
    wchar_t file[MAX_PATH] = {};
    const std::wstring filter = SystemFilter(ui::kWaveFilter);
    const std::wstring extension = AnsiToWide(ui::kWaveDefaultExtension);
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    // Owned by the top-level window, so the whole frame is disabled while the file dialog is open,
    // not just the page.
    ofn.hwndOwner = TopWindow();
    ofn.hInstance = ModuleInstance();
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrDefExt = extension.c_str();
    // Without a hook or a template of its own the dialog has the Explorer look anyway.
    ofn.Flags = ui::kWaveOpenFlags;
    Ui().get_open_file_name(&ofn);  // its result is not looked at: an empty path means cancelled
    if (file[0] != L'\0') {
      SetWindowTextW(edit, file);  // marks the page changed, as typing would
      values_[i] = file;
    } else {
      values_[i] = WindowText(edit);
    }
  }

  void Test(size_t i) {
    // Plays what the box holds now, applied or not, and does not mark the page as changed.
    values_[i] = WindowText(GetDlgItem(dialog_, layout_.links[i].edit_id));
    if (values_[i].empty()) return;
    Ui().player->PlaySound(WideToAnsi(values_[i].data(), values_[i].size()), kEventSoundFlags);
  }

  // Reads every linked property; a box whose property differs between the objects, or cannot
  // be read, shows nothing.
  void ReadValues() {
    // Overwrites every entry of `values_` but leaves `changed_` alone, so callers must first make
    // sure that no edit is pending. With no objects, all the boxes become empty.
    for (size_t i = 0; i < layout_.link_count; ++i) {
      const std::wstring name = AnsiToWide(layout_.links[i].property);
      std::wstring shown;
      bool first = true;
      for (const ComPtr<IDispatch>& object : objects_) {
        Variant value;
        Variant text;
        std::wstring this_one;
        // Converting to a string lets number and text properties share one path: a port of 110
        // becomes "110". A failed read or conversion leaves `this_one` empty and is compared like
        // any other text.
        if (SUCCEEDED(GetProperty(object.Get(), name, value.Get())) &&
            SUCCEEDED(VariantChangeType(text.Get(), value.Get(), 0, VT_BSTR))) {
          this_one.assign(text.Get()->bstrVal, SysStringLen(text.Get()->bstrVal));
        }
        // The flag tells "nothing read yet" from an empty first value. "110" and "110" show "110";
        // "110" and "995" show nothing, and so do an empty value and "110".
        if (first) {
          shown = this_one;
          first = false;
        } else if (shown != this_one) {
          shown.clear();
          break;
        }
      }
      values_[i] = shown;
    }
  }

  void ShowValues() {
    // The flag covers the whole loop because each box sends its EN_CHANGE before SetDlgItemTextW
    // returns. The dialog must exist when this is called.
    showing_ = true;
    for (size_t i = 0; i < layout_.link_count; ++i) {
      SetDlgItemTextW(dialog_, layout_.links[i].edit_id, values_[i].c_str());
    }
    showing_ = false;
  }

  void RefuseBox(const ui::LinkedBox& link, const char* message) {
    const std::wstring text = AnsiToWide(message);
    // Apply can run while no dialog exists; the message then has no owner, and the focus step
    // below is skipped.
    MessageBoxW(dialog_ != nullptr ? TopWindow() : nullptr, text.c_str(), nullptr,
                MB_OK | MB_ICONEXCLAMATION);
    if (dialog_ != nullptr) {
      HWND edit = GetDlgItem(dialog_, link.edit_id);
      SetFocus(edit);
      // The range 0 to -1 selects the whole text, so that typing replaces the refused value.
      SendMessageW(edit, EM_SETSEL, 0, -1);
    }
  }

  bool AnyChanged() const {
    for (bool c : changed_) {
      if (c) return true;
    }
    return false;
  }

  HWND TopWindow() const {
    if (dialog_ == nullptr) return nullptr;
    // Climbs from the page, a child window, to the frame's top-level window, which is what can own
    // a message box or file dialog.
    HWND top = GetAncestor(dialog_, GA_ROOT);
    return top != nullptr ? top : dialog_;
  }

  void DestroyDialog() {
    if (dialog_ == nullptr) return;
    HWND dialog = dialog_;
    // The handle and the user slot are both cleared before the window goes, so messages sent
    // during its destruction no longer reach the page. The destructor relies on this, as the
    // object is about to disappear.
    dialog_ = nullptr;
    SetWindowLongPtrW(dialog, DWLP_USER, 0);
    DestroyWindow(dialog);
  }

  // Both are references into tables that the page does not own, so those must outlive every page.
  const PageClassDesc& desc_;
  const ui::PageLayout& layout_;
  ComPtr<IPropertyPageSite> site_;
  std::vector<ComPtr<IDispatch>> objects_;
  std::vector<std::wstring> values_;  // the page's members, one per linked box
  std::vector<bool> changed_;         // typed into since the last read or Apply
  HWND dialog_ = nullptr;
  bool showing_ = false;  // the page itself is filling the boxes: not a change
};

}  // namespace

HRESULT CreatePropertyPageObject(const PageClassDesc& page, REFIID iid, void** out) {
  QV_COM_TRY
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const ui::PageLayout* layout = LayoutOf(page);
  // Checked before the object is made, since the page keeps a reference to its layout and uses it
  // in almost every method.
  if (layout == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  auto* object = new PropertyPage(page, *layout);
  // The interface asked for takes its own reference and Release gives up the creating one, so a
  // failed query leaves no page behind.
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
  QV_COM_CATCH
}

}  // namespace win
}  // namespace qvmail
