// The Linux player behind PlatformSoundPlayer(), on a chosen ALSA device ("null" in tests).
#ifndef QVMAIL_TRANSPORT_SOUND_ALSA_H_
#define QVMAIL_TRANSPORT_SOUND_ALSA_H_

#include <memory>
#include <string>

#include "transport/sound.h"

namespace qvmail {

// A player with the SoundPlayer contract on the ALSA PCM `device`. Its destructor cuts off a
// sound still playing and joins its worker.
std::unique_ptr<SoundPlayer> NewAlsaSoundPlayer(const std::string& device);

}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_SOUND_ALSA_H_
