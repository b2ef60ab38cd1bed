// The Linux event-sound player: WAV files decoded with libsndfile and played through ALSA on
// one background worker, one sound at a time.
#include "transport/sound_alsa.h"

#include <alsa/asoundlib.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvmail {
namespace {

constexpr sf_count_t kFramesPerWrite = 1024;  // how often playback looks for a newer sound
constexpr unsigned kLatencyUs = 100000;       // bounds how long a cut-off sound lingers
constexpr int64_t kNoDeviceRecheckMs = 5000;  // a missing device is probed again after this

// ALSA reports failures (such as a machine without a sound card) on stderr by default; the
// player is silent by contract. This handler is process-wide.
void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

bool IsWavFile(const std::string& name) {
  struct stat st {};
  // Only regular files: opening a FIFO or a device could block the caller.
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  SF_INFO info{};
  SNDFILE* file = sf_open(name.c_str(), SFM_READ, &info);
  if (file == nullptr) return false;
  sf_close(file);
  const int type = info.format & SF_FORMAT_TYPEMASK;
  return (type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX || type == SF_FORMAT_RF64) &&
         info.channels > 0 && info.samplerate > 0;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class AlsaSoundPlayer : public SoundPlayer {
 public:
  explicit AlsaSoundPlayer(std::string device) : device_(std::move(device)) {
    snd_lib_error_set_handler(SilentAlsaErrors);
  }

  ~AlsaSoundPlayer() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      ++generation_;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  int32_t PlaySound(const std::string& file_name, uint32_t) override {
    if (file_name.empty() || !IsWavFile(file_name)) return 0;
    if (!DeviceAvailable()) return 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return 0;
      pending_ = file_name;
      has_pending_ = true;
      ++generation_;  // cuts off the sound now playing
      if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    }
    wake_.notify_all();
    return 1;
  }

 private:
  // Probes the device without blocking; a failed probe is remembered for a while so that a
  // machine without sound pays for it only now and then.
  bool DeviceAvailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (playing_) return true;
    const int64_t now = SteadyMs();
    if (device_checked_ && (device_ok_ || now - device_checked_at_ < kNoDeviceRecheckMs)) {
      return device_ok_;
    }
    snd_pcm_t* pcm = nullptr;
    device_ok_ =
        snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0;
    if (pcm != nullptr) snd_pcm_close(pcm);
    device_checked_ = true;
    device_checked_at_ = now;
    return device_ok_;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || has_pending_; });
      if (stopping_) return;
      const std::string name = pending_;
      const uint64_t generation = generation_;
      has_pending_ = false;
      playing_ = true;
      lock.unlock();
      Play(name, generation);
      lock.lock();
      playing_ = false;
    }
  }

  bool Superseded(uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_ != generation;
  }

  void Play(const std::string& name, uint64_t generation) {
    SF_INFO info{};
    SNDFILE* file = sf_open(name.c_str(), SFM_READ, &info);
    if (file == nullptr) return;
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, 0) == 0) {
      if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED,
                             static_cast<unsigned>(info.channels),
                             static_cast<unsigned>(info.samplerate), 1, kLatencyUs) == 0) {
        Stream(file, pcm, info.channels, generation);
      }
      snd_pcm_close(pcm);
    }
    sf_close(file);
  }

  void Stream(SNDFILE* file, snd_pcm_t* pcm, int channels, uint64_t generation) {
    std::vector<short> samples(static_cast<size_t>(kFramesPerWrite * channels));
    for (;;) {
      if (Superseded(generation)) {
        snd_pcm_drop(pcm);
        return;
      }
      const sf_count_t frames = sf_readf_short(file, samples.data(), kFramesPerWrite);
      if (frames <= 0) break;
      const short* at = samples.data();
      snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(frames);
      while (left > 0) {
        snd_pcm_sframes_t written = snd_pcm_writei(pcm, at, left);
        if (written < 0) written = snd_pcm_recover(pcm, static_cast<int>(written), 1);
        if (written < 0) return;
        left -= static_cast<snd_pcm_uframes_t>(written);
        at += written * channels;
      }
    }
    snd_pcm_drain(pcm);
  }

  const std::string device_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
  std::string pending_;
  bool has_pending_ = false;
  bool playing_ = false;
  bool stopping_ = false;
  uint64_t generation_ = 0;
  bool device_checked_ = false;
  bool device_ok_ = false;
  int64_t device_checked_at_ = 0;
};

}  // namespace

std::unique_ptr<SoundPlayer> NewAlsaSoundPlayer(const std::string& device) {
  return std::make_unique<AlsaSoundPlayer>(device);
}

SoundPlayer& PlatformSoundPlayer() {
  // Destroyed at exit: the destructor stops the worker and joins it.
  static AlsaSoundPlayer player("default");
  return player;
}

}  // namespace qvmail
