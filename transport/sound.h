// The sound seam: event sounds are WAV files named by the controls' ...WAV properties, played
// asynchronously by a platform player.
#ifndef QVMAIL_TRANSPORT_SOUND_H_
#define QVMAIL_TRANSPORT_SOUND_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qvmail {

// SND_FILENAME | SND_NODEFAULT | SND_ASYNC.
constexpr uint32_t kEventSoundFlags = 0x20003;

// The player contract: `file_name` is a file name, never an alias or resource; the call
// returns at once and the sound plays in the background (the player keeps its own copy of the
// name); no default sound: an empty, missing, unreadable or non-WAV file plays nothing; a new
// sound cuts off one still playing. Returns non-zero when a sound was started.
class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  virtual int32_t PlaySound(const std::string& file_name, uint32_t flags) = 0;
};

// The platform's player (winmm on Windows, ALSA on Linux; silent where no device exists).
// Lives for the process.
SoundPlayer& PlatformSoundPlayer();

// Plays nothing, ever.
class SilentSoundPlayer : public SoundPlayer {
 public:
  int32_t PlaySound(const std::string&, uint32_t) override { return 0; }
};

// Records every call instead of playing (tests, and the script host's `sounds print`). Returns
// 1 for a non-empty name, as a player that accepted it would, and 0 for the empty one.
class RecordingSoundPlayer : public SoundPlayer {
 public:
  int32_t PlaySound(const std::string& file_name, uint32_t flags) override;
  std::vector<std::pair<std::string, uint32_t>> calls() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, uint32_t>> calls_;
};

// Plays the sound numbered `number` of a control whose numbering is `table` (entry i holds the
// property for number i + 1): numbers outside 1..count stand for the empty name. The property
// is read at the moment of the call. Returns the player's result.
int32_t PlayEventSound(SoundPlayer& player, const std::string* const* table, size_t count,
                       int32_t number);

}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_SOUND_H_
