// CQVPOPCtrl without a server: property writes, persistence, reset and the sound numbering.
#include "pop/pop_ctrl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/object.h"
#include "framework/prop_exchange.h"
#include "tests/pop/pop_test_util.h"
#include "tests/support/stored_forms.h"
#include "transport/sound.h"

namespace qvmail {
namespace test {
namespace {

// Records, for each property change, the dispid and whether the control already counted as
// modified during the callback. The two vectors grow together, so index i in one belongs to index
// i in the other, and a test that clears one must clear both.
class NotifyLog : public PropertyNotifySink {
 public:
  explicit NotifyLog(const CQVPOPCtrl* ctrl) : ctrl_(ctrl) {}
  void OnChanged(int32_t dispid) override {
    changes.push_back(dispid);
    // The flag has to be sampled inside the callback. Once a setter has returned the flag is set
    // whichever step came first, so only this reading tells mark-then-notify from
    // notify-then-mark.
    modified_at_notify.push_back(ctrl_->IsModified());
  }
  std::vector<int32_t> changes;
  std::vector<bool> modified_at_notify;

 private:
  // Borrowed, not owned. It is dereferenced on each notification, so the control must still be
  // alive whenever OnChanged runs.
  const CQVPOPCtrl* ctrl_;
};

// An automation object that does nothing; stands for a host's list box.
class DummyObject : public Object {
 public:
  HResult GetIdOfName(const std::string&, int32_t*) override { return kDispEUnknownName; }
  HResult Invoke(int32_t, uint16_t, const std::vector<Value>&, Value*) override {
    return kDispEMemberNotFound;
  }
};

// Gives each test a reset, unmodified control with a log already attached. Members are built in
// declaration order, and the order matters: the control takes the address of the sound player, and
// the log takes the address of the control.
class PopProperties : public ::testing::Test {
 protected:
  PopProperties() : notify(std::make_shared<NotifyLog>(&ctrl)) {
    ctrl.OnResetState();
    // Clearing the flag after the reset and attaching the log last gives every test a known start:
    // the flag is false and the log is empty, whatever the reset itself did to either.
    ctrl.SetModifiedFlag(false);
    ctrl.AdvisePropertyNotify(notify);
  }
  SilentSoundPlayer silent;
  CQVPOPCtrl ctrl{PlatformSocketLayer(), &silent};
  std::shared_ptr<NotifyLog> notify;
};

TEST_F(PopProperties, NewControlHoldsTheDefaults) {
  CQVPOPCtrl fresh(PlatformSocketLayer(), &silent);
  fresh.OnResetState();
  EXPECT_EQ(fresh.GetMailPort(), 110);
  EXPECT_EQ(fresh.GetRecvTimeout(), -1);
  EXPECT_EQ(fresh.GetSendTimeout(), -1);
  EXPECT_EQ(fresh.GetTotalMessages(), 0);
  EXPECT_EQ(fresh.GetListBoxName(), nullptr);
  // The list holds addresses, which works only because these getters return references to strings.
  // A getter changed to return by value would stop this from compiling.
  for (const std::string* s : {&fresh.GetHostName(),
                               &fresh.GetHostAddress(),
                               &fresh.GetUserName(),
                               &fresh.GetPassword(),
                               &fresh.GetMessageNumber(),
                               &fresh.GetLocalFileName(),
                               &fresh.GetMessage(),
                               &fresh.GetMessageBody(),
                               &fresh.GetSender(),
                               &fresh.GetMessageHeader(),
                               &fresh.GetMessageSubject(),
                               &fresh.GetMessageDate(),
                               &fresh.GetWSAErrorWAV(),
                               &fresh.GetSocketClosedWAV(),
                               &fresh.GetPacketReceivedWAV(),
                               &fresh.GetPacketSentWAV(),
                               &fresh.GetMessageReceivedWAV(),
                               &fresh.GetSTATReceivedWAV(),
                               &fresh.GetPOPServerConnectionWAV(),
                               &fresh.GetPOPServerConnectionClosedWAV()}) {
    EXPECT_EQ(*s, "");
  }
  EXPECT_FALSE(fresh.truncated());
  EXPECT_EQ(fresh.last_packet(), "");
  EXPECT_FALSE(fresh.GetFastReply());
}

// Runs one set of checks over a table of properties: the value is stored, the flag is set, exactly
// one notification arrives with the expected dispid, and the flag was already set when it arrived.
// A new property that follows this order needs a row here; ListBoxName does not follow it and has
// its own test.
TEST_F(PopProperties, ReadWriteSettersStoreMarkModifiedThenNotify) {
  using Ctrl = CQVPOPCtrl;
  // One row: how to write the property, how to recognise the written value, and the dispid
  // expected in the log. The name is used only in failure messages.
  struct Case {
    const char* name;
    int32_t dispid;
    std::function<void(Ctrl&)> set;
    std::function<bool(const Ctrl&)> stored;
  };
  // Builds the row for a string property from its setter and getter. Both member pointers are
  // captured by value because the returned functions run long after this call has ended. The test
  // value contains a line break, so a setter that trimmed or cut text at a line end would fail.
  auto text = [](void (Ctrl::*set)(const std::string&), const std::string& (Ctrl::*get)() const,
                 const char* name, int32_t dispid) {
    return Case{name, dispid, [set](Ctrl& c) { (c.*set)("any\r\ntext"); },
                [get](const Ctrl& c) { return (c.*get)() == "any\r\ntext"; }};
  };
  // The values written differ from those the fixture's reset leaves, so a setter that does nothing
  // cannot pass: MailPort goes from 110 to 0, RecvTimeout from -1 to -7, SendTimeout from -1 to 0.
  // They also show that zero and negative numbers are stored as given, not corrected.
  const std::vector<Case> kCases = {
      text(&Ctrl::SetHostName, &Ctrl::GetHostName, "HostName", 2),
      text(&Ctrl::SetHostAddress, &Ctrl::GetHostAddress, "HostAddress", 3),
      text(&Ctrl::SetUserName, &Ctrl::GetUserName, "UserName", 4),
      text(&Ctrl::SetPassword, &Ctrl::GetPassword, "Password", 5),
      {"MailPort", 6, [](Ctrl& c) { c.SetMailPort(0); },
       [](const Ctrl& c) { return c.GetMailPort() == 0; }},
      text(&Ctrl::SetMessageNumber, &Ctrl::GetMessageNumber, "MessageNumber", 13),
      text(&Ctrl::SetWSAErrorWAV, &Ctrl::GetWSAErrorWAV, "WSAErrorWAV", 15),
      text(&Ctrl::SetSocketClosedWAV, &Ctrl::GetSocketClosedWAV, "SocketClosedWAV", 16),
      text(&Ctrl::SetPacketReceivedWAV, &Ctrl::GetPacketReceivedWAV, "PacketReceivedWAV", 17),
      text(&Ctrl::SetPacketSentWAV, &Ctrl::GetPacketSentWAV, "PacketSentWAV", 18),
      text(&Ctrl::SetMessageReceivedWAV, &Ctrl::GetMessageReceivedWAV, "MessageReceivedWAV", 19),
      text(&Ctrl::SetSTATReceivedWAV, &Ctrl::GetSTATReceivedWAV, "STATReceivedWAV", 20),
      text(&Ctrl::SetPOPServerConnectionWAV, &Ctrl::GetPOPServerConnectionWAV,
           "POPServerConnectionWAV", 21),
      text(&Ctrl::SetPOPServerConnectionClosedWAV, &Ctrl::GetPOPServerConnectionClosedWAV,
           "POPServerConnectionClosedWAV", 22),
      {"RecvTimeout", 23, [](Ctrl& c) { c.SetRecvTimeout(-7); },
       [](const Ctrl& c) { return c.GetRecvTimeout() == -7; }},
      {"SendTimeout", 24, [](Ctrl& c) { c.SetSendTimeout(0); },
       [](const Ctrl& c) { return c.GetSendTimeout() == 0; }},
      text(&Ctrl::SetLocalFileName, &Ctrl::GetLocalFileName, "LocalFileName", 25),
      {"FastReply", 38, [](Ctrl& c) { c.SetFastReply(true); },
       [](const Ctrl& c) { return c.GetFastReply(); }},
  };
  for (const Case& c : kCases) {
    // The rows share one control and one log, so the flag and both vectors are cleared before each
    // setter. Otherwise the previous row's flag and dispid would be counted for this one.
    ctrl.SetModifiedFlag(false);
    notify->changes.clear();
    notify->modified_at_notify.clear();
    c.set(ctrl);
    EXPECT_TRUE(c.stored(ctrl)) << c.name;
    EXPECT_TRUE(ctrl.IsModified()) << c.name;
    // This must be an ASSERT: it proves there is exactly one entry before the next line reads
    // index 0. A second notification for the same write fails here too.
    ASSERT_EQ(notify->changes, std::vector<int32_t>{c.dispid}) << c.name;
    EXPECT_TRUE(notify->modified_at_notify[0]) << c.name << ": marked modified before notifying";
  }
}

// ListBoxName works in the opposite order to the properties in the table above. The callback sees
// the flag still false, and it is true by the time the setter returns.
TEST_F(PopProperties, ListBoxNameNotifiesBeforeMarkingModified) {
  auto box = std::make_shared<DummyObject>();
  ctrl.SetListBoxName(box);
  EXPECT_EQ(ctrl.GetListBoxName(), box);
  EXPECT_TRUE(ctrl.IsModified());
  ASSERT_EQ(notify->changes, std::vector<int32_t>{1});
  EXPECT_FALSE(notify->modified_at_notify[0]);
  ctrl.SetListBoxName(nullptr);
  // A count of 1 means only the local variable still holds the object, so replacing the list box
  // with null gave up the control's share.
  EXPECT_EQ(box.use_count(), 1) << "the reference held is released";
}

// These setters accept a value and ignore it: the getters keep their old result, the flag stays
// clear and nothing is notified.
TEST_F(PopProperties, ResultSettersChangeNothing) {
  ctrl.SetMessage("m");
  ctrl.SetMessageBody("b");
  ctrl.SetSender("s");
  ctrl.SetTotalMessages(5);
  ctrl.SetMessageHeader("h");
  ctrl.SetMessageSubject("j");
  ctrl.SetMessageDate("d");
  // Joining the six strings checks them in one comparison, since the result is empty only if each
  // part is.
  EXPECT_EQ(ctrl.GetMessage() + ctrl.GetMessageBody() + ctrl.GetSender() + ctrl.GetMessageHeader() +
                ctrl.GetMessageSubject() + ctrl.GetMessageDate(),
            "");
  EXPECT_EQ(ctrl.GetTotalMessages(), 0);
  EXPECT_FALSE(ctrl.IsModified());
  EXPECT_TRUE(notify->changes.empty());
}

// Fixes the saved form: which properties are written, in which order and as which value types.
// Result properties such as Message, Sender and TotalMessages are not in it.
TEST_F(PopProperties, SaveWritesEveryPersistedPropertyInExchangeOrder) {
  ctrl.SetHostName("pop.test.example");
  ctrl.SetPassword("secret");
  ctrl.SetRecvTimeout(1234);
  ctrl.SetMailPort(995);
  ctrl.SetSocketClosedWAV("bye.wav");
  auto box = std::make_shared<DummyObject>();
  ctrl.SetListBoxName(box);
  PropertyBag bag;
  ctrl.Save(bag);
  std::vector<std::string> names;
  for (const auto& entry : bag.entries()) names.push_back(entry.first);
  // This order is itself the stream format, because a stream carries no names. Inserting, removing
  // or moving an entry would make streams already stored load values into the wrong properties, so
  // a new property belongs at the end.
  const std::vector<std::string> kOrder = {"Version",
                                           "_ExtentX",
                                           "_ExtentY",
                                           "POPServerConnectionWAV",
                                           "POPServerConnectionClosedWAV",
                                           "MessageReceivedWAV",
                                           "STATReceivedWAV",
                                           "PacketReceivedWAV",
                                           "PacketSentWAV",
                                           "SocketClosedWAV",
                                           "WSAErrorWAV",
                                           "LocalFileName",
                                           "RecvTimeout",
                                           "SendTimeout",
                                           "MailPort",
                                           "HostAddress",
                                           "HostName",
                                           "MessageNumber",
                                           "Password",
                                           "UserName",
                                           "ListBoxName",
                                           "FastReply",
                                           "Security",
                                           "VerifyCertificate",
                                           "TrustedCertificates",
                                           "AuthMechanism",
                                           "MessageSizeLimit",
                                           "TopLines",
                                           "AttachmentFolder"};
  EXPECT_EQ(names, kOrder);
  Value v;
  ASSERT_TRUE(bag.Read("Version", &v));
  EXPECT_EQ(v, Value::Long(0x00010000));
  ASSERT_TRUE(bag.Read("MailPort", &v));
  // The port is written as a Short while the timeouts are written as Longs.
  EXPECT_EQ(v, Value::Short(995));
  ASSERT_TRUE(bag.Read("RecvTimeout", &v));
  EXPECT_EQ(v, Value::Long(1234));
  ASSERT_TRUE(bag.Read("Password", &v));
  EXPECT_EQ(v, Value::String("secret"));
  EXPECT_EQ(ctrl.GetListBoxName(), box) << "saving leaves the reference in place";

  // Round trip through a stream, which ignores names and relies on the order alone.
  PropertyStream stream;
  ctrl.Save(stream);
  CQVPOPCtrl loaded(PlatformSocketLayer(), &silent);
  loaded.OnResetState();
  // Reading starts from a new stream built on the saved bytes, not from the stream that was just
  // written.
  PropertyStream reread(stream.bytes());
  loaded.Load(reread);
  EXPECT_EQ(loaded.GetHostName(), "pop.test.example");
  EXPECT_EQ(loaded.GetSocketClosedWAV(), "bye.wav");
  EXPECT_EQ(loaded.GetMailPort(), 995);
  EXPECT_EQ(loaded.GetRecvTimeout(), 1234);
  // SendTimeout was never set in this test, so the -1 is the reset value.
  EXPECT_EQ(loaded.GetSendTimeout(), -1);
}

// FastReply is stored after every classic property, so a form stored without it (a bag without
// the name, a stream that ends before it) loads the classic behaviour.
TEST_F(PopProperties, FastReplyRoundTripsAndOldFormsLoadFalse) {
  ctrl.SetHostName("pop.test.example");
  ctrl.SetFastReply(true);
  PropertyStream stream;
  ctrl.Save(stream);
  CQVPOPCtrl loaded(PlatformSocketLayer(), &silent);
  loaded.OnResetState();
  PropertyStream reread(stream.bytes());
  loaded.Load(reread);
  EXPECT_TRUE(loaded.GetFastReply());

  // The control still holds true from the load above. Getting false here shows that a missing
  // FastReply is replaced by its default and does not keep the earlier value.
  PropertyStream old_stream(test::StreamBefore(ctrl, "FastReply"));
  loaded.Load(old_stream);
  EXPECT_FALSE(loaded.GetFastReply());
  EXPECT_EQ(loaded.GetHostName(), "pop.test.example");
  // A stream that ends cleanly between two properties counts as an older form, not as a damaged
  // one.
  EXPECT_FALSE(old_stream.damaged());

  PropertyBag bag;
  ctrl.Save(bag);
  PropertyBag old_bag;
  for (const auto& entry : bag.entries()) {
    // Copies the saved bag without FastReply and the two mailbox members. The security members
    // stay in, so the missing names leave gaps in the middle, which a bag can have because it is
    // read by name.
    if (entry.first != "FastReply" && entry.first != "MessageSizeLimit" &&
        entry.first != "TopLines") {
      old_bag.Write(entry.first, entry.second);
    }
  }
  // The old stream left this false, so it is set again to give the bag load something to
  // overwrite. The same is done before the reset below.
  loaded.SetFastReply(true);
  loaded.Load(old_bag);
  EXPECT_FALSE(loaded.GetFastReply());
  loaded.SetFastReply(true);
  loaded.OnResetState();
  EXPECT_FALSE(loaded.GetFastReply());
}

// The shared security members round-trip through a stream and a bag; a form stored before them
// loads their defaults, and stored values that a setter would refuse load the defaults too.
TEST_F(PopProperties, SecurityMembersRoundTripAndOldOrBadFormsLoadDefaults) {
  ctrl.SetHostName("pop.test.example");
  ctrl.SetFastReply(true);
  // Security and AuthMechanism setters return a result and can refuse a value. Stopping here keeps
  // a refusal from showing up later as a failed round trip.
  ASSERT_EQ(ctrl.SetSecurity(kSecurityImplicit), kSOk);
  ctrl.SetVerifyCertificate(false);
  ctrl.SetTrustedCertificates("/etc/ca.pem");
  ASSERT_EQ(ctrl.SetAuthMechanism("XOAUTH2"), kSOk);
  auto expect_set = [](const CQVPOPCtrl& c) {
    EXPECT_EQ(c.GetSecurity(), kSecurityImplicit);
    EXPECT_FALSE(c.GetVerifyCertificate());
    EXPECT_EQ(c.GetTrustedCertificates(), "/etc/ca.pem");
    EXPECT_EQ(c.GetAuthMechanism(), "XOAUTH2");
  };
  auto expect_defaults = [](const CQVPOPCtrl& c) {
    EXPECT_EQ(c.GetSecurity(), kSecurityPlaintext);
    EXPECT_TRUE(c.GetVerifyCertificate());
    EXPECT_EQ(c.GetTrustedCertificates(), "");
    EXPECT_EQ(c.GetAuthMechanism(), "");
  };
  PropertyStream stream;
  ctrl.Save(stream);
  CQVPOPCtrl loaded(PlatformSocketLayer(), &silent);
  PropertyStream reread(stream.bytes());
  loaded.Load(reread);
  expect_set(loaded);
  PropertyBag bag;
  ctrl.Save(bag);
  CQVPOPCtrl from_bag(PlatformSocketLayer(), &silent);
  from_bag.Load(bag);
  expect_set(from_bag);

  // The cut falls just before Security. FastReply is stored ahead of it and still loads as true,
  // while the four security members, all set by the previous load, go back to their defaults.
  PropertyStream old_stream(test::StreamBefore(ctrl, "Security"));
  loaded.Load(old_stream);
  expect_defaults(loaded);
  EXPECT_TRUE(loaded.GetFastReply());
  EXPECT_FALSE(old_stream.damaged());

  // Puts two unacceptable values into an otherwise good bag. Each falls back to its default
  // separately: the certificate path in the same bag still loads.
  bag.Write("Security", Value::Short(9));
  bag.Write("AuthMechanism", Value::String("CRAM-MD5"));
  from_bag.Load(bag);
  EXPECT_EQ(from_bag.GetSecurity(), kSecurityPlaintext);
  EXPECT_EQ(from_bag.GetAuthMechanism(), "");
  EXPECT_EQ(from_bag.GetTrustedCertificates(), "/etc/ca.pem");
  from_bag.OnResetState();
  expect_defaults(from_bag);
}

TEST_F(PopProperties, AttachmentFolderIsStoredLastAndOldFormsLoadItEmpty) {
  ctrl.SetAttachmentFolder("/srv/attachments");
  ctrl.SetMessageSizeLimit(4096);
  ctrl.SetTopLines(7);
  PropertyStream stream;
  ctrl.Save(stream);
  CQVPOPCtrl loaded(PlatformSocketLayer(), &silent);
  loaded.OnResetState();
  PropertyStream reread(stream.bytes());
  loaded.Load(reread);
  EXPECT_EQ(loaded.GetAttachmentFolder(), "/srv/attachments");
  // A form stored before the attachment members existed has the mailbox members: they come
  // before it.
  PropertyStream old_stream(test::StreamBefore(ctrl, "AttachmentFolder"));
  // The control holds the folder from the first load, so an empty result shows that the default
  // was applied.
  loaded.Load(old_stream);
  EXPECT_EQ(loaded.GetAttachmentFolder(), "");
  EXPECT_EQ(loaded.GetMessageSizeLimit(), 4096);
  EXPECT_EQ(loaded.GetTopLines(), 7);
  EXPECT_FALSE(old_stream.damaged());
  // The old stream already left the folder empty, so without this line the check after the reset
  // would pass even if the reset did nothing.
  loaded.SetAttachmentFolder("x");
  loaded.OnResetState();
  EXPECT_EQ(loaded.GetAttachmentFolder(), "");
}

// The bag holds only Version and UserName, so every other property is missing from it. HostName
// has no default and keeps its value; MailPort goes from 2110 to 110, RecvTimeout from 5 to -1,
// and the list box is dropped.
TEST_F(PopProperties, LoadTakesDefaultsOnlyWhereThePropertyHasOne) {
  ctrl.SetHostName("kept");
  ctrl.SetMailPort(2110);
  ctrl.SetRecvTimeout(5);
  ctrl.SetListBoxName(std::make_shared<DummyObject>());
  PropertyBag bag;
  // The high 16 bits are the major version and the low 16 the minor, so this is 2.3. A version
  // other than the one written by Save shows that the loaded number is kept as read.
  bag.Write("Version", Value::Long(0x00020003));
  bag.Write("UserName", Value::String("bob"));
  ctrl.Load(bag);
  EXPECT_EQ(ctrl.GetHostName(), "kept");
  EXPECT_EQ(ctrl.GetUserName(), "bob");
  EXPECT_EQ(ctrl.GetMailPort(), 110);
  EXPECT_EQ(ctrl.GetRecvTimeout(), -1);
  EXPECT_EQ(ctrl.GetListBoxName(), nullptr);
  EXPECT_EQ(ctrl.loaded_version(), 0x00020003u);
  // The setters above had marked the control modified, so this shows that Load clears the flag.
  EXPECT_FALSE(ctrl.IsModified());

  PropertyBag saved;
  ctrl.Save(saved);
  Value version;
  ASSERT_TRUE(saved.Read("Version", &version));
  EXPECT_EQ(version, Value::Long(0x00010000)) << "saving always writes 1.0";
}

// A reset is not a full wipe: the port and the timeout return to their defaults and the list box
// reference is released, but HostName survives, just as it survives a load that lacks it.
TEST_F(PopProperties, ResetRestoresDefaultsAndDropsTheListBox) {
  ctrl.SetHostName("kept");
  ctrl.SetMailPort(1);
  ctrl.SetSendTimeout(9);
  auto box = std::make_shared<DummyObject>();
  ctrl.SetListBoxName(box);
  ctrl.OnResetState();
  EXPECT_EQ(ctrl.GetHostName(), "kept");
  EXPECT_EQ(ctrl.GetMailPort(), 110);
  EXPECT_EQ(ctrl.GetSendTimeout(), -1);
  EXPECT_EQ(ctrl.GetListBoxName(), nullptr);
  EXPECT_EQ(box.use_count(), 1);
}

TEST(PopSounds, EachNumberPlaysItsPropertyWithTheEventFlags) {
  JournaledControl c;
  // Sound numbers are separate from dispids: number 1 plays MessageReceivedWAV, whose dispid is
  // 19. Numbers outside 1 to 8 still reach the player, with an empty file name.
  const struct {
    int32_t number;
    const char* file;
  } kCases[] = {
      {1, "message.wav"},
      {2, "stat.wav"},
      {3, "connect.wav"},
      {4, "wsa.wav"},
      {5, "closed.wav"},
      {6, "connection-closed.wav"},
      {7, "received.wav"},
      {8, "sent.wav"},
      {0, ""},
      {9, ""},
      {-1, ""},
  };
  for (const auto& k : kCases) {
    c.journal->Clear();
    c.ctrl.PlayEventSound(k.number);
    // Expects exactly one journal entry per call: number 2 gives "sound:stat.wav" and number 9
    // gives "sound:" with nothing after it.
    EXPECT_EQ(c.journal->log, std::vector<std::string>{std::string("sound:") + k.file}) << k.number;
    // The same flags go with each number, including the unknown ones.
    EXPECT_EQ(c.journal->sound_flags, std::vector<uint32_t>{0x20003u}) << k.number;
  }
  // The property is read when the sound plays.
  c.ctrl.SetSTATReceivedWAV("later.wav");
  c.journal->Clear();
  c.ctrl.PlayEventSound(CQVPOPCtrl::kSoundSTATReceived);
  EXPECT_EQ(c.journal->log, std::vector<std::string>{"sound:later.wav"});

  // The control is given only a pointer to this recorder, and the recorder is destroyed before the
  // control because it is declared later. It therefore has to be detached again before the test
  // ends.
  RecordingSoundPlayer recorder;
  c.ctrl.set_sound_player(&recorder);
  c.ctrl.PlayEventSound(CQVPOPCtrl::kSoundMessageReceived);
  // Stops the test if nothing was recorded, since the next line reads the first call.
  ASSERT_EQ(recorder.calls().size(), 1u);
  EXPECT_EQ(recorder.calls()[0].first, "message.wav");
  c.ctrl.set_sound_player(nullptr);  // back to the platform's player
  c.ctrl.SetMessageReceivedWAV("");
  EXPECT_EQ(c.ctrl.PlayEventSound(CQVPOPCtrl::kSoundMessageReceived), 0);
}

}  // namespace
}  // namespace test
}  // namespace qvmail
