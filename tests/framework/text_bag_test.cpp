/*
 * Checks the text form of a PropertyBag, from one quoted string up to whole files on disk.
 * SerializeBag and ParseBag are held against literal text and against each other, and a refused
 * line must be named by its number and leave the bag as it was. The BagFile fixture gives each
 * file test its own directory, where SaveBagFile and LoadBagFile are checked for replacing files,
 * for their error texts and for the access rights that depend on whether the bag holds a password.
 * Those rights are read as mode bits on POSIX and as owner and DACL on Windows.
 */
#include "framework/text_bag.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/framework/temp_dir.h"
#include "tests/framework/value_printer.h"

namespace qvmail {
namespace {

// Covers strings, both integer widths, both Booleans and Nothing. It holds no password, so the
// file tests can use it as the bag without a secret.
PropertyBag SampleBag() {
  PropertyBag bag;
  bag.Write("Version", Value::Long(0x00010000));
  bag.Write("HostName", Value::String("pop.test.example"));
  bag.Write("MailPort", Value::Short(110));
  bag.Write("RecvTimeout", Value::Long(-1));
  bag.Write("Flag", Value::Bool(true));
  bag.Write("Off", Value::Bool(false));
  bag.Write("ListBoxName", Value::Object(nullptr));
  // The count of 13 includes the NUL, which is the twelfth byte; without it the string would stop
  // there and lose the final z.
  bag.Write("Body", Value::String(std::string("a\"b\\c\r\n\t\x01\x7f\xff\0z", 13)));
  return bag;
}

TEST(TextBag, SerializesOneLinePerEntryInOrder) {
  // Quote, backslash, CR, LF and tab have short escapes. Other bytes outside printable ASCII
  // become \x and exactly two upper-case digits, so the z after the NUL cannot be taken for part
  // of the escape.
  EXPECT_EQ(SerializeBag(SampleBag()),
            "Version=65536\n"
            "HostName=\"pop.test.example\"\n"
            "MailPort=110\n"
            "RecvTimeout=-1\n"
            "Flag=True\n"
            "Off=False\n"
            "ListBoxName=Nothing\n"
            "Body=\"a\\\"b\\\\c\\r\\n\\t\\x01\\x7F\\xFF\\x00z\"\n");
}

TEST(TextBag, EveryByteValueRoundTripsAsAsciiText) {
  std::string all;
  // Starts at 1 because NUL gets an entry of its own below.
  for (int c = 1; c <= 0xFF; ++c) all.push_back(static_cast<char>(c));
  PropertyBag bag;
  bag.Write("All", Value::String(all));
  bag.Write("Nul", Value::String(std::string(1, '\0')));
  bag.Write("Empty", Value::String(""));
  const std::string text = SerializeBag(bag);
  for (char c : text) {
    // Both bounds matter: a byte from 0x80 up is negative where char is signed and fails the
    // first, and is above 0x7E where char is unsigned and fails the second.
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << "byte " << int(c) << " in " << text;
  }
  PropertyBag parsed;
  std::string error;
  ASSERT_TRUE(ParseBag(text, &parsed, &error)) << error;
  EXPECT_EQ(parsed.entries(), bag.entries());
}

// The text does not record the width of an integer, so 110 parses as a Long and PX_Short brings it
// back to 16 bits on load.
TEST(TextBag, IntegersLoadAsLongsThatTheExchangeNarrows) {
  PropertyBag bag;
  std::string error;
  ASSERT_TRUE(ParseBag("MailPort=110\nRecvTimeout=-2147483648\nSendTimeout=-1\n", &bag, &error))
      << error;
  Value v;
  ASSERT_TRUE(bag.Read("RecvTimeout", &v));
  // Written as a subtraction because 2147483648 does not fit in a 32-bit int before the minus sign
  // is applied.
  EXPECT_EQ(v, Value::Long(-2147483647 - 1));
  int16_t port = 0;
  int32_t timeout = 0;
  PropExchange px(PropExchange::Mode::kLoad, &bag);
  // The defaults here and on the next call differ from the text, so a value that was not read
  // would show.
  PX_Short(px, "MailPort", port, 25);
  PX_Long(px, "SendTimeout", timeout, 0);
  EXPECT_EQ(port, 110);
  EXPECT_EQ(timeout, -1);
}

TEST(TextBag, ParsingSkipsCommentsAndBlankLinesAndTakesTheLastOfARepeatedName) {
  PropertyBag bag;
  // Must be gone after the parse, which replaces the contents instead of merging into them.
  bag.Write("Stale", Value::Short(1));
  std::string error;
  ASSERT_TRUE(
      ParseBag("# saved by hand\n\n   \nA=\"\\x6a\\x4B\"\nB=1\nA=\"x\"\nC=Empty", &bag, &error))
      << error;
  // "A" keeps the place of its first line and the value of its last. The last line of the text has
  // no line end and still counts.
  PropertyBag expected;
  expected.Write("A", Value::String("x"));
  expected.Write("B", Value::Long(1));
  expected.Write("C", Value());
  EXPECT_EQ(bag.entries(), expected.entries()) << "the parsed text replaces the bag";
  // Parsed separately because the later "A" line above overwrote the value with the hex escapes.
  ASSERT_TRUE(ParseBag("L=\"\\x6a\\x4B\"", &bag, &error));
  Value v;
  ASSERT_TRUE(bag.Read("L", &v));
  EXPECT_EQ(v, Value::String("jK")) << "hex digits of either case";
}

// 100,000 names, each written twice (the second time in reverse order): every name keeps the
// place of its first line and takes the value of its last, as a form of that size loads.
TEST(TextBag, ALargeBagKeepsFirstPlacesAndLastValues) {
  constexpr int kNames = 100000;
  std::string text;
  for (int i = 0; i < kNames; ++i) text += "P" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  // The second pass runs backwards, so a bag that moved repeated names to their latest place would
  // begin with P99999 instead of P0.
  for (int i = kNames - 1; i >= 0; --i)
    text += "P" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"\n";
  PropertyBag bag;
  std::string error;
  ASSERT_TRUE(ParseBag(text, &bag, &error)) << error;
  ASSERT_EQ(bag.entries().size(), static_cast<size_t>(kNames));
  // Both ends, their neighbour and the middle stand in for all names; the size check above makes
  // these indexes valid.
  for (int i : {0, 1, kNames / 2, kNames - 1}) {
    EXPECT_EQ(bag.entries()[i].first, "P" + std::to_string(i));
    Value v;
    ASSERT_TRUE(bag.Read("P" + std::to_string(i), &v));
    EXPECT_EQ(v, Value::String("v" + std::to_string(i)));
  }
  bag.Clear();
  Value v;
  EXPECT_FALSE(bag.Read("P0", &v)) << "a cleared bag forgets its names";
  // P1 used to sit at index 1. After the clear it must be added as a new, sole entry and not be
  // looked up at its former place.
  bag.Write("P1", Value::Short(1));
  ASSERT_EQ(bag.entries().size(), 1u);
  EXPECT_TRUE(bag.Read("P1", &v));
}

TEST(TextBag, MalformedLinesAreRefusedByLineNumberAndChangeNothing) {
  // The grammar is strict: blanks around a name are not trimmed, CR is not part of a line end, and
  // Booleans and escapes have one accepted form. The two range cases lie one step outside 32 bits
  // on either side.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no equals sign", "HostName"},
      {"empty name", "=5"},
      {"blank in the name", " HostName=5"},
      {"missing value", "HostName="},
      {"unterminated string", "HostName=\"abc"},
      {"unknown escape", "HostName=\"a\\qb\""},
      {"one hex digit", "HostName=\"\\x4\""},
      {"not a hex digit", "HostName=\"\\xG0\""},
      {"backslash at the end", "HostName=\"abc\\"},
      {"garbage after the string", "HostName=\"abc\" x"},
      {"carriage return line end", "HostName=\"abc\"\r"},
      {"letters after digits", "MailPort=110x"},
      {"plus sign", "MailPort=+5"},
      {"beyond 32 bits", "MailPort=2147483648"},
      {"below 32 bits", "MailPort=-2147483649"},
      {"minus alone", "MailPort=-"},
      {"lower-case Boolean", "Flag=true"},
      {"unquoted text", "HostName=pop.test.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Starts filled, so that clearing the bag before a failed parse would be noticed as well as
    // adding to it.
    PropertyBag bag = SampleBag();
    std::string error;
    EXPECT_FALSE(
        ParseBag("# header\nVersion=65536\n" + c.second + "\nUserName=\"u\"\n", &bag, &error));
    // Comment lines count, so the bad line is the third. Searching backwards from position 0 can
    // match only at the start, which makes this a prefix test.
    EXPECT_EQ(error.rfind("line 3:", 0), 0u) << error;
    // The valid lines before and after the bad one must leave no trace either; "UserName" would
    // show up here.
    EXPECT_EQ(bag.entries(), SampleBag().entries());
  }
}

TEST(UnquoteString, StopsAfterTheClosingQuote) {
  const std::string text = "x=\"a\\\"b\" rest";
  // Index of the opening quote. The escaped quote at index 5 does not end the string; the one at 7
  // does, and pos is left at 8, on the blank.
  size_t pos = 2;
  std::string bytes;
  ASSERT_TRUE(UnquoteString(text, &pos, &bytes));
  EXPECT_EQ(bytes, "a\"b");
  EXPECT_EQ(text.substr(pos), " rest");
  pos = 0;
  EXPECT_FALSE(UnquoteString(text, &pos, &bytes)) << "must start at a quote";
  // A refused call leaves the position where the caller had it.
  EXPECT_EQ(pos, 0u);
}

TEST(BagHoldsSecret, NeedsANonEmptyPassword) {
  PropertyBag bag;
  EXPECT_FALSE(BagHoldsSecret(bag));
  bag.Write("Password", Value::String(""));
  EXPECT_FALSE(BagHoldsSecret(bag));
  bag.Write("Password", Value::String("alicepw"));
  EXPECT_TRUE(BagHoldsSecret(bag));
  bag.Write("Password", Value::Long(1234));
  EXPECT_TRUE(BagHoldsSecret(bag)) << "a numeric password loads as text all the same";
}

class BagFile : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
  // directory path.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  static PropertyBag SecretBag() {
    PropertyBag bag = SampleBag();
    bag.Write("Password", Value::String("alicepw"));
    return bag;
  }
  // GoogleTest builds a new fixture object for each test, so every test starts with an empty
  // directory that goes away with the object.
  TempDir dir_;
};

TEST_F(BagFile, SavedBagLoadsBackAndLeavesNoTemporaryFile) {
  const std::string path = dir_.File("pop.bag");
  std::string error;
  ASSERT_TRUE(SaveBagFile(path, SampleBag(), &error)) << error;
  ASSERT_TRUE(SaveBagFile(path, SampleBag(), &error)) << "replacing works too: " << error;
  PropertyBag loaded;
  ASSERT_TRUE(LoadBagFile(path, &loaded, &error)) << error;
  // Rewriting MailPort as a Long keeps its place, so the entries can still be compared in order.
  PropertyBag expected = SampleBag();
  expected.Write("MailPort", Value::Long(110));  // integers come back as 32-bit values
  EXPECT_EQ(loaded.entries(), expected.entries());
  // A single file after two saves shows that neither left a helper file beside the bag.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

#ifndef _WIN32
// Modes and the umask are POSIX; the Windows counterpart is the DACL test below.
TEST_F(BagFile, SecretBagIsOwnerOnlyWhateverTheUmask) {
  // A umask of 0 removes no bits, so the 0600 below can only come from the save itself.
  ScopedUmask mask(0);
  const std::string path = dir_.File("secret.bag");
  // An existing world-readable file is replaced, not reused.
  WriteFileBytes(path, "Password=\"old\"\n");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  std::string error;
  ASSERT_TRUE(SaveBagFile(path, SecretBag(), &error)) << error;
  EXPECT_EQ(FileMode(path), 0600u);
  PropertyBag loaded;
  ASSERT_TRUE(LoadBagFile(path, &loaded, &error)) << error;
  EXPECT_TRUE(BagHoldsSecret(loaded));
}

TEST_F(BagFile, OtherBagsTakeTheUmaskMode) {
  // A umask of 022 turns the usual 0666 for new files into 0644.
  ScopedUmask mask(022);
  const std::string path = dir_.File("plain.bag");
  std::string error;
  ASSERT_TRUE(SaveBagFile(path, SampleBag(), &error)) << error;
  EXPECT_EQ(FileMode(path), 0644u);
  PropertyBag loaded;
  EXPECT_TRUE(LoadBagFile(path, &loaded, &error)) << error;
  PropertyBag empty_password = SampleBag();
  empty_password.Write("Password", Value::String(""));
  ASSERT_TRUE(SaveBagFile(path, empty_password, &error)) << error;
  EXPECT_EQ(FileMode(path), 0644u) << "an empty password is no secret";
}

TEST_F(BagFile, SecretBagReadableByOthersIsRefused) {
  const std::string path = dir_.File("secret.bag");
  // Written directly, because SaveBagFile would make the file private and there would be nothing
  // to refuse.
  WriteFileBytes(path, SerializeBag(SecretBag()));
  // Readable by group and others, by the group alone, and by others alone: each read bit must be
  // enough for a refusal.
  for (unsigned mode : {0644u, 0640u, 0604u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    PropertyBag bag;
    bag.Write("Kept", Value::Short(1));
    std::string error;
    EXPECT_FALSE(LoadBagFile(path, &bag, &error));
    EXPECT_NE(error.find("Password"), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    // The refusal must come before the caller's bag is touched, even though the file's text is
    // valid.
    ASSERT_EQ(bag.entries().size(), 1u);
    EXPECT_EQ(bag.entries()[0].first, "Kept");
  }
  ASSERT_EQ(::chmod(path.c_str(), 0620), 0);  // group write alone exposes nothing
  PropertyBag bag;
  std::string error;
  EXPECT_TRUE(LoadBagFile(path, &bag, &error)) << error;
}
#endif  // !_WIN32

#ifdef _WIN32
// The system allocates the text, so it is copied and then released with LocalFree. On failure "?"
// is returned, which equals no real SID and makes a comparison fail.
std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string result(text);
  LocalFree(text);
  return result;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "no token";
  DWORD size = 0;
  // Asks for the size only: with no buffer the call fails but fills in the number of bytes needed.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const BOOL ok = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  // The SID pointer leads into the `user` buffer, so it has to be turned into text before that
  // vector is destroyed. The token handle is no longer needed by then.
  return ok ? SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) : "no user";
}

// A file's owner and DACL as the system reports them.
struct FileSecurity {
  // Stays false when the descriptor could not be fetched; the other fields then mean nothing.
  bool read = false;
  std::string owner;
  // True when inheritable entries of the folder are kept out of this file's list.
  bool dacl_protected = false;
  std::vector<std::string> aces;  // "allow <mask in hex> <SID>" or "type <n>"
};

// The owner and dacl pointers lead into the one descriptor the system allocates. Everything is
// therefore copied into strings before the single LocalFree at the end.
FileSecurity ReadFileSecurity(const std::string& path) {
  FileSecurity result;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return result;
  }
  result.read = true;
  result.owner = SidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    result.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      // Other entry types may be laid out differently after the header, so only the type number is
      // recorded.
      result.aces.push_back("type " + std::to_string(header->AceType));
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    char mask[16];
    // Eight padded digits, the same format the test uses for full access, because the entries are
    // compared as text.
    std::snprintf(mask, sizeof mask, "%08lX", static_cast<unsigned long>(allowed->Mask));
    result.aces.push_back(std::string("allow ") + mask + " " +
                          SidText(reinterpret_cast<PSID>(&allowed->SidStart)));
  }
  LocalFree(descriptor);
  return result;
}

// Wine keeps no descriptor of its own for a file: it shows one derived from the Unix mode
// (SYSTEM, the owner when the owner bits are set, Everyone when others' are), never protected.
bool UnderWine() {
  // Wine's ntdll.dll exports this function and the one in Windows does not.
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// Looks for the SID at the end of an entry whatever its mask. In "allow 00120089 S-1-1-0" the
// comparison starts at 22 - 7 - 1 = 14, the blank before the SID; including that blank rules out a
// match on the tail of a longer word. The size test keeps the subtraction from wrapping.
bool HasAceFor(const FileSecurity& security, const std::string& sid) {
  for (const std::string& ace : security.aces) {
    if (ace.size() > sid.size() &&
        ace.compare(ace.size() - sid.size() - 1, std::string::npos, " " + sid) == 0) {
      return true;
    }
  }
  return false;
}

TEST_F(BagFile, SecretBagGrantsTheCurrentUserAloneOnWindows) {
  const std::string path = dir_.File("secret.bag");
  // The well-known SID of the Everyone group.
  const std::string everyone = "S-1-1-0";
  std::string error;
  // An existing file with the folder's default descriptor is replaced, not reused.
  ASSERT_TRUE(SaveBagFile(path, SampleBag(), &error)) << error;
  ASSERT_TRUE(SaveBagFile(path, SecretBag(), &error)) << error;
  const std::string user = CurrentUserSid();
  const FileSecurity secret = ReadFileSecurity(path);
  ASSERT_TRUE(secret.read);
  EXPECT_EQ(secret.owner, user);
  char full_access[16];
  std::snprintf(full_access, sizeof full_access, "%08lX",
                static_cast<unsigned long>(FILE_ALL_ACCESS));
  const std::string user_full = std::string("allow ") + full_access + " " + user;
  if (UnderWine()) {
    // What Wine can show: the owner bits alone, so the user and no Everyone entry.
    EXPECT_NE(std::find(secret.aces.begin(), secret.aces.end(), user_full), secret.aces.end());
    EXPECT_FALSE(HasAceFor(secret, everyone));
  } else {
    EXPECT_TRUE(secret.dacl_protected) << "the folder's inheritable entries must stay out";
    // Comparing the whole list also rules out extra entries, such as one for administrators.
    EXPECT_EQ(secret.aces, std::vector<std::string>{user_full});
  }
  PropertyBag loaded;
  ASSERT_TRUE(LoadBagFile(path, &loaded, &error)) << error;
  EXPECT_TRUE(BagHoldsSecret(loaded));

  PropertyBag empty_password = SampleBag();
  empty_password.Write("Password", Value::String(""));
  // Saved over the private file, so the result also shows that the old descriptor is not carried
  // over.
  ASSERT_TRUE(SaveBagFile(path, empty_password, &error)) << error;
  const FileSecurity plain = ReadFileSecurity(path);
  ASSERT_TRUE(plain.read);
  // An empty password is no secret: the file takes the folder's defaults.
  if (UnderWine()) {
    EXPECT_TRUE(HasAceFor(plain, everyone)) << "others may read a default Unix file";
  } else {
    EXPECT_FALSE(plain.dacl_protected);
  }
}
#endif  // _WIN32

TEST_F(BagFile, FailuresNameTheFileAndChangeNothing) {
  PropertyBag bag = SampleBag();
  std::string error;
  // The parent folder does not exist, so the file cannot be created there.
  EXPECT_FALSE(SaveBagFile(dir_.File("missing/dir.bag"), bag, &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;

  const std::string missing = dir_.File("absent.bag");
  EXPECT_FALSE(LoadBagFile(missing, &bag, &error));
  EXPECT_NE(error.find(missing), std::string::npos) << error;

  const std::string broken = dir_.File("broken.bag");
  WriteFileBytes(broken, "Version=65536\nHostName=\"unterminated\n");
  EXPECT_FALSE(LoadBagFile(broken, &bag, &error));
  EXPECT_NE(error.find(broken + ": line 2:"), std::string::npos) << error;

  EXPECT_FALSE(LoadBagFile(dir_.path(), &bag, &error)) << "a directory is no bag";
  // One check covers all three failed loads, since each was given this same bag.
  EXPECT_EQ(bag.entries(), SampleBag().entries());
}

}  // namespace
}  // namespace qvmail
