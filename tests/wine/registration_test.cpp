// Self-registration of QVMAIL.OCX as regsvr32 performs it inside Wine, checked in the
// registry: the two controls, the four property pages and the type library with its help
// directory, all gone again after unregistration; and the exported entry points called
// directly. QVMAIL_OCX names the module (a Windows path). The module is left registered.
#include <gtest/gtest.h>
#include <ocidl.h>
#include <olectl.h>
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/dispatch.h"

namespace qvmail {
namespace {

// Runs regsvr32 as a child process and compares what it leaves under HKEY_CLASSES_ROOT with the
// class, page and library tables, then loads the module into the test process and calls its
// exports directly. The Registration fixture clears the help-directory key and registers before
// each of its tests, so they start from the same state. The Exports fixture only initialises COM
// and loads the module. Both work on the same registry, so a test that unregisters must end by
// registering again.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out += static_cast<char>(c);
  return out;
}

// The tables hold bare GUID text, while registry key names and CLSIDFromString need the braces.
std::wstring Braced(const char* guid) { return L"{" + Widen(guid) + L"}"; }

// An unset variable becomes an empty string, which Registration::SetUp turns into a fatal failure
// before regsvr32 is started.
std::string ModulePath() {
  const char* path = std::getenv("QVMAIL_OCX");
  return path != nullptr ? path : "";
}

// Cuts at the last backslash and drops it: C:\ocx\QVMAIL.OCX gives C:\ocx. Expected help
// directories must therefore have no trailing backslash.
std::string ModuleDirectory() {
  const std::string path = ModulePath();
  return path.substr(0, path.rfind('\\'));
}

// regsvr32 with `args` and the module; its exit code.
DWORD Regsvr32(const std::wstring& args) {
  // The module path is quoted so that a directory with spaces stays one argument.
  std::wstring command = L"regsvr32.exe " + args + L" \"" + Widen(ModulePath()) + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer,
  // not a literal or c_str().
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    // 9999 means the process never started and 9998 that its exit code could not be read. Callers
    // compare with 0, so either one fails the test and shows which step went wrong.
    return 9999;
  }
  // After a minute the wait gives up. A process still running then reports STILL_ACTIVE (259),
  // which is not 0 either, so a hang counts as a failure.
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 9998;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

bool KeyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// A string value under HKCR\path (the default value when name is null); nullopt if absent.
std::optional<std::string> Value(const std::wstring& path, const wchar_t* name = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The buffer is zeroed and the size offered is one character short of it, because registry
  // strings need not be stored with a terminator. At most 1023 characters are written and the last
  // stays null. A longer value makes the query fail and comes back as nullopt.
  wchar_t data[1024] = {};
  DWORD size = sizeof(data) - sizeof(wchar_t), type = 0;
  const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  // Only REG_SZ counts. A value of another type, REG_EXPAND_SZ for instance, is reported as
  // absent.
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return Narrow(data);
}

const wchar_t kHelpKey[] = L"Software\\Vornel\\Tavrel\\HelpDirectory";

// Sets the default value of the help key, or leaves no key at all for nullopt. The key is deleted
// first in both cases, so nothing from an earlier case survives; the result is ignored because the
// key may not exist.
void SetHelpDirectory(const std::optional<std::string>& value) {
  RegDeleteKeyW(HKEY_CLASSES_ROOT, kHelpKey);
  if (!value) return;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, kHelpKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  const std::wstring w = Widen(*value);
  // The byte count includes the terminating null, as REG_SZ data should: a 260-character directory
  // is stored as 522 bytes.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                 static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

std::wstring TypeLibKey() { return L"TypeLib\\" + Braced(kQVMAILLib.guid) + L"\\1.0"; }

// What registration must write for a control beyond its ClassDesc: the display name, the resource
// number in ToolboxBitmap32 and the ProgID without a version.
struct ControlRow {
  const ClassDesc* cls;
  const char* type_name;
  int bitmap;
  const char* independent_prog_id;
};
const ControlRow kControls[] = {
    {&kQVPOPClass, "QVPOP Control", 2, "QVMAIL.QVPOPCtrl"},
    {&kQVSMTPClass, "QVSMTP Control", 1, "QVMAIL.QVSMTPCtrl"},
};
// The two pages of a control share one type name, so a failure is told apart by the page name in
// SCOPED_TRACE.
struct PageRow {
  const PageClassDesc* page;
  const char* type_name;
};
const PageRow kPages[] = {
    {&kQVPOPPages[0], "QVPOP Property Page"},
    {&kQVPOPPages[1], "QVPOP Property Page"},
    {&kQVSMTPPages[0], "QVSMTP Property Page"},
    {&kQVSMTPPages[1], "QVSMTP Property Page"},
};

class Registration : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body. The help key is removed before
  // registering, so HELPDIR starts out as the module's own directory.
  void SetUp() override {
    ASSERT_FALSE(ModulePath().empty()) << "QVMAIL_OCX must name the module";
    SetHelpDirectory(std::nullopt);
    ASSERT_EQ(Regsvr32(L"/s"), 0u);
  }
};

TEST_F(Registration, RecordsBothControlsAsApartmentThreadedNonInsertableControls) {
  for (const ControlRow& row : kControls) {
    SCOPED_TRACE(row.cls->name);
    const std::wstring key = L"CLSID\\" + Braced(row.cls->guid);
    EXPECT_EQ(Value(key), row.type_name);
    EXPECT_EQ(Value(key + L"\\InprocServer32"), ModulePath());
    EXPECT_EQ(Value(key + L"\\InprocServer32", L"ThreadingModel"), "Apartment");
    EXPECT_EQ(Value(key + L"\\ProgID"), row.cls->prog_id);
    EXPECT_EQ(Value(key + L"\\VersionIndependentProgID"), row.independent_prog_id);
    EXPECT_TRUE(KeyExists(key + L"\\Control"));
    EXPECT_FALSE(KeyExists(key + L"\\Insertable"));
    // The path and the resource number are joined by a comma and a space, so the QVPOP control's
    // value ends in ", 2".
    EXPECT_EQ(Value(key + L"\\ToolboxBitmap32"), ModulePath() + ", " + std::to_string(row.bitmap));
    EXPECT_EQ(Value(key + L"\\MiscStatus"), "0");
    EXPECT_EQ(Value(key + L"\\MiscStatus\\1"), "147857");
    EXPECT_EQ(Value(key + L"\\TypeLib"), Narrow(Braced(kQVMAILLib.guid)));
    EXPECT_EQ(Value(key + L"\\Version"), "1.0");
    // Both ProgIDs lead to the class.
    EXPECT_EQ(Value(Widen(row.cls->prog_id)), row.type_name);
    EXPECT_EQ(Value(Widen(row.cls->prog_id) + L"\\CLSID"), Narrow(Braced(row.cls->guid)));
    EXPECT_FALSE(KeyExists(Widen(row.cls->prog_id) + L"\\Insertable"));
    EXPECT_EQ(Value(Widen(row.independent_prog_id) + L"\\CLSID"), Narrow(Braced(row.cls->guid)));
    EXPECT_EQ(Value(Widen(row.independent_prog_id) + L"\\CurVer"), row.cls->prog_id);
  }
}

TEST_F(Registration, RecordsTheFourPagesByClassIdOnly) {
  for (const PageRow& row : kPages) {
    SCOPED_TRACE(row.page->name);
    const std::wstring key = L"CLSID\\" + Braced(row.page->guid);
    EXPECT_EQ(Value(key), row.type_name);
    EXPECT_EQ(Value(key + L"\\InprocServer32"), ModulePath());
    EXPECT_EQ(Value(key + L"\\InprocServer32", L"ThreadingModel"), "Apartment");
    EXPECT_FALSE(KeyExists(key + L"\\ProgID"));
    // The page tables do carry a ProgID, so this checks that no key of that name appears under
    // HKCR.
    EXPECT_FALSE(KeyExists(Widen(row.page->prog_id)));  // held, never written
  }
}

TEST_F(Registration, RecordsTheTypeLibraryWithTheModulesDirectoryForHelp) {
  EXPECT_EQ(Value(TypeLibKey()), kQVMAILLib.help_string);
  // Wine may write the module path in its \\?\ form.
  const std::optional<std::string> win32 = Value(TypeLibKey() + L"\\0\\win32");
  // Fatal, because the optional is dereferenced on the next line.
  ASSERT_TRUE(win32);
  EXPECT_NE(win32->find(ModulePath()), std::string::npos) << *win32;
  const std::optional<std::string> help = Value(TypeLibKey() + L"\\HELPDIR");
  ASSERT_TRUE(help);
  EXPECT_NE(help->find(ModuleDirectory()), std::string::npos) << *help;
  EXPECT_EQ(help->substr(help->size() - ModuleDirectory().size()), ModuleDirectory());
}

// The help directory that registration records: the registry value when it fits in 260
// characters, the module's own directory otherwise.
TEST_F(Registration, HelpDirectoryComesFromTheRegistryValueWhenItFits) {
  const std::string long_dir = "C:\\" + std::string(257, 'h');  // 260 characters
  struct Case {
    std::optional<std::string> value;
    bool from_registry;
  } cases[] = {
      {std::string("C:\\Tavrel\\Help"), true},
      {long_dir, true},         // the longest that fits the 261-byte buffer
      {long_dir + "x", false},  // one more: the read fails
      {std::nullopt, false},    // no key at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::to_string(c.value->size()) + " characters" : "no key");
    SetHelpDirectory(c.value);
    // The help directory is read at registration time, so each case has to register again after
    // changing the key.
    ASSERT_EQ(Regsvr32(L"/s"), 0u);
    const std::optional<std::string> help = Value(TypeLibKey() + L"\\HELPDIR");
    ASSERT_TRUE(help);
    const std::string expected = c.from_registry ? *c.value : ModuleDirectory();
    // Must stay fatal: the subtraction below is unsigned, and a shorter HELPDIR would wrap it
    // round and make substr throw.
    ASSERT_GE(help->size(), expected.size());
    EXPECT_EQ(help->substr(help->size() - expected.size()), expected);
  }
  // Clears the last case and registers once more, so the module is left recorded with its own
  // directory.
  SetHelpDirectory(std::nullopt);
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
}

TEST_F(Registration, UnregistrationRemovesAllOfItAndRegistrationComesBack) {
  ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
  // Checks the library's GUID key rather than its 1.0 subkey, so an empty parent key left behind
  // would also fail.
  EXPECT_FALSE(KeyExists(L"TypeLib\\" + Braced(kQVMAILLib.guid)));
  for (const ControlRow& row : kControls) {
    EXPECT_FALSE(KeyExists(L"CLSID\\" + Braced(row.cls->guid))) << row.cls->name;
    EXPECT_FALSE(KeyExists(Widen(row.cls->prog_id))) << row.cls->name;
    EXPECT_FALSE(KeyExists(Widen(row.independent_prog_id))) << row.cls->name;
    EXPECT_FALSE(KeyExists(L"Interface\\" + Braced(row.cls->dispatch->guid))) << row.cls->name;
  }
  for (const PageRow& row : kPages) {
    EXPECT_FALSE(KeyExists(L"CLSID\\" + Braced(row.page->guid))) << row.page->name;
  }
  CLSID clsid;
  // Asks COM as well as the registry: the versioned ProgID must stop resolving after
  // unregistration and resolve again after the registration below.
  EXPECT_TRUE(FAILED(CLSIDFromProgID(L"QVMAIL.QVPOPCtrl.1", &clsid)));
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  EXPECT_EQ(CLSIDFromProgID(L"QVMAIL.QVPOPCtrl.1", &clsid), S_OK);
}

// The four exports, called as a host or regsvr32 calls them.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    // S_OK is required, not S_FALSE, so COM must not yet be initialised on this thread. TearDown
    // balances the call, which lets the next test pass the same check.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    module_ = LoadLibraryW(Widen(ModulePath()).c_str());
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp failed fatally, so the module may not have been
    // loaded.
    if (module_ != nullptr) FreeLibrary(module_);
    CoUninitialize();
  }
  template <class F>
  F* Export(const char* name) {
    // F must carry the export's calling convention, as nothing checks the cast. A missing export
    // gives null, which the tests rule out before calling.
    return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }
  HMODULE module_ = nullptr;
};

TEST_F(Exports, ClassObjectsOnlyForTheSixClassesAndUnloadFollowsLiveObjects) {
  using GetClassObject = HRESULT STDAPICALLTYPE(REFCLSID, REFIID, void**);
  using CanUnloadNow = HRESULT STDAPICALLTYPE();
  auto* get = Export<GetClassObject>("DllGetClassObject");
  auto* can_unload = Export<CanUnloadNow>("DllCanUnloadNow");
  ASSERT_TRUE(get && can_unload);
  IClassFactory* factory = nullptr;
  // An interface ID serves here as a class ID that the module does not implement. The refusal must
  // leave the pointer null and add nothing that keeps the module loaded.
  EXPECT_EQ(get(IID_IDispatch, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(can_unload(), S_OK);

  CLSID pop;
  std::wstring text = Braced(kQVPOPClass.guid);
  ASSERT_EQ(CLSIDFromString(&text[0], &pop), S_OK);
  ASSERT_EQ(get(pop, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  EXPECT_EQ(can_unload(), S_FALSE);  // the factory is alive
  IDispatch* control = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&control)),
            S_OK);
  // Any non-null outer object will do, since the request must be refused. The factory is simply an
  // IUnknown at hand.
  IUnknown* outer = reinterpret_cast<IUnknown*>(factory);
  IUnknown* aggregated = nullptr;
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&aggregated)),
            CLASS_E_NOAGGREGATION);
  // The lock is taken before the factory goes, and the control is used after it, so the control
  // has to work without its factory.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory->Release();
  ASSERT_NE(control, nullptr);
  std::wstring name = L"HostName";
  LPOLESTR names[1] = {&name[0]};
  DISPID id = 0;
  EXPECT_EQ(control->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 2);  // a POP3 control
  // Factory and control are now both released, so the S_FALSE that follows can come only from the
  // lock.
  control->Release();
  EXPECT_EQ(can_unload(), S_FALSE);  // locked
  // LockServer(FALSE) through a new factory: the lock is the module's, not the factory's.
  ASSERT_EQ(get(pop, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  factory->LockServer(FALSE);
  factory->Release();
  EXPECT_EQ(can_unload(), S_OK);

  for (const PageRow& row : kPages) {
    CLSID page;
    std::wstring t = Braced(row.page->guid);
    ASSERT_EQ(CLSIDFromString(&t[0], &page), S_OK);
    EXPECT_EQ(get(page, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    if (factory != nullptr) factory->Release();
  }
}

TEST_F(Exports, UnregisteringTwiceFailsAtTheTypeLibrary) {
  using Entry = HRESULT STDAPICALLTYPE();
  auto* reg = Export<Entry>("DllRegisterServer");
  auto* unreg = Export<Entry>("DllUnregisterServer");
  ASSERT_TRUE(reg && unreg);
  // The first call must find the module registered. This fixture does not register it and so
  // depends on the state the Registration tests leave.
  EXPECT_EQ(unreg(), S_OK);
  // Removing a type library that is already gone is reported as an error, not passed over as
  // success.
  EXPECT_EQ(unreg(), SELFREG_E_TYPELIB);
  // Puts the registration back for whatever runs next.
  EXPECT_EQ(reg(), S_OK);
}

}  // namespace
}  // namespace qvmail
