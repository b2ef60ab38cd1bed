/*
 * Checks CaptureFile against real files in a temporary directory: what opening does to the
 * contents, that bytes arrive unchanged, that a second opener is refused, and how failures are
 * raised. Results are read back from disk by path, not through the object under test.
 */
#include "framework/capture_file.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cerrno>
#include <string>

#include "tests/framework/temp_dir.h"

namespace qvmail {
namespace {

class CaptureFileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a usable directory.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TempDir dir_;
};

TEST_F(CaptureFileTest, OpenCreatesAnewAndEmptiesAnExistingFile) {
  const std::string path = dir_.File("capture.txt");
  WriteFileBytes(path, "an earlier retrieval");
  CaptureFile file;
  file.Open(path);
  EXPECT_TRUE(file.is_open());
  // Read while the file is still open, which shows that Open itself empties it and not Close.
  EXPECT_EQ(ReadFileBytes(path), "");
  file.Close();
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(ReadFileBytes(path), "");
}

TEST_F(CaptureFileTest, WritesEveryByteUnchanged) {
  std::string all;
  for (int round = 0; round < 4096; ++round) {  // 1 MiB, more than one write call may take
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  }
  const std::string path = dir_.File("capture.bin");
  CaptureFile file;
  file.Open(path);
  // The explicit length of 6 counts the zero byte; a length taken with strlen would stop at 5.
  file.Write("+OK\r\n\0", 6);
  file.Write(all.data(), all.size());
  // A null pointer with size 0 must be accepted and add nothing.
  file.Write(nullptr, 0);
  file.Close();
  EXPECT_EQ(ReadFileBytes(path), std::string("+OK\r\n\0", 6) + all);
}

TEST_F(CaptureFileTest, IsNotSharedWithASecondOpener) {
  const std::string path = dir_.File("capture.txt");
  CaptureFile first;
  first.Open(path);
  // Gives the file contents before the second Open, so that a truncation by the refused opener
  // would show.
  first.Write("a", 1);
  CaptureFile second;
  EXPECT_THROW(second.Open(path), FileException);
  EXPECT_FALSE(second.is_open());
  first.Write("b", 1);
  first.Close();
  EXPECT_EQ(ReadFileBytes(path), "ab") << "the refused opener must not empty the file";
  second.Open(path);  // free again once closed
  EXPECT_TRUE(second.is_open());
}

TEST_F(CaptureFileTest, DestructionClosesAndReleasesTheFile) {
  // No Close in the inner scope: the second Open succeeds only if the destructor released the
  // file.
  const std::string path = dir_.File("capture.txt");
  {
    CaptureFile file;
    file.Open(path);
    file.Write("x", 1);
  }
  CaptureFile again;
  EXPECT_NO_THROW(again.Open(path));
}

TEST_F(CaptureFileTest, FailuresRaiseFileException) {
  CaptureFile file;
  // Caught by hand rather than with EXPECT_THROW, because the error code and the text are examined
  // too.
  try {
    file.Open(dir_.File("missing/capture.txt"));
    FAIL() << "opening in a missing directory must throw";
  } catch (const FileException& e) {
#ifdef _WIN32
    EXPECT_EQ(e.os_error(), ERROR_PATH_NOT_FOUND);  // Windows tells a missing folder from a file
#else
    EXPECT_EQ(e.os_error(), ENOENT);
#endif
    EXPECT_NE(std::string(e.what()).find("missing/capture.txt"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(file.is_open());
  EXPECT_THROW(file.Write("x", 1), FileException) << "a closed file takes no bytes";
  EXPECT_NO_THROW(file.Close());
  EXPECT_THROW(file.Open(dir_.path()), FileException) << "a directory is no capture file";
}

}  // namespace
}  // namespace qvmail
