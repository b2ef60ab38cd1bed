/*
 * Creates a control from its ProgID and wraps it, together with its static tables, in a
 * TableControl that the host uses through AutomationControl. CreateControlByProgId picks the
 * tables; MakeControl builds and resets the control before handing over its ownership. The name
 * comparison used for the ProgID also serves the member look-up in DispatchGetIdOfName, so a
 * change to it affects both.
 */
#include "shell/dispatch.h"

#include <cstring>

#include "pop/pop_ctrl.h"
#include "smtp/smtp_ctrl.h"

namespace qvmail {

const TypeLibraryDesc kQVMAILLib = {"QVMAILLib",
                                    "5DECA26A-5B95-4252-9DA0-8AE232A08019",
                                    1,
                                    0,
                                    0,
                                    kLibFlagControl,
                                    "Vornel QVMAIL Control",
                                    "QVMAIL.HLP",
                                    1,
                                    {&kQVSMTPClass, &kQVPOPClass}};

bool EqualsIgnoreAsciiCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // Folds A to Z by hand, so the result does not depend on the C locale; other bytes are
    // compared as they are.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const char* IdlTypeName(VarType type) {
  switch (type) {
    case VarType::kShort:
      return "short";
    case VarType::kLong:
      return "long";
    case VarType::kBool:
      return "VARIANT_BOOL";
    case VarType::kString:
      return "BSTR";
    case VarType::kObject:
      return "IDispatch*";
    case VarType::kEmpty:
      break;
  }
  return "void";
}

const EventEntry* AutomationControl::FindEvent(int32_t dispid) const {
  const EventEntry* table = events();
  for (size_t i = 0; i < event_count(); ++i) {
    if (table[i].dispid == dispid) return &table[i];
  }
  return nullptr;
}

namespace {

template <class C>
std::shared_ptr<AutomationControl> MakeControl(const ControlTables<C>& tables, SocketLayer& sockets,
                                               SoundPlayer* player) {
  auto control = std::make_unique<C>(sockets, player);
  // A new control starts from its defaults, as a host's "new" does before first use.
  control->OnResetState();
  // Comes after the reset, so the host receives an unmodified control whatever the reset does to
  // the flag.
  control->SetModifiedFlag(false);
  // TableControl keeps a reference to the tables, not a copy, so they must outlive it, as the
  // namespace-scope tables do.
  return std::make_shared<TableControl<C>>(std::move(control), tables);
}

}  // namespace

std::shared_ptr<AutomationControl> CreateControlByProgId(const std::string& prog_id,
                                                         SocketLayer& sockets,
                                                         SoundPlayer* player) {
  if (EqualsIgnoreAsciiCase(prog_id, kQVPOPClass.prog_id)) {
    return MakeControl(kQVPOPTables, sockets, player);
  }
  if (EqualsIgnoreAsciiCase(prog_id, kQVSMTPClass.prog_id)) {
    return MakeControl(kQVSMTPTables, sockets, player);
  }
  return nullptr;
}

}  // namespace qvmail
