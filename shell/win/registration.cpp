// Self-registration: the type library (with the help directory) and the six classes, and
// their removal.
#include <ole2.h>
#include <olectl.h>
#include <windows.h>

#include <string>

#include "shell/win/com_util.h"
#include "shell/win/module.h"

namespace qvmail {
namespace win {
namespace {

// Writes HKCR\<path> with its default value (when `value` is given) and one named value.
bool SetKey(const std::wstring& path, const wchar_t* value, const wchar_t* name = nullptr,
            const wchar_t* named_value = nullptr) {
  RegKey key;
  // RegCreateKeyExW opens the key if it exists and otherwise creates it with every missing parent,
  // so registering again overwrites the old values and callers needn't create parents first.
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, key.Put(), nullptr) != ERROR_SUCCESS) {
    return false;
  }
  auto set = [&key](const wchar_t* n, const wchar_t* v) {
    // REG_SZ data is sized in bytes with the terminator: L"0" is (1 + 1) * 2 = 4 bytes.
    const DWORD bytes = static_cast<DWORD>((wcslen(v) + 1) * sizeof(wchar_t));
    return RegSetValueExW(key.Get(), n, 0, REG_SZ, reinterpret_cast<const BYTE*>(v), bytes) ==
           ERROR_SUCCESS;
  };
  // A null value name addresses the key's default value. With a null `value` the key is still
  // created but its default stays untouched, as for the Control key, whose mere presence counts. A
  // given `name` needs a non-null `named_value`, since wcslen reads it.
  if (value != nullptr && !set(nullptr, value)) return false;
  if (name != nullptr && !set(name, named_value)) return false;
  return true;
}

// Removes HKCR\<path> with everything below it; a key that is not there is no failure.
bool DeleteTree(HKEY parent, const std::wstring& path) {
  // Works depth first, because RegDeleteKeyW refuses a key that still has subkeys.
  RegKey key;
  LONG rc = RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ | KEY_WRITE, key.Put());
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return false;
  for (;;) {
    // A registry key name has at most 255 characters, so 256 leaves room for the terminator. The
    // length is set again on each pass because the call overwrites it with the length of the name
    // it found.
    wchar_t child[256];
    DWORD length = 256;
    // The index stays 0 because each pass deletes the child it finds and the next one moves into
    // its place; counting up would skip children.
    rc = RegEnumKeyExW(key.Get(), 0, child, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // A child that can't be removed ends the whole deletion; otherwise index 0 would return the
    // same child forever.
    if (rc != ERROR_SUCCESS || !DeleteTree(key.Get(), std::wstring(child, length))) return false;
  }
  key.Put();  // close before deleting
  rc = RegDeleteKeyW(parent, path.c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

std::wstring LoadText(int id) {
  const wchar_t* text = nullptr;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself and returns
  // its length. That text need not end in a NUL, so the copy below goes by count. An id without a
  // string gives an empty result.
  const int n =
      LoadStringW(ModuleInstance(), static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
  return n > 0 ? std::wstring(text, static_cast<size_t>(n)) : std::wstring();
}

// "QVMAIL.QVPOPCtrl.1" -> "QVMAIL.QVPOPCtrl"; a ProgID without a version stays as it is.
std::wstring VersionIndependent(const std::wstring& prog_id) {
  const size_t dot = prog_id.rfind(L'.');
  if (dot == std::wstring::npos || dot + 1 == prog_id.size()) return prog_id;
  // Every character after the last dot must be a digit. In "QVMAIL.QVPOPCtrl" the text after the
  // dot starts with Q, so the name comes back whole.
  for (size_t i = dot + 1; i < prog_id.size(); ++i) {
    if (prog_id[i] < L'0' || prog_id[i] > L'9') return prog_id;
  }
  return prog_id.substr(0, dot);
}

// Writes the CLSID tree first, then the two ProgID trees that lead back to it. The chain stops at
// the first key that fails, and keys written before it remain. Whatever is added here outside
// these three trees also needs removing in UnregisterControl.
bool RegisterControl(const ControlClass& cls, const std::wstring& module) {
  const std::wstring clsid = GuidText(GuidOf(cls.desc->guid));
  const std::wstring key = L"CLSID\\" + clsid;
  const std::wstring prog_id = AnsiToWide(cls.desc->prog_id);
  const std::wstring independent = VersionIndependent(prog_id);
  const std::wstring type_name = LoadText(cls.type_name_string);
  // Module path, comma and resource id: id 5 gives "<module>, 5".
  const std::wstring bitmap = module + L", " + std::to_wstring(cls.toolbox_bitmap);
  const std::wstring libid = GuidText(GuidOf(kQVMAILLib.guid));
  const std::wstring version =
      std::to_wstring(kQVMAILLib.major_version) + L"." + std::to_wstring(kQVMAILLib.minor_version);
  // Goes under MiscStatus\1, the entry for DVASPECT_CONTENT; the "0" on MiscStatus itself covers
  // the other aspects.
  const std::wstring status = std::to_wstring(kControlMiscStatus);
  // Apartment threading; not insertable (no Insertable key).
  return SetKey(key, type_name.c_str()) &&
         SetKey(key + L"\\InprocServer32", module.c_str(), L"ThreadingModel", L"Apartment") &&
         SetKey(key + L"\\ProgID", prog_id.c_str()) &&
         SetKey(key + L"\\VersionIndependentProgID", independent.c_str()) &&
         SetKey(key + L"\\Control", nullptr) &&
         SetKey(key + L"\\ToolboxBitmap32", bitmap.c_str()) &&
         SetKey(key + L"\\MiscStatus", L"0") && SetKey(key + L"\\MiscStatus\\1", status.c_str()) &&
         SetKey(key + L"\\TypeLib", libid.c_str()) && SetKey(key + L"\\Version", version.c_str()) &&
         SetKey(prog_id, type_name.c_str()) && SetKey(prog_id + L"\\CLSID", clsid.c_str()) &&
         SetKey(independent, type_name.c_str()) &&
         SetKey(independent + L"\\CLSID", clsid.c_str()) &&
         SetKey(independent + L"\\CurVer", prog_id.c_str());
}

bool UnregisterControl(const ControlClass& cls) {
  const std::wstring prog_id = AnsiToWide(cls.desc->prog_id);
  const std::wstring independent = VersionIndependent(prog_id);
  // DeleteTree stands to the left of `&& ok` in the steps below, so each tree is attempted even
  // after an earlier one failed.
  bool ok = DeleteTree(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidText(GuidOf(cls.desc->guid)));
  ok = DeleteTree(HKEY_CLASSES_ROOT, prog_id) && ok;
  // Without a version number both names are the same key, which the line above has already
  // handled.
  if (independent != prog_id) ok = DeleteTree(HKEY_CLASSES_ROOT, independent) && ok;
  return ok;
}

// A page gets only its CLSID tree, with no ProgID, so UnregisterPage has a single tree to delete.
bool RegisterPage(const PageClassDesc& page, const std::wstring& module) {
  const std::wstring key = L"CLSID\\" + GuidText(GuidOf(page.guid));
  const std::wstring type_name = LoadText(page.type_name_string);
  return SetKey(key, type_name.c_str()) &&
         SetKey(key + L"\\InprocServer32", module.c_str(), L"ThreadingModel", L"Apartment");
}

bool UnregisterPage(const PageClassDesc& page) {
  return DeleteTree(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidText(GuidOf(page.guid)));
}

HRESULT RegisterTypeLibrary(const std::wstring& module) {
  ComPtr<ITypeLib> lib;
  // REGKIND_NONE loads the library without registering it, so the GUID check below comes before
  // any registry write.
  HRESULT hr = LoadTypeLibEx(module.c_str(), REGKIND_NONE, lib.Put());
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  hr = lib->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  // The attributes belong to the library and are invalid after ReleaseTLibAttr, so the comparison
  // is made first.
  const bool expected = attr->guid == GuidOf(kQVMAILLib.guid);
  lib->ReleaseTLibAttr(attr);
  if (!expected) return TYPE_E_LIBNOTREGISTERED;
  // RegisterTypeLib takes non-const strings, hence the writable copies. &help[0] is valid for an
  // empty string too and then points at its terminator.
  std::wstring module_copy = module;
  std::wstring help = AnsiToWide(GetHelpDirectory());
  return RegisterTypeLib(lib.Get(), &module_copy[0], &help[0]);
}

}  // namespace
}  // namespace win
}  // namespace qvmail

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  using namespace qvmail::win;
  // String building can throw, and no exception may cross the C interface to the caller, so it
  // becomes an HRESULT here.
  try {
    const std::wstring module = ModulePath();
    if (FAILED(RegisterTypeLibrary(module))) return SELFREG_E_TYPELIB;
    for (const ControlClass* cls : kControlClasses) {
      if (!RegisterControl(*cls, module)) return SELFREG_E_CLASS;
    }
    for (const qvmail::PageClassDesc* page : kPageClasses) {
      if (!RegisterPage(*page, module)) return SELFREG_E_CLASS;
    }
    return S_OK;
  } catch (...) {
    return HResultFromCurrentException();
  }
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
  using namespace qvmail::win;
  try {
    if (FAILED(UnRegisterTypeLib(GuidOf(qvmail::kQVMAILLib.guid), qvmail::kQVMAILLib.major_version,
                                 qvmail::kQVMAILLib.minor_version, qvmail::kQVMAILLib.lcid,
                                 SYS_WIN32))) {
      return SELFREG_E_TYPELIB;
    }
    // Removal goes on past a failure, so one stuck class doesn't keep the others registered; the
    // result still reports it.
    bool ok = true;
    for (const ControlClass* cls : kControlClasses) ok = UnregisterControl(*cls) && ok;
    for (const qvmail::PageClassDesc* page : kPageClasses) ok = UnregisterPage(*page) && ok;
    return ok ? S_OK : SELFREG_E_CLASS;
  } catch (...) {
    return HResultFromCurrentException();
  }
}
