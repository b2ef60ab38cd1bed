// The module QVMAIL.OCX: its instance, the count of live objects and server locks that
// DllCanUnloadNow answers from, the help-file path set at load, and the six classes it serves.
#ifndef QVMAIL_SHELL_WIN_MODULE_H_
#define QVMAIL_SHELL_WIN_MODULE_H_

#include <ole2.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "shell/about.h"
#include "shell/dispatch.h"

namespace qvmail {
namespace win {

// The module's own instance handle (set when the module is loaded).
HINSTANCE ModuleInstance();

// Every COM object of the module counts itself from construction to destruction.
void ObjectCreated();
void ObjectDestroyed();
// IClassFactory::LockServer.
void LockModule(bool lock);
// True when no object is alive and no lock is held.
bool ModuleIdle();

// The help directory: the default value of the key "Software\Vornel\Tavrel\HelpDirectory" under
// HKEY_CLASSES_ROOT when it can be read into 261 bytes, else the directory of the module's file.
std::string GetHelpDirectory();
// The directory part of a module path: the text before its last backslash, or for a path
// without one the text up to and including its last colon (empty if it has neither).
std::string DirectoryOfPath(const std::string& path);
// The help file's full path, computed once when the module was loaded: the help directory
// followed by "\qvmail.hlp".
const std::string& HelpFilePath();

// The full path of the module's file.
std::wstring ModulePath();

// The shape of one dispatch member, as the COM facade needs it before it calls the tables.
struct MemberShape {
  MemberKind kind;
  VarType type;
  bool utf8;  // a string kept in UTF-8 (DispatchEntry::utf8)
};

// One control class served by the module.
struct ControlClass {
  const ClassDesc* desc;
  const PageClassDesc* pages;  // the control's two pages, in frame order
  int type_name_string;        // string-table number of the type name
  int toolbox_bitmap;          // bitmap resource: toolbox and design-time picture
  // The member with `dispid`, false when there is none.
  bool (*find_member)(int32_t dispid, MemberShape* shape);
};

extern const ControlClass kQVPOPControlClass;
extern const ControlClass kQVSMTPControlClass;
extern const ControlClass* const kControlClasses[2];
extern const PageClassDesc* const kPageClasses[4];

// Creates a control object (reset to its defaults) and returns the requested interface.
HRESULT CreateControlObject(const ControlClass& cls, REFIID iid, void** out);
// Creates a property page object of `page` and returns the requested interface.
HRESULT CreatePropertyPageObject(const PageClassDesc& page, REFIID iid, void** out);

// The miscellaneous status both controls register and report.
constexpr DWORD kControlMiscStatus = 0x24191;

}  // namespace win
}  // namespace qvmail

#endif  // QVMAIL_SHELL_WIN_MODULE_H_
