// The Linux player: silent and quick for anything it cannot play, never blocking the caller.
#include "transport/sound_alsa.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "transport/sound.h"

namespace qvmail {
namespace {

// A 16-bit mono PCM WAV file of `seconds` of silence.
std::string SilentWav(int seconds) {
  const uint32_t rate = 8000;
  // Two bytes per sample: 4 seconds give 8000 * 2 * 4 = 64000 bytes.
  const uint32_t data = rate * 2 * static_cast<uint32_t>(seconds);
  std::string wav;
  // WAV numbers are little-endian; shifting the bytes out gives that order on any host.
  auto u32 = [&wav](uint32_t v) {
    for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&wav](uint16_t v) {
    wav += static_cast<char>(v & 0xFF);
    wav += static_cast<char>(v >> 8);
  };
  wav += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data header make 36, plus the samples.
  u32(36 + data);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  wav += "data";
  u32(data);
  wav.append(data, '\0');
  return wav;
}

// Gives each test its own temporary directory and removes it afterwards. rmdir works only on an
// empty directory, so whatever a test creates there must be listed in files_; Write does that
// itself, other files must be added by hand.
class PlatformSoundPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char name[] = "/tmp/qvmail_sound_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(PlatformSoundPlayerTest, UnplayableNamesAreSilentAndQuick) {
  const std::string fifo = dir_ + "/pipe.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  struct Case {
    const char* what;
    std::string name;
  };
  // The 20 bytes kept of short.wav end right after the size of the fmt chunk, before any of its
  // fields.
  const Case cases[] = {
      {"empty name", ""},
      {"missing file", dir_ + "/missing.wav"},
      {"not a WAV file", Write("garbage.wav", "this is not a sound\n")},
      {"truncated header", Write("short.wav", SilentWav(1).substr(0, 20))},
      {"a directory", dir_},
      {"a FIFO nobody writes to", fifo},  // opening it for reading would block
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PlatformSoundPlayer().PlaySound(c.name, kEventSoundFlags), 0) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PlatformSoundPlayerTest, WavFileNeverBlocksTheCaller) {
  // Four seconds of sound against a limit of three: a call that waited for even one playback to
  // finish would fail.
  const std::string wav = Write("silence.wav", SilentWav(4));
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // Accepted (1) where a sound device exists, 0 on a machine without one; both return at once.
  const int32_t first = PlatformSoundPlayer().PlaySound(wav, kEventSoundFlags);
  const int32_t second = PlatformSoundPlayer().PlaySound(wav, kEventSoundFlags);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(first, second);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PlatformSoundPlayerTest, NullDevicePlaysOneSoundAtATimeAndJoinsOnDestruction) {
  const std::string wav = Write("silence.wav", SilentWav(2));
  const auto start = std::chrono::steady_clock::now();
  {
    // The player lives in an inner block so that its destructor runs before the time is taken.
    // Three sounds of 2 seconds are accepted; played out one after another they would take 6
    // seconds and break the limit of 5.
    std::unique_ptr<SoundPlayer> player = NewAlsaSoundPlayer("null");
    const int32_t first = player->PlaySound(wav, kEventSoundFlags);
    if (first == 0) GTEST_SKIP() << "no ALSA null device here";
    EXPECT_EQ(player->PlaySound(wav, kEventSoundFlags), 1);  // replaces the first
    EXPECT_EQ(player->PlaySound(dir_ + "/missing.wav", kEventSoundFlags), 0);
    // A refused name must not keep the player from accepting the next sound.
    EXPECT_EQ(player->PlaySound(wav, kEventSoundFlags), 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qvmail
