// Module start-up, the six class factories and the exported entry points other than the
// registration ones (registration.cpp).
#include "shell/win/module.h"

#include <ole2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pop/pop_ctrl.h"
#include "shell/win/com_util.h"
#include "smtp/smtp_ctrl.h"

namespace qvmail {
namespace win {
namespace {

HINSTANCE g_instance = nullptr;
// Either count above zero keeps ModuleIdle false. Both are atomic, so changes made by several
// threads at once are not lost.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
// Owned by DllMain, which fills it at process attach and deletes it at detach; null outside that
// span.
std::string* g_help_file_path = nullptr;

template <class C>
bool FindMember(const ControlTables<C>& tables, int32_t dispid, MemberShape* shape) {
  // A dispid with no entry leaves `shape` untouched. Only the three fields copied below leave the
  // template, so callers need not know the control type C.
  const DispatchEntry<C>* entry = FindDispatchEntry(tables.dispatch, tables.dispatch_count, dispid);
  if (entry == nullptr) return false;
  *shape = MemberShape{entry->kind, entry->type, entry->utf8};
  return true;
}

bool FindPopMember(int32_t dispid, MemberShape* shape) {
  return FindMember(kQVPOPTables, dispid, shape);
}
bool FindSmtpMember(int32_t dispid, MemberShape* shape) {
  return FindMember(kQVSMTPTables, dispid, shape);
}

// One factory object per DllGetClassObject call; it counts as a live object of the module.
class ClassFactory final
    : public ComObject<ClassFactory, ComInterface<IClassFactory, IID_IClassFactory>> {
 public:
  // Each constructor sets one of the two pointers and leaves the other null; CreateInstance picks
  // the kind of object by testing `control_`.
  explicit ClassFactory(const ControlClass* control) : control_(control) {}
  explicit ClassFactory(const PageClassDesc* page) : page_(page) {}

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Aggregation is refused for controls and pages alike, after `*out` is cleared, so the caller
    // is not left with a stale pointer.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return control_ != nullptr ? CreateControlObject(*control_, iid, out)
                               : CreatePropertyPageObject(*page_, iid, out);
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    LockModule(lock != FALSE);
    return S_OK;
  }

 private:
  const ControlClass* control_ = nullptr;
  const PageClassDesc* page_ = nullptr;
};

}  // namespace

// The values follow ControlClass's field order: here 3 is the type-name string and 2 the toolbox
// bitmap. ClassFactory keeps pointers to these tables, not copies, so they must last as long as
// the module.
const ControlClass kQVPOPControlClass = {&kQVPOPClass, kQVPOPPages, 3, 2, &FindPopMember};
const ControlClass kQVSMTPControlClass = {&kQVSMTPClass, kQVSMTPPages, 1, 1, &FindSmtpMember};
const ControlClass* const kControlClasses[2] = {&kQVPOPControlClass, &kQVSMTPControlClass};
const PageClassDesc* const kPageClasses[4] = {&kQVPOPPages[0], &kQVSMTPPages[0], &kQVPOPPages[1],
                                              &kQVSMTPPages[1]};

HINSTANCE ModuleInstance() { return g_instance; }
void ObjectCreated() { ++g_objects; }
void ObjectDestroyed() { --g_objects; }
void LockModule(bool lock) {
  if (lock) {
    ++g_locks;
  } else {
    --g_locks;
  }
}
bool ModuleIdle() { return g_objects == 0 && g_locks == 0; }

std::wstring ModulePath() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameW(g_instance, path, MAX_PATH);
  return std::wstring(path, n);
}

std::string DirectoryOfPath(const std::string& path) {
  // The backslash itself is dropped because DllMain puts one back: "C:\x.ocx" gives "C:", which
  // becomes "C:\qvmail.hlp".
  const size_t slash = path.rfind('\\');
  if (slash != std::string::npos) return path.substr(0, slash);
  const size_t colon = path.rfind(':');
  if (colon != std::string::npos) return path.substr(0, colon + 1);
  return std::string();
}

std::string GetHelpDirectory() {
  RegKey key;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "Software\\Vornel\\Tavrel\\HelpDirectory", 0, KEY_READ,
                    key.Put()) == ERROR_SUCCESS) {
    char buffer[261] = {};
    DWORD size = sizeof(buffer);
    // The value's type is not checked; a value too long for the buffer fails the read.
    if (RegQueryValueExA(key.Get(), nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                         &size) == ERROR_SUCCESS) {
      // The length ends at the first NUL or after the `size` bytes read, so a value stored without
      // a terminator stays bounded: 10 such bytes give 10 characters.
      return std::string(buffer, strnlen(buffer, std::min<size_t>(size, sizeof(buffer))));
    }
  }
  char module[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(g_instance, module, MAX_PATH);
  return DirectoryOfPath(std::string(module, n));
}

// The static empty string lets this return a reference even while no path is set. A reference to
// the real path is valid only until process detach.
const std::string& HelpFilePath() {
  static const std::string kNone;
  return g_help_file_path != nullptr ? *g_help_file_path : kNone;
}

}  // namespace win
}  // namespace qvmail

using qvmail::win::ClassFactory;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  using namespace qvmail::win;
  try {
    if (reason == DLL_PROCESS_ATTACH) {
      // Must come first: GetHelpDirectory below needs this handle to find the module's own file
      // when the registry gives no directory.
      g_instance = instance;
      // Only the two process reasons are handled here, so thread attach and detach notices can be
      // turned off.
      DisableThreadLibraryCalls(instance);
      g_help_file_path = new std::string(GetHelpDirectory() + "\\qvmail.hlp");
    } else if (reason == DLL_PROCESS_DETACH) {
      delete g_help_file_path;
      g_help_file_path = nullptr;
    }
    return TRUE;
  } catch (...) {
    return FALSE;  // out of memory at load: refuse it
  }
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  using namespace qvmail::win;
  QV_COM_TRY
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ClassFactory* factory = nullptr;
  // Controls are searched first, then pages. Each match creates a factory, so the class ids in the
  // two tables must all differ.
  for (const ControlClass* cls : kControlClasses) {
    if (clsid == GuidOf(cls->desc->guid)) factory = new ClassFactory(cls);
  }
  for (const qvmail::PageClassDesc* page : kPageClasses) {
    if (clsid == GuidOf(page->guid)) factory = new ClassFactory(page);
  }
  if (factory == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  // QueryInterface adds the caller's reference and Release drops the creating one, so an
  // unsupported `iid` also ends the factory.
  const HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
  QV_COM_CATCH
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return qvmail::win::ModuleIdle() ? S_OK : S_FALSE;
}
