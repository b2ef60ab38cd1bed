/*
 * Keeps a mutex-guarded log of sound requests, and turns an event number into a file name for the
 * player passed in.
 */
#include "transport/sound.h"

namespace qvmail {

int32_t RecordingSoundPlayer::PlaySound(const std::string& file_name, uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.emplace_back(file_name, flags);
  return file_name.empty() ? 0 : 1;
}

std::vector<std::pair<std::string, uint32_t>> RecordingSoundPlayer::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void RecordingSoundPlayer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

int32_t PlayEventSound(SoundPlayer& player, const std::string* const* table, size_t count,
                       int32_t number) {
  std::string file_name;
  // With count 3, number 3 reads table[2]; 0, 4 or a null entry still reaches the player, with an
  // empty name.
  if (number >= 1 && static_cast<size_t>(number) <= count && table != nullptr &&
      table[number - 1] != nullptr) {
    file_name = *table[number - 1];
  }
  return player.PlaySound(file_name, kEventSoundFlags);
}

}  // namespace qvmail
