// Both controls, created as a host creates them but offline, for the targets that load stored
// properties into them.
#ifndef QVMAIL_FUZZ_CONTROL_FIXTURE_H_
#define QVMAIL_FUZZ_CONTROL_FIXTURE_H_

#include <memory>

#include "framework/prop_exchange.h"
#include "fuzz/offline_socket.h"
#include "shell/dispatch.h"
#include "transport/sound.h"

namespace qvmail {
namespace fuzz {

class SilentPlayer : public SoundPlayer {
 public:
  int32_t PlaySound(const std::string&, uint32_t) override { return 0; }
};

inline const char* const kProgIds[] = {"QVMAIL.QVPOPCtrl.1", "QVMAIL.QVSMTPCtrl.1"};

inline std::shared_ptr<AutomationControl> NewControl(const char* prog_id) {
  static SilentPlayer player;
  return CreateControlByProgId(prog_id, OfflineSocketLayer(), &player);
}

// What a control saves into a fresh bag.
inline PropertyBag Saved(AutomationControl& control) {
  PropertyBag bag;
  control.control().Save(bag);
  return bag;
}

inline bool SameEntries(const PropertyBag& a, const PropertyBag& b) {
  return a.entries() == b.entries();
}

}  // namespace fuzz
}  // namespace qvmail

#endif  // QVMAIL_FUZZ_CONTROL_FIXTURE_H_
