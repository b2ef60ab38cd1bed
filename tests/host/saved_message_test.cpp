// The file `retr --save` writes: whole and in place once closed, whatever the pieces; a failure
// of the syncs made while the message arrives fails the save even when the last sync succeeds.
#include "host/saved_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "tests/host/host_test_util.h"

namespace qvmail {
namespace host {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::atomic<int> g_syncs{0};

// Fails the first sync (a write-back error, reported once as the kernel does), then succeeds.
int FailFirstSync(int fd) {
  if (g_syncs++ == 0) {
    errno = EIO;
    return -1;
  }
  return ::fdatasync(fd);
}

// A text of `size` bytes, in pieces of varying sizes: single bytes, lines, blocks larger than
// the writer's own.
std::string WriteInPieces(SavedMessage& saved, size_t size) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i) {
    const size_t piece = i % 3 == 0 ? 1 : i % 3 == 1 ? 77 : SavedMessage::kBlock + 13;
    std::string bytes(std::min(piece, size - text.size()), static_cast<char>('a' + i % 26));
    EXPECT_TRUE(saved.Write(bytes.data(), bytes.size()));
    text += bytes;
  }
  return text;
}

TEST(SavedMessage, ALargeMessageIsWholeAndInPlaceAndReplacesTheOldFile) {
  TempDir tmp;
  const std::string path = tmp.path() + "/m.eml";
  ASSERT_TRUE(WriteFile(path, "the old file"));
  SavedMessage saved;
  std::string error;
  ASSERT_TRUE(saved.Open(path, &error)) << error;
  const std::string text = WriteInPieces(saved, 3 * SavedMessage::kSyncStep + 12345);
  EXPECT_EQ(ReadFile(path), "the old file");  // untouched until the message is whole
  ASSERT_TRUE(saved.Close(&error)) << error;
  EXPECT_TRUE(ReadFile(path) == text);
  EXPECT_NE(access((path + ".part").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SavedMessage, AFailedSyncWhileArrivingFailsTheSaveAndKeepsTheOldFile) {
  TempDir tmp;
  const std::string path = tmp.path() + "/m.eml";
  ASSERT_TRUE(WriteFile(path, "the old file"));
  g_syncs = 0;
  SavedMessage saved(FailFirstSync);
  std::string error;
  ASSERT_TRUE(saved.Open(path, &error)) << error;
  WriteInPieces(saved, 2 * SavedMessage::kSyncStep + 1);
  // The sync asked for while writing has run (and failed); the final one then succeeds.
  for (int i = 0; i < 10000 && g_syncs.load() == 0; ++i) usleep(1000);
  ASSERT_GE(g_syncs.load(), 1);
  EXPECT_FALSE(saved.Close(&error));
  EXPECT_NE(error.find("cannot write " + path), std::string::npos) << error;
  EXPECT_EQ(ReadFile(path), "the old file");
  EXPECT_NE(access((path + ".part").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace host
}  // namespace qvmail
