// The sound player on Windows: the multimedia library's PlaySoundA does everything the player
// contract asks (asynchronous, own copy of the name, no default sound, a new sound replaces
// the one playing) when given the event flags.
#include <windows.h>
// After windows.h, which mmsystem.h needs.
#include <mmsystem.h>

// mmsystem.h maps PlaySound to PlaySoundA/PlaySoundW; the player's member has that name.
#undef PlaySound

#include "transport/sound.h"

namespace qvmail {
namespace {

class WinmmSoundPlayer : public SoundPlayer {
 public:
  int32_t PlaySound(const std::string& file_name, uint32_t flags) override {
    // PlaySoundA with an empty name would still cut off the sound playing; an event without a
    // sound leaves it alone.
    if (file_name.empty()) return 0;
    return PlaySoundA(file_name.c_str(), nullptr, flags);
  }
};

}  // namespace

SoundPlayer& PlatformSoundPlayer() {
  static WinmmSoundPlayer player;
  return player;
}

}  // namespace qvmail
