/*
 * Checks that one exchange routine can save, load and reset a set of properties, and that the byte
 * stream form copes with cut or random input. Props lists its properties once in Exchange; Save
 * and Load run that routine through a PropExchange of the matching mode, over a PropertyBag or a
 * PropertyStream. The results are compared with the fixed Stored and Before values, so a check can
 * tell a loaded value from a default and from one left alone. The order of the calls inside
 * Exchange is part of what is tested, because the stream cases reckon by position.
 */
#include "framework/prop_exchange.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/object.h"
#include "tests/framework/value_printer.h"

namespace qvmail {
namespace {

// Knows no names and no members, because the tests need only its identity: whether a reference was
// stored, replaced by null or released.
class NullObject : public Object {
 public:
  HResult GetIdOfName(const std::string&, int32_t*) override { return kDispEUnknownName; }
  HResult Invoke(int32_t, uint16_t, const std::vector<Value>&, Value*) override {
    return kDispEMemberNotFound;
  }
};

// A control's persisted state in miniature: one property of every exchange kind, with and
// without defaults, in a fixed exchange order.
struct Props {
  uint32_t version = 0;
  std::string host;      // no default
  std::string mailer;    // default "Mailer 1"
  int16_t port = 0;      // default 110
  int32_t timeout = 0;   // default -1
  bool flag = false;     // default true
  ObjectRef list;        // default none
  std::string password;  // no default, after everything else

  // Must change together with the calls in Exchange: the truncation test asserts it against the
  // number of writes it recorded.
  static constexpr int kValues = 8;  // values written by Exchange, the version included

  // The same calls serve all three modes, and px decides whether a member is written out, read in
  // or set to its default. Their order gives the order of entries in a bag and of values in a
  // stream, so a new or moved call also affects the name list and the `complete` thresholds in the
  // tests below.
  void Exchange(PropExchange& px) {
    px.ExchangeVersion(&version, kPersistVersion10);
    // With no default passed, an absent value leaves the member as it was.
    PX_String(px, "HostName", host);
    PX_String(px, "XMailer", mailer, "Mailer 1");
    PX_Short(px, "MailPort", port, 110);
    PX_Long(px, "RecvTimeout", timeout, -1);
    PX_Bool(px, "Flag", flag, true);
    PX_IUnknown(px, "ListBoxName", list, nullptr);
    // Being last, the password survives only when the stream is whole; any shorter stream leaves
    // the old one in place.
    PX_String(px, "Password", password);
  }

  // The values are picked to catch shortcuts: an empty mailer must not turn into its default, the
  // port is negative, and 123456 does not fit in 16 bits.
  static Props Stored() {
    Props p;
    p.host = "pop.test.example";
    p.mailer = "";
    p.port = -7;
    p.timeout = 123456;
    p.flag = false;
    // The length is needed because of the embedded NUL; without it the string would end after "pw"
    // and the last two bytes would go untested.
    p.password = std::string("pw\0\xff", 4);
    return p;
  }
  // Distinct from both the stored values and the defaults, so that "unchanged" shows.
  static Props Before() {
    Props p;
    // No test expects 99 back, since a load or reset without a stored version sets the current
    // one.
    p.version = 99;
    p.host = "before";
    p.mailer = "before";
    p.port = 1;
    p.timeout = 2;
    p.flag = false;
    p.list = std::make_shared<NullObject>();
    p.password = "before";
    return p;
  }
};

// Takes a copy because Exchange needs members it can modify, even when saving; this also lets
// callers pass a temporary.
void Save(Props p, PropertyStore* store) {
  PropExchange px(PropExchange::Mode::kSave, store);
  p.Exchange(px);
}

Props Load(PropertyStore* store, Props p = Props::Before()) {
  PropExchange px(PropExchange::Mode::kLoad, store);
  p.Exchange(px);
  return p;
}

// Absent values: defaults where they exist, the old value where not.
void ExpectDefaultsOverBefore(const Props& p) {
  const Props before = Props::Before();
  // The version is not left alone like the host: with nothing stored it becomes the current one.
  EXPECT_EQ(p.version, kPersistVersion10);
  EXPECT_EQ(p.host, before.host);
  EXPECT_EQ(p.mailer, "Mailer 1");
  EXPECT_EQ(p.port, 110);
  EXPECT_EQ(p.timeout, -1);
  EXPECT_TRUE(p.flag);
  EXPECT_EQ(p.list, nullptr);
  EXPECT_EQ(p.password, before.password);
}

void ExpectStored(const Props& p) {
  const Props stored = Props::Stored();
  EXPECT_EQ(p.version, kPersistVersion10);
  EXPECT_EQ(p.host, stored.host);
  EXPECT_EQ(p.mailer, "") << "a value saved as empty loads as empty, not as the default";
  EXPECT_EQ(p.port, -7);
  EXPECT_EQ(p.timeout, 123456);
  EXPECT_FALSE(p.flag);
  // Null here proves a change, because Before starts with an object in this member.
  EXPECT_EQ(p.list, nullptr);
  EXPECT_EQ(p.password, stored.password);
}

TEST(PropExchange, SaveThenLoadRoundTripsThroughBagAndStream) {
  PropertyBag bag;
  Save(Props::Stored(), &bag);
  ExpectStored(Load(&bag));

  PropertyStream stream;
  Save(Props::Stored(), &stream);
  // A second stream built from the bytes alone does the reading, so nothing but those bytes can
  // carry the values across.
  PropertyStream reread(stream.bytes());
  ExpectStored(Load(&reread));
  EXPECT_FALSE(reread.damaged());
}

TEST(PropExchange, SavingWritesEveryNameInExchangeOrder) {
  PropertyBag bag;
  Props p = Props::Stored();
  // A non-null object shows that the entry is still written, in its place, when the object itself
  // is not kept.
  p.list = std::make_shared<NullObject>();
  Save(p, &bag);
  const std::vector<std::string> names = {"Version",     "HostName", "XMailer",     "MailPort",
                                          "RecvTimeout", "Flag",     "ListBoxName", "Password"};
  // Fatal on mismatch, because the loop below indexes the entries by the expected count.
  ASSERT_EQ(bag.entries().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(bag.entries()[i].first, names[i]);
  Value v;
  ASSERT_TRUE(bag.Read("Version", &v));
  // Spelled as a number instead of the constant, so that a changed constant fails here.
  EXPECT_EQ(v, Value::Long(0x00010000));
  ASSERT_TRUE(bag.Read("MailPort", &v));
  EXPECT_EQ(v, Value::Short(-7));
  ASSERT_TRUE(bag.Read("ListBoxName", &v));
  EXPECT_EQ(v, Value::Object(nullptr)) << "a host object is saved as Nothing";
}

TEST(PropExchange, LoadingAnEmptyStoreTakesDefaultsAndKeepsTheRest) {
  PropertyBag bag;
  ExpectDefaultsOverBefore(Load(&bag));
  PropertyStream stream;
  ExpectDefaultsOverBefore(Load(&stream));
  EXPECT_FALSE(stream.damaged()) << "an empty stream is short, not damaged";
}

TEST(PropExchange, ResetTakesDefaultsAndKeepsTheRest) {
  Props p = Props::Before();
  // Reset touches no store, so a null one is allowed in this mode.
  PropExchange px(PropExchange::Mode::kReset, nullptr);
  p.Exchange(px);
  ExpectDefaultsOverBefore(p);
}

// The result is true when a usable value was read or when the value was written. It is false for
// an absent name, for a value that cannot be converted, and for a reset.
TEST(PropExchange, ReturnsWhetherTheStoreWasUsed) {
  PropertyBag bag;
  bag.Write("MailPort", Value::String("abc"));
  bag.Write("HostName", Value::String("h"));
  std::string host = "x";
  // Neither the default nor anything stored, so 110 afterwards can come only from the default.
  int16_t port = 5;
  PropExchange load(PropExchange::Mode::kLoad, &bag);
  EXPECT_TRUE(PX_String(load, "HostName", host));
  EXPECT_FALSE(PX_String(load, "UserName", host));
  EXPECT_FALSE(PX_Short(load, "MailPort", port, 110)) << "unconvertible value takes default";
  EXPECT_EQ(port, 110);
  PropExchange save(PropExchange::Mode::kSave, &bag);
  EXPECT_TRUE(PX_Short(save, "MailPort", port, 110));
  PropExchange reset(PropExchange::Mode::kReset, nullptr);
  EXPECT_FALSE(PX_Short(reset, "MailPort", port, 110));
}

TEST(PropExchange, LoadConvertsStoredValuesOfAnotherKind) {
  struct Case {
    const char* name;
    const char* property;
    Value stored;
    // Expected members after the load.
    std::string host;
    int16_t port;
    bool flag;
  };
  const Props before = Props::Before();
  // Each bag holds a single property, so the other two checked members show the absent case: host
  // stays "before", port becomes 110 and flag becomes true. A value out of range counts as
  // unconvertible and is not cut down: 70000 gives 110, not its low 16 bits, 4464.
  const std::vector<Case> cases = {
      {"numeric text into a short", "MailPort", Value::String("995"), before.host, 995, true},
      {"long into a short", "MailPort", Value::Long(25), before.host, 25, true},
      {"overflowing long takes the default", "MailPort", Value::Long(70000), before.host, 110,
       true},
      {"text into a short takes the default", "MailPort", Value::String("abc"), before.host, 110,
       true},
      {"number into a string", "HostName", Value::Long(123), "123", 110, true},
      {"Boolean into a string", "HostName", Value::Bool(true), "True", 110, true},
      {"object into a string keeps the old text", "HostName",
       Value::Object(std::make_shared<NullObject>()), before.host, 110, true},
      {"number into a Boolean", "Flag", Value::Long(0), before.host, 110, false},
      {"word into a Boolean", "Flag", Value::String("false"), before.host, 110, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyBag bag;
    bag.Write(c.property, c.stored);
    const Props p = Load(&bag);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.flag, c.flag);
  }
}

TEST(PropExchange, StoredVersionIsRecordedAndSavingWritesTheCurrentOne) {
  PropertyBag bag;
  bag.Write("Version", Value::Long(0x00020003));
  Props p = Load(&bag);
  // A version other than the current one is reported as stored, and the save below ignores it.
  EXPECT_EQ(p.version, 0x00020003u);
  PropertyBag saved;
  Save(p, &saved);
  Value v;
  ASSERT_TRUE(saved.Read("Version", &v));
  EXPECT_EQ(v, Value::Long(static_cast<int32_t>(kPersistVersion10)));
}

TEST(PropExchange, LoadTakesAStoredObjectAndResetReleasesIt) {
  // The test's own reference, the bag's and p.list make three after the load; the reset must drop
  // the last of these to reach the count of two.
  const ObjectRef object = std::make_shared<NullObject>();
  PropertyBag bag;
  bag.Write("ListBoxName", Value::Object(object));
  Props p = Load(&bag);
  EXPECT_EQ(p.list, object);
  PropExchange reset(PropExchange::Mode::kReset, nullptr);
  p.Exchange(reset);
  EXPECT_EQ(p.list, nullptr);
  EXPECT_EQ(object.use_count(), 2) << "held by the test and the bag only";
}

TEST(PropertyBag, WritingANameAgainReplacesInPlace) {
  PropertyBag bag;
  bag.Write("A", Value::Short(1));
  bag.Write("B", Value::Short(2));
  bag.Write("A", Value::String("x"));
  // Two entries and not three: the second write to "A" changes both value and kind but keeps
  // position 0.
  ASSERT_EQ(bag.entries().size(), 2u);
  EXPECT_EQ(bag.entries()[0].first, "A");
  EXPECT_EQ(bag.entries()[0].second, Value::String("x"));
}

// Saves while noting where each value ends in the stream.
class RecordingStream : public PropertyStore {
 public:
  // Used for saving only, so every name reads as absent.
  bool Read(const std::string&, Value*) override { return false; }
  // The size after each write is the shortest prefix that still holds that value whole, which is
  // how the truncation test finds the value boundaries.
  void Write(const std::string& name, const Value& value) override {
    stream.Write(name, value);
    ends.push_back(stream.bytes().size());
  }
  PropertyStream stream;
  std::vector<size_t> ends;
};

TEST(PropertyStream, TruncatedAtEveryOffsetReadsThePrefix) {
  RecordingStream recorded;
  Props stored = Props::Stored();
  stored.list = std::make_shared<NullObject>();
  Save(stored, &recorded);
  ASSERT_EQ(recorded.ends.size(), static_cast<size_t>(Props::kValues));
  const std::string& bytes = recorded.stream.bytes();

  // Expected members when the first `complete` values survive.
  const Props before = Props::Before();
  // Values count from one with the version first. With complete == 4 the version, host, mailer and
  // port come from the stream, while timeout is -1, flag is true and the password is still
  // "before".
  auto expected = [&](size_t complete) {
    Props full = Props::Stored();
    Props p = before;
    p.version = kPersistVersion10;  // stored or, when absent, the current one
    if (complete > 1) p.host = full.host;
    p.mailer = complete > 2 ? full.mailer : "Mailer 1";
    p.port = complete > 3 ? full.port : 110;
    p.timeout = complete > 4 ? full.timeout : -1;
    p.flag = complete > 5 ? full.flag : true;
    // Null in both cases: a saved object reads back as Nothing, and an absent one takes the null
    // default.
    p.list = nullptr;
    if (complete > 7) p.password = full.password;
    return p;
  };

  // The upper bound is included, so the last round reads the whole stream.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    size_t complete = 0;
    while (complete < recorded.ends.size() && recorded.ends[complete] <= cut) ++complete;
    // A copy of exactly `cut` bytes, so that the sanitizer sees any read beyond it.
    PropertyStream prefix(std::string(bytes.data(), cut));
    const Props got = Load(&prefix);
    const Props want = expected(complete);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.mailer, want.mailer);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.timeout, want.timeout);
    EXPECT_EQ(got.flag, want.flag);
    EXPECT_EQ(got.list, want.list);
    EXPECT_EQ(got.password, want.password);
    // A cut exactly between two values, or an empty prefix, is merely short. One byte further
    // leaves part of a value behind, and that must be reported as damage.
    const bool on_boundary = complete > 0 ? recorded.ends[complete - 1] == cut : cut == 0;
    EXPECT_EQ(prefix.damaged(), !on_boundary);
  }
}

TEST(PropertyStream, DamagedBytesReadAsAbsent) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Explicit lengths keep the NUL bytes in the data. The literals are split before "abc" because a
  // hex escape takes every hex digit that follows, and a, b and c are hex digits.
  const std::vector<Case> cases = {
      {"unknown type byte", std::string("\x09", 1)},
      {"string longer than the stream", std::string("\x04\x05\x00\x00\x00"
                                                    "abc",
                                                    8)},
      {"string length near 4 GiB", std::string("\x04\xff\xff\xff\xff"
                                               "abc",
                                               8)},
      {"Boolean byte other than 0 or 1", std::string("\x03\x02", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropertyStream stream(c.bytes);
    // A value that no case contains, to show that a failed read leaves its target untouched.
    Value v = Value::Short(42);
    EXPECT_FALSE(stream.Read("x", &v));
    EXPECT_TRUE(stream.damaged());
    EXPECT_EQ(v, Value::Short(42));
    EXPECT_FALSE(stream.Read("x", &v)) << "the damage is not skipped over";
    EXPECT_TRUE(stream.damaged());
  }
}

TEST(PropertyStream, ArbitraryBytesNeverOverRead) {
  // A fixed seed gives the same byte strings on every run, so a failure can be repeated.
  std::mt19937 random(20240601);
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(random() % 24, '\0');
    // Type bytes are small numbers: bias towards them so that decoding goes deep.
    for (char& b : bytes) b = static_cast<char>(random() % 3 == 0 ? random() % 7 : random());
    PropertyStream stream(bytes);
    Value v;
    // There is nothing to expect here: the test passes if no read crashes or trips a sanitizer.
    // The limit of 30 exceeds the longest input, 23 bytes, and ends the loop even if a read
    // succeeded without moving forward.
    for (int i = 0; i < 30 && stream.Read("x", &v); ++i) {
    }
  }
}

}  // namespace
}  // namespace qvmail
