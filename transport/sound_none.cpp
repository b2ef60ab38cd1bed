// The platform player of a build without sound (QVMAIL_SOUND OFF): every event sound is silent.
#include "transport/sound.h"

namespace qvmail {

SoundPlayer& PlatformSoundPlayer() {
  static SilentSoundPlayer player;
  return player;
}

}  // namespace qvmail
