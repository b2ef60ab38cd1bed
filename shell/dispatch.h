// The dispatch machinery shared by every host of the controls: the constexpr tables that bind
// automation names and DISPIDs to a control's functions, the event tables, the type-library
// facts of both controls, the one name look-up and Invoke that every host calls, and the
// type-erased automation object through which a host owns a control it created by ProgID.
//
// The tables are the single source of truth: the Linux script host and the Windows COM facade
// both dispatch through DispatchInvoke, and the Windows type library is generated from (or
// checked against) the same tables, member by member.
#ifndef QVMAIL_SHELL_DISPATCH_H_
#define QVMAIL_SHELL_DISPATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/control_base.h"
#include "framework/object.h"
#include "framework/value.h"
#include "transport/socket.h"
#include "transport/sound.h"

namespace qvmail {

class CQVPOPCtrl;
class CQVSMTPCtrl;
struct AboutInfo;  // shell/about.h

// The standard DISPID of an About box; the only explicit DISPID in either table.
constexpr int32_t kDispIdAboutBox = -552;

enum class MemberKind : uint8_t {
  kProperty,        // get and set functions
  kMemberProperty,  // held in a member, with an after-change function (ListBoxName)
  kMethod,
};

struct ParamDesc {
  const char* name;
  VarType type;
};

// One member of a control's dispatch interface. `get` reads a property or performs a method;
// `put` (properties only, else null) receives a value already coerced to `type`. Help strings
// are exactly the type library's text; null means none, as does a help context of 0.
template <class C>
struct DispatchEntry {
  const char* name;
  int32_t dispid;
  MemberKind kind;
  VarType type;  // property value type or method result type; kEmpty for none
  bool hidden;
  int32_t help_context;
  const char* help_string;
  Value (*get)(C&);
  HResult (*put)(C&, const Value&);  // a setter's refusal (kCtlEInvalidPropertyValue) or kSOk
  // A string property whose text the control keeps in UTF-8 (Value::Utf8String): hosts that
  // keep strings in an 8-bit code page convert it from and to UTF-8 instead.
  bool utf8 = false;
};

// One event of a control's event interface; `params[0]` is meaningful when param_count is 1.
struct EventEntry {
  const char* name;
  int32_t dispid;
  int32_t help_context;
  const char* help_string;
  ParamDesc params[1];
  int param_count;
};

// Type-library flags, in the automation TYPEFLAGS / LIBFLAGS numbering.
enum TypeFlags : uint32_t {
  kTypeFlagCanCreate = 0x2,
  kTypeFlagHidden = 0x10,
  kTypeFlagControl = 0x20,
  kTypeFlagDispatchable = 0x1000,
};
constexpr uint32_t kLibFlagControl = 0x2;

struct InterfaceDesc {
  const char* name;  // "_DQVPOP", "_DQVPOPEvents", ...
  const char* guid;  // registry form without braces, stable across builds
  uint32_t type_flags;
  const char* help_string;
  int32_t help_context;
};

struct ClassDesc {
  const char* name;  // "QVPOP", "QVSMTP"
  const char* guid;  // the class identifier the control registers under
  uint32_t type_flags;
  const char* help_string;
  int32_t help_context;
  const char* prog_id;
  const InterfaceDesc* dispatch;  // default interface
  const InterfaceDesc* events;    // default source interface
};

struct TypeLibraryDesc {
  const char* name;  // "QVMAILLib"
  const char* guid;
  uint16_t major_version, minor_version;
  uint32_t lcid;
  uint32_t lib_flags;
  const char* help_string;
  const char* help_file;
  int32_t help_context;
  // In library order; each class is preceded by its dispatch and then its event interface.
  const ClassDesc* classes[2];
};

// A property-page class of the module. Pages register by class identifier only: their ProgIDs
// are held but never written to the registry.
struct PageClassDesc {
  const char* name;  // "CQVPOPPropPage", "AddtlPPropPage", ...
  const char* guid;  // registry form without braces, stable across builds
  const char* prog_id;
  int type_name_string;  // string-table number of the page's type name
};

// Everything a host needs to expose one control class.
template <class C>
struct ControlTables {
  const DispatchEntry<C>* dispatch;
  size_t dispatch_count;
  const EventEntry* events;
  size_t event_count;
  const ClassDesc* class_desc;
  const AboutInfo* about;
};

extern const ClassDesc kQVPOPClass;                     // shell/pop_tables.cpp
extern const ClassDesc kQVSMTPClass;                    // shell/smtp_tables.cpp
extern const ControlTables<CQVPOPCtrl> kQVPOPTables;    // shell/pop_tables.cpp
extern const ControlTables<CQVSMTPCtrl> kQVSMTPTables;  // shell/smtp_tables.cpp
extern const TypeLibraryDesc kQVMAILLib;                // shell/dispatch.cpp
// Each control's two pages in the order its property frame shows them: General, Sound Events.
extern const PageClassDesc kQVPOPPages[2];   // shell/pop_tables.cpp
extern const PageClassDesc kQVSMTPPages[2];  // shell/smtp_tables.cpp

// True when every entry with a non-negative DISPID carries its 1-based position (the DISPID
// rule) up to the first that does not, and every later one a higher number than the one before;
// negative DISPIDs are the explicit standard ones.
template <class Entry>
constexpr bool DispIdsFollowPositions(const Entry* table, size_t n) {
  // The members beyond the classic ones keep the numbers their features were given: after the
  // first entry off its position, each number only has to be above the one before.
  bool beyond = false;
  int32_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    if (table[i].dispid < 0) continue;
    if (!beyond && table[i].dispid != static_cast<int32_t>(i + 1)) beyond = true;
    if (beyond && table[i].dispid <= last) return false;
    last = table[i].dispid;
  }
  return true;
}

// The rule of a dispatch table that grew: every entry up to DISPID `last_by_position` carries
// its position (DispIdsFollowPositions); every later one a DISPID above the one before it
// (members added by later work keep the numbers given to them, gaps allowed).
template <class Entry>
constexpr bool DispIdsAscendAfterTheClassicMembers(const Entry* table, size_t n,
                                                   int32_t last_by_position) {
  int32_t previous = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t dispid = table[i].dispid;
    if (dispid < 0) continue;
    if (dispid <= last_by_position) {
      if (dispid != static_cast<int32_t>(i + 1)) return false;
    } else if (dispid <= previous) {
      return false;
    }
    previous = dispid;
  }
  return true;
}

bool EqualsIgnoreAsciiCase(const std::string& a, const char* b);

// The type as the type library declares it: "short", "long", "VARIANT_BOOL", "BSTR",
// "IDispatch*", and "void" for none.
const char* IdlTypeName(VarType type);

template <class C>
const DispatchEntry<C>* FindDispatchEntry(const DispatchEntry<C>* table, size_t n, int32_t dispid) {
  for (size_t i = 0; i < n; ++i) {
    if (table[i].dispid == dispid) return &table[i];
  }
  return nullptr;
}

// Finds a member by name, ignoring ASCII letter case. kDispEUnknownName when there is none.
template <class C>
HResult DispatchGetIdOfName(const DispatchEntry<C>* table, size_t n, const std::string& name,
                            int32_t* dispid) {
  if (dispid == nullptr) return kEPointer;
  for (size_t i = 0; i < n; ++i) {
    if (EqualsIgnoreAsciiCase(name, table[i].name)) {
      *dispid = table[i].dispid;
      return kSOk;
    }
  }
  return kDispEUnknownName;
}

// Invokes member `dispid` of `control`, with the automation rules:
//  - an unknown DISPID: kDispEMemberNotFound;
//  - a put or putref of a property: exactly one argument (else kDispEBadParamCount), coerced
//    to the property's type by ChangeType, whose failure (kDispETypeMismatch, kDispEOverflow)
//    is returned without calling the setter. A putref is accepted only by object properties
//    (else kDispEMemberNotFound); an object property takes a plain put of an object as well;
//    a setter may refuse the value (kCtlEInvalidPropertyValue), which is returned;
//  - a get of a property (kInvokePropertyGet among the flags): no argument, else
//    kDispEBadParamCount;
//  - a call of a method (kInvokeMethod among the flags): no argument, else kDispEBadParamCount;
//  - any other combination (a put on a method, a get-only call of a method, a method-only call
//    of a property): kDispEMemberNotFound.
// `result` may be null; on success it receives the value read or returned (Empty for a put or
// a method without result). On failure the control is not touched.
template <class C>
HResult DispatchInvoke(C& control, const DispatchEntry<C>* table, size_t n, int32_t dispid,
                       uint16_t flags, const std::vector<Value>& args, Value* result) {
  const DispatchEntry<C>* entry = FindDispatchEntry(table, n, dispid);
  if (entry == nullptr) return kDispEMemberNotFound;
  const bool put = (flags & (kInvokePropertyPut | kInvokePropertyPutRef)) != 0;
  if (entry->kind == MemberKind::kMethod) {
    if (put || (flags & kInvokeMethod) == 0) return kDispEMemberNotFound;
    if (!args.empty()) return kDispEBadParamCount;
    Value value = entry->get(control);
    if (result != nullptr) *result = std::move(value);
    return kSOk;
  }
  if (put) {
    if ((flags & kInvokePropertyPutRef) != 0 && entry->type != VarType::kObject) {
      return kDispEMemberNotFound;
    }
    if (args.size() != 1) return kDispEBadParamCount;
    Value coerced;
    HResult hr = ChangeType(args[0], entry->type, &coerced);
    if (Failed(hr)) return hr;
    hr = entry->put(control, coerced);
    if (Failed(hr)) return hr;
    if (result != nullptr) *result = Value();
    return kSOk;
  }
  if ((flags & kInvokePropertyGet) == 0) return kDispEMemberNotFound;
  if (!args.empty()) return kDispEBadParamCount;
  Value value = entry->get(control);
  if (result != nullptr) *result = std::move(value);
  return kSOk;
}

// A control as an automation object: owns the control and dispatches through its tables.
class AutomationControl : public Object {
 public:
  virtual ControlBase& control() = 0;
  virtual const EventEntry* events() const = 0;
  virtual size_t event_count() const = 0;
  virtual const ClassDesc& class_desc() const = 0;
  const char* prog_id() const { return class_desc().prog_id; }
  // The event named by `dispid`, or null.
  const EventEntry* FindEvent(int32_t dispid) const;
};

template <class C>
class TableControl final : public AutomationControl {
 public:
  TableControl(std::unique_ptr<C> control, const ControlTables<C>& tables)
      : control_(std::move(control)), tables_(tables) {}

  C& typed_control() { return *control_; }
  const ControlTables<C>& tables() const { return tables_; }

  ControlBase& control() override { return *control_; }
  const EventEntry* events() const override { return tables_.events; }
  size_t event_count() const override { return tables_.event_count; }
  const ClassDesc& class_desc() const override { return *tables_.class_desc; }

  HResult GetIdOfName(const std::string& name, int32_t* dispid) override {
    return DispatchGetIdOfName(tables_.dispatch, tables_.dispatch_count, name, dispid);
  }
  HResult Invoke(int32_t dispid, uint16_t flags, const std::vector<Value>& args,
                 Value* result) override {
    return DispatchInvoke(*control_, tables_.dispatch, tables_.dispatch_count, dispid, flags, args,
                          result);
  }

 private:
  std::unique_ptr<C> control_;
  const ControlTables<C>& tables_;
};

// Creates the control registered under `prog_id` ("QVMAIL.QVPOPCtrl.1", "QVMAIL.QVSMTPCtrl.1";
// letter case ignored), reset to its defaults and not marked modified, or null for an unknown
// ProgID. `sockets` and `player` must outlive the control; null `player` means the platform's.
std::shared_ptr<AutomationControl> CreateControlByProgId(
    const std::string& prog_id, SocketLayer& sockets = PlatformSocketLayer(),
    SoundPlayer* player = nullptr);

}  // namespace qvmail

#endif  // QVMAIL_SHELL_DISPATCH_H_
