// The mail stores: mboxrd quoting at every cut, the files a Maildir and an mbox get, and what
// a session that never finished (the process killed) leaves for the next Open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/mail_store.h"
#include "tests/framework/temp_dir.h"

namespace qvmail {
namespace store {
namespace {

namespace fs = std::filesystem;

TEST(MboxQuoter, FromLinesGainOneMoreQuoteWhereverThePiecesAreCut) {
  const std::string in = "From a\r\n>From b\r\nxFrom c\r\n>>From d\nFro\n>\nFrom:\n\nFrom";
  const std::string out = ">From a\r\n>>From b\r\nxFrom c\r\n>>>From d\nFro\n>\nFrom:\n\nFrom";
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    StringSink sink;
    MboxQuoter quoter(&sink);
    ASSERT_TRUE(quoter.Write(in.data(), cut));
    ASSERT_TRUE(quoter.Write(in.data() + cut, in.size() - cut));
    ASSERT_TRUE(quoter.Finish());
    EXPECT_EQ(sink.text, out) << "cut at " << cut;
    EXPECT_EQ(quoter.last_byte(), 'm');
  }
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().string());
  return names;
}

unsigned Mode(const std::string& path) { return FileMode(path) & 0777; }

bool Store(MailStore& store, const std::string& uid, const std::string& bytes) {
  std::string error;
  return store.Begin(uid, &error) && store.Write(bytes.data(), bytes.size()) &&
         store.Commit(&error);
}

TEST(Maildir, AMessageGoesIntoNewWithItsBytesAndModeAndTheStateRemembersIt) {
  TempDir temp;
  const std::string dir = temp.path() + "/Mail";
  std::string error;
  {
    auto store = MailStore::OpenMaildir(dir, "alice@h:110", &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(Store(*store, "uid-1", "Subject: a\r\n\r\nbody\r\n"));
    // One begun and dropped leaves nothing behind.
    ASSERT_TRUE(store->Begin("uid-2", &error));
    ASSERT_TRUE(store->Write("half", 4));
    store->Abort();
    ASSERT_TRUE(store->Finish(&error)) << error;
  }
  const auto fresh = Files(dir + "/new");
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(ReadFileBytes(fresh[0]), "Subject: a\r\n\r\nbody\r\n");
  EXPECT_EQ(Mode(fresh[0]), 0600u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_TRUE(Files(dir + "/tmp").empty());
  EXPECT_EQ(Mode(dir + "/.qvmail-uidl"), 0600u);

  auto again = MailStore::OpenMaildir(dir, "alice@h:110", &error);
  ASSERT_TRUE(again) << error;
  EXPECT_TRUE(again->Contains("uid-1"));
  EXPECT_FALSE(again->Contains("uid-2"));
  // Another account of the same Maildir has a state of its own, and keeps the first one's.
  auto other = MailStore::OpenMaildir(dir, "bob@h:110", &error);
  ASSERT_TRUE(other) << error;
  EXPECT_FALSE(other->Contains("uid-1"));
  ASSERT_TRUE(Store(*other, "uid-9", "x\r\n"));
  ASSERT_TRUE(other->Finish(&error));
  EXPECT_TRUE(MailStore::OpenMaildir(dir, "alice@h:110", &error)->Contains("uid-1"));
}

// A session killed after committing a message and in the middle of the next: the committed one
// is recorded by the next Open (its name carries the id), the unfinished one is gone.
TEST(Maildir, AKilledSessionLeavesItsCommittedMessagesRecordedAndNothingHalfStored) {
  TempDir temp;
  const std::string dir = temp.path() + "/Mail";
  std::string error;
  {
    auto store = MailStore::OpenMaildir(dir, "a", &error);
    ASSERT_TRUE(store);
    ASSERT_TRUE(Store(*store, "id with spaces?", "one\r\n"));
    ASSERT_TRUE(store->Begin("two", &error));
    ASSERT_TRUE(store->Write("tw", 2));
    // Killed here: no Abort, no Finish. A copy of the half file stands in for what a killed
    // process leaves in tmp/ (the destructor would remove the original).
    for (const auto& f : Files(dir + "/tmp")) {
      fs::copy_file(f, dir + "/tmp/9" + fs::path(f).filename().string());
    }
  }
  auto store = MailStore::OpenMaildir(dir, "a", &error);
  ASSERT_TRUE(store) << error;
  EXPECT_TRUE(store->Contains("id with spaces?"));
  EXPECT_FALSE(store->Contains("two"));
  EXPECT_TRUE(Files(dir + "/tmp").empty());
  EXPECT_EQ(Files(dir + "/new").size(), 1u);
}

TEST(Mbox, EntriesGetAFromLineQuotingAndAnEmptyLine) {
  TempDir temp;
  const std::string path = temp.path() + "/mbox";
  std::string error;
  auto store = MailStore::OpenMbox(path, "a", &error);
  ASSERT_TRUE(store) << error;
  ASSERT_TRUE(Store(*store, "1", "Subject: a\r\n\r\nFrom me\r\n"));
  ASSERT_TRUE(Store(*store, "2", "Subject: b\r\n\r\nno line end"));
  ASSERT_TRUE(store->Finish(&error));
  const std::string text = ReadFileBytes(path);
  const std::string first = "Subject: a\r\n\r\n>From me\r\n\n";
  const std::string second = "Subject: b\r\n\r\nno line end\n\n";
  ASSERT_EQ(text.compare(0, 19, "From MAILER-DAEMON "), 0) << text;
  const size_t line_end = text.find('\n');
  EXPECT_EQ(text.substr(line_end + 1, first.size()), first);
  EXPECT_EQ(text.substr(text.size() - second.size()), second);
  EXPECT_EQ(Mode(path), 0600u);
  // The file is the process's own while open.
  EXPECT_FALSE(MailStore::OpenMbox(path, "a", &error));
}

// A killed session's entries are cut off by the next Open: the server still has those
// messages (nothing is deleted before QUIT), so they are fetched again, once.
TEST(Mbox, AKilledSessionIsCutBackToWhereItBegan) {
  TempDir temp;
  const std::string path = temp.path() + "/mbox";
  std::string error;
  {
    auto store = MailStore::OpenMbox(path, "a", &error);
    ASSERT_TRUE(store);
    ASSERT_TRUE(Store(*store, "1", "kept\r\n"));
    ASSERT_TRUE(store->Finish(&error));
    ASSERT_TRUE(Store(*store, "2", "cut\r\n"));  // a new session, never finished
  }
  const std::string before = ReadFileBytes(path);
  auto store = MailStore::OpenMbox(path, "a", &error);
  ASSERT_TRUE(store) << error;
  EXPECT_TRUE(store->Contains("1"));
  EXPECT_FALSE(store->Contains("2"));
  const std::string after = ReadFileBytes(path);
  EXPECT_NE(after.find("kept"), std::string::npos);
  EXPECT_EQ(after.find("cut"), std::string::npos);
  EXPECT_LT(after.size(), before.size());
}

TEST(MailStore, AStateFileOfSomethingElseIsRefused) {
  TempDir temp;
  const std::string dir = temp.path() + "/Mail";
  std::string error;
  ASSERT_TRUE(MailStore::OpenMaildir(dir, "a", &error));
  WriteFileBytes(dir + "/.qvmail-uidl", "not a state\n");
  EXPECT_FALSE(MailStore::OpenMaildir(dir, "a", &error));
  EXPECT_NE(error.find("not a UIDL state file"), std::string::npos) << error;
}

}  // namespace
}  // namespace store
}  // namespace qvmail
