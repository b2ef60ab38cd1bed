// The SMTP control without a server: properties, persistence, reset, sounds, composition and
// the list-box calls.
#include "smtp/smtp_ctrl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/text_bag.h"
#include "smtp/smtp_text.h"
#include "tests/smtp/smtp_test_util.h"
#include "tests/support/stored_forms.h"

namespace qvmail {
namespace {

using test::EventLog;
using test::RecordingListBox;

// Logs each notification together with the modified flag at that moment.
class NotifyLog : public PropertyNotifySink {
 public:
  // Takes the control to question on each notification. The pointer is not owned, so the control
  // must be alive whenever OnChanged can run.
  explicit NotifyLog(const ControlBase* control) : control_(control) {}
  // Reads the flag inside the callback, which is what makes the order visible: true means the
  // control was marked modified before it notified, false that it notified first.
  void OnChanged(int32_t dispid) override { seen.push_back({dispid, control_->IsModified()}); }
  std::vector<std::pair<int32_t, bool>> seen;

 private:
  const ControlBase* control_;
};

// Gives each test a control that has been reset once, with recorders for sounds and events.
// Members are built in the order declared, so sounds_ must come before ctrl_, which receives its
// address, and it is also destroyed after it. log_ is ready by the time the constructor body
// passes it to AdviseEvents.
class SmtpControl : public testing::Test {
 protected:
  SmtpControl() : ctrl_(PlatformSocketLayer(), &sounds_) {
    ctrl_.OnResetState();
    ctrl_.AdviseEvents(log_);
  }
  RecordingSoundPlayer sounds_;
  CQVSMTPCtrl ctrl_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
};

TEST_F(SmtpControl, NewControlHasTheDefaults) {
  CQVSMTPCtrl fresh;  // as constructed, before any reset
  // The same expectations run on a control that was just constructed and on one that was reset, so
  // a default changed in one of the two places fails here.
  for (CQVSMTPCtrl* c : {&fresh, &ctrl_}) {
    EXPECT_EQ(c->GetMailPort(), 25);
    EXPECT_EQ(c->GetRecvTimeout(), -1);
    EXPECT_EQ(c->GetSendTimeout(), -1);
    EXPECT_EQ(c->GetXMailer(), "Vornel Tavrel ActiveX Mail Control");
    EXPECT_EQ(c->GetListBoxName(), nullptr);
    for (const std::string* s :
         {&c->GetHostName(), &c->GetHostAddress(), &c->GetSender(), &c->GetDomainName(),
          &c->GetRecipient(), &c->GetMailList(), &c->GetMessageBody(), &c->GetMessageSubject(),
          &c->GetBC(), &c->GetCC(), &c->GetWSAErrorWAV(), &c->GetSocketClosedWAV(),
          &c->GetPacketReceivedWAV(), &c->GetPacketSentWAV(), &c->GetListBoxPopulatedWAV(),
          &c->GetSMTPServerConnectionWAV(), &c->GetSMTPServerConnectionClosedWAV()}) {
      EXPECT_EQ(*s, "");
    }
    // The date stays empty until a message is composed.
    EXPECT_EQ(c->date_text(), "");
    EXPECT_FALSE(c->GetFastReply());
  }
}

TEST_F(SmtpControl, EveryWriteMarksModifiedThenNotifiesItsDispid) {
  using Write = std::function<void(CQVSMTPCtrl&)>;
  // One row for each plain setter, with the dispatch id it must report. Id 1, ListBoxName, is left
  // out because its order of steps differs; it is checked after the loop.
  const struct {
    int32_t dispid;
    Write write;
  } kCases[] = {
      {2, [](CQVSMTPCtrl& c) { c.SetMailPort(2525); }},
      {3, [](CQVSMTPCtrl& c) { c.SetHostName("h"); }},
      {4, [](CQVSMTPCtrl& c) { c.SetHostAddress("h"); }},
      {5, [](CQVSMTPCtrl& c) { c.SetSender("h"); }},
      {6, [](CQVSMTPCtrl& c) { c.SetDomainName("h"); }},
      {7, [](CQVSMTPCtrl& c) { c.SetRecipient("h"); }},
      {8, [](CQVSMTPCtrl& c) { c.SetMailList("h"); }},
      {9, [](CQVSMTPCtrl& c) { c.SetMessageBody("h"); }},
      {10, [](CQVSMTPCtrl& c) { c.SetMessageSubject("h"); }},
      {11, [](CQVSMTPCtrl& c) { c.SetBC("h"); }},
      {12, [](CQVSMTPCtrl& c) { c.SetCC("h"); }},
      {13, [](CQVSMTPCtrl& c) { c.SetWSAErrorWAV("h"); }},
      {14, [](CQVSMTPCtrl& c) { c.SetSocketClosedWAV("h"); }},
      {15, [](CQVSMTPCtrl& c) { c.SetPacketReceivedWAV("h"); }},
      {16, [](CQVSMTPCtrl& c) { c.SetPacketSentWAV("h"); }},
      {17, [](CQVSMTPCtrl& c) { c.SetListBoxPopulatedWAV("h"); }},
      {18, [](CQVSMTPCtrl& c) { c.SetSMTPServerConnectionWAV("h"); }},
      {19, [](CQVSMTPCtrl& c) { c.SetSMTPServerConnectionClosedWAV("h"); }},
      {20, [](CQVSMTPCtrl& c) { c.SetRecvTimeout(5); }},
      {21, [](CQVSMTPCtrl& c) { c.SetSendTimeout(5); }},
      {22, [](CQVSMTPCtrl& c) { c.SetXMailer(""); }},
      {37, [](CQVSMTPCtrl& c) { c.SetFastReply(true); }},
  };
  for (const auto& c : kCases) {
    // A new control for each row, so the modified flag starts clear and the log holds nothing from
    // earlier writes.
    CQVSMTPCtrl control;
    auto notes = std::make_shared<NotifyLog>(&control);
    control.AdvisePropertyNotify(notes);
    c.write(control);
    // The whole log is compared, so a second notification or a wrong id fails as well as a wrong
    // order.
    EXPECT_EQ(notes->seen, (std::vector<std::pair<int32_t, bool>>{{c.dispid, true}})) << c.dispid;
  }

  // ListBoxName tells the container first and marks the control modified afterwards.
  CQVSMTPCtrl control;
  auto notes = std::make_shared<NotifyLog>(&control);
  control.AdvisePropertyNotify(notes);
  auto box = std::make_shared<RecordingListBox>();
  control.SetListBoxName(box);
  // The flag was still false during the notification, and the next check finds it true once the
  // setter has returned.
  EXPECT_EQ(notes->seen, (std::vector<std::pair<int32_t, bool>>{{1, false}}));
  EXPECT_TRUE(control.IsModified());
  EXPECT_EQ(control.GetListBoxName(), box);
}

TEST_F(SmtpControl, SavesEveryPropertyUnderItsNameInExchangeOrder) {
  // A list box is held during the save, so that the final check can show that saving does not
  // release it.
  ctrl_.SetListBoxName(std::make_shared<RecordingListBox>());
  PropertyBag bag;
  ctrl_.Save(bag);
  std::vector<std::string> names;
  // Takes the names in the order the bag holds them; the values do not matter here.
  for (const auto& entry : bag.entries()) names.push_back(entry.first);
  // The order is part of the stored format: a stream written before a property existed simply ends
  // earlier. New properties therefore belong at the end, and moving an existing one would break
  // the loading of stored streams.
  const std::vector<std::string> kOrder = {"Version",
                                           "_ExtentX",
                                           "_ExtentY",
                                           "SMTPServerConnectionWAV",
                                           "SMTPServerConnectionClosedWAV",
                                           "ListBoxPopulatedWAV",
                                           "PacketReceivedWAV",
                                           "PacketSentWAV",
                                           "SocketClosedWAV",
                                           "WSAErrorWAV",
                                           "RecvTimeout",
                                           "SendTimeout",
                                           "MailPort",
                                           "HostName",
                                           "HostAddress",
                                           "DomainName",
                                           "Sender",
                                           "Recipient",
                                           "MailList",
                                           "MessageBody",
                                           "MessageSubject",
                                           "CC",
                                           "BC",
                                           "ListBoxName",
                                           "XMailer",
                                           "FastReply",
                                           "Security",
                                           "VerifyCertificate",
                                           "TrustedCertificates",
                                           "AuthMechanism",
                                           "UserName",
                                           "Password",
                                           "Attachments",
                                           "MessageSource",
                                           "DataPieceSize"};
  EXPECT_EQ(names, kOrder);
  EXPECT_NE(ctrl_.GetListBoxName(), nullptr);  // saving leaves the reference held
}

// FastReply is stored after every classic property, so a form stored without it (a bag without
// the name, a stream that ends before it) loads the classic behaviour.
TEST_F(SmtpControl, FastReplyRoundTripsAndOldFormsLoadFalse) {
  // XMailer is stored directly before FastReply, so finding it intact later shows that the
  // shortened stream was read right up to the cut.
  ctrl_.SetXMailer("mailer");
  ctrl_.SetFastReply(true);
  PropertyStream stream;
  ctrl_.Save(stream);
  CQVSMTPCtrl loaded;
  PropertyStream reread(stream.bytes());
  loaded.Load(reread);
  EXPECT_TRUE(loaded.GetFastReply());

  // loaded still holds true from the first load, so a false afterwards proves that the missing
  // property was set back and not just left alone.
  PropertyStream old_stream(test::StreamBefore(ctrl_, "FastReply"));
  loaded.Load(old_stream);
  EXPECT_FALSE(loaded.GetFastReply());
  EXPECT_EQ(loaded.GetXMailer(), "mailer");
  // A stream that ends between two properties is an older form, not a broken one.
  EXPECT_FALSE(old_stream.damaged());

  PropertyBag bag;
  ctrl_.Save(bag);
  PropertyBag old_bag;
  for (const auto& entry : bag.entries()) {
    // Copies each entry except FastReply, which gives a bag as it would look if stored without
    // that property.
    if (entry.first != "FastReply") old_bag.Write(entry.first, entry.second);
  }
  // Set to true again so that a load which ignored the missing name would be noticed. The same is
  // done before the reset below.
  loaded.SetFastReply(true);
  loaded.Load(old_bag);
  EXPECT_FALSE(loaded.GetFastReply());
  loaded.SetFastReply(true);
  loaded.OnResetState();
  EXPECT_FALSE(loaded.GetFastReply());
}

// UserName and Password round-trip after the shared members; a form stored before them loads
// empty ones, and a bag holding a Password is the secret kind (owner-only when written).
TEST_F(SmtpControl, AccountRoundTripsAfterTheSharedMembers) {
  ctrl_.SetUserName("alice");
  ctrl_.SetPassword("alicepw");
  // This setter can refuse a value, so its result is asserted before the round trip relies on it.
  ASSERT_EQ(ctrl_.SetSecurity(kSecurityUpgrade), kSOk);
  PropertyStream stream;
  ctrl_.Save(stream);
  CQVSMTPCtrl loaded;
  PropertyStream reread(stream.bytes());
  loaded.Load(reread);
  EXPECT_EQ(loaded.GetUserName(), "alice");
  EXPECT_EQ(loaded.GetPassword(), "alicepw");
  EXPECT_EQ(loaded.GetSecurity(), kSecurityUpgrade);
  // Security comes before UserName and Password in the stored order, so cutting there removes all
  // three. loaded holds the values of the first load, which the second must replace with empty
  // strings and kSecurityPlaintext.
  PropertyStream old_stream(test::StreamBefore(ctrl_, "Security"));
  loaded.Load(old_stream);
  EXPECT_EQ(loaded.GetUserName(), "");
  EXPECT_EQ(loaded.GetPassword(), "");
  EXPECT_EQ(loaded.GetSecurity(), kSecurityPlaintext);
  EXPECT_FALSE(old_stream.damaged());
  PropertyBag bag;
  ctrl_.Save(bag);
  Value password;
  // The password must be found under kSecretPropertyName, the name that marks a bag as the secret
  // kind; storing it under another name would lose that mark.
  ASSERT_TRUE(bag.Read(kSecretPropertyName, &password));
  EXPECT_EQ(password, Value::String("alicepw"));
}

TEST_F(SmtpControl, LoadTakesDefaultsOnlyWhereThePropertyHasOne) {
  ctrl_.SetMessageBody("body");
  ctrl_.SetCC("c@x");
  // Set to empty on purpose: XMailer has a non-empty default, so this shows that a stored empty
  // string is not mistaken for a missing one.
  ctrl_.SetXMailer("");
  ctrl_.SetMailPort(2525);
  PropertyBag saved;
  ctrl_.Save(saved);

  CQVSMTPCtrl loaded;
  // Differs from both the saved value and the default, so the result can only have come from the
  // bag.
  loaded.SetXMailer("other");
  loaded.Load(saved);
  EXPECT_EQ(loaded.GetMessageBody(), "body");  // the message is persisted too
  EXPECT_EQ(loaded.GetCC(), "c@x");
  EXPECT_EQ(loaded.GetXMailer(), "");  // an empty XMailer stays empty
  EXPECT_EQ(loaded.GetMailPort(), 2525);
  EXPECT_EQ(loaded.loaded_version(), kPersistVersion10);

  PropertyBag sparse;  // a stored state that lacks most names
  sparse.Write("HostName", Value::String("smtp.x"));
  // Recipient has no default, so a load that does not find the name leaves it as it is. MailPort,
  // XMailer and RecvTimeout go back to their defaults instead, 2525 becoming 25, and the list box
  // is dropped.
  loaded.SetRecipient("kept");
  loaded.SetListBoxName(std::make_shared<RecordingListBox>());
  loaded.Load(sparse);
  EXPECT_EQ(loaded.GetHostName(), "smtp.x");
  EXPECT_EQ(loaded.GetXMailer(), kDefaultXMailer);
  EXPECT_EQ(loaded.GetMailPort(), 25);
  EXPECT_EQ(loaded.GetRecvTimeout(), -1);
  EXPECT_EQ(loaded.GetRecipient(), "kept");
  EXPECT_EQ(loaded.GetListBoxName(), nullptr);
}

TEST_F(SmtpControl, ResetRestoresDefaultsAndDropsTheListBox) {
  auto box = std::make_shared<RecordingListBox>();
  ctrl_.SetListBoxName(box);
  ctrl_.SetMailPort(1);
  ctrl_.SetSendTimeout(7);
  ctrl_.SetXMailer("x");
  // Sender has no default and must survive the reset, as Recipient survives a load that lacks it.
  ctrl_.SetSender("keeps@x");
  ctrl_.OnResetState();
  EXPECT_EQ(ctrl_.GetListBoxName(), nullptr);
  // Just the test's own pointer is left. A count of 2 would mean that the control still kept the
  // list box alive.
  EXPECT_EQ(box.use_count(), 1);  // the reference was released
  EXPECT_EQ(ctrl_.GetMailPort(), 25);
  EXPECT_EQ(ctrl_.GetSendTimeout(), -1);
  EXPECT_EQ(ctrl_.GetXMailer(), kDefaultXMailer);
  EXPECT_EQ(ctrl_.GetSender(), "keeps@x");
}

TEST_F(SmtpControl, PlayEventSoundNumbersTheSoundProperties) {
  // Each file is named after the number its property should have, so the order of these calls
  // spells out the numbering: 1 is ListBoxPopulatedWAV and 7 is PacketSentWAV.
  ctrl_.SetListBoxPopulatedWAV("1.wav");
  ctrl_.SetSMTPServerConnectionWAV("2.wav");
  ctrl_.SetWSAErrorWAV("3.wav");
  ctrl_.SetSocketClosedWAV("4.wav");
  ctrl_.SetSMTPServerConnectionClosedWAV("5.wav");
  ctrl_.SetPacketReceivedWAV("6.wav");
  ctrl_.SetPacketSentWAV("7.wav");
  // Runs one step past both ends and through 0, so numbers outside 1 to 7 are covered too.
  for (int32_t number = -1; number <= 8; ++number) {
    const std::string want =
        number >= 1 && number <= 7 ? std::to_string(number) + ".wav" : std::string();
    sounds_.clear();
    EXPECT_EQ(ctrl_.PlayEventSound(number), want.empty() ? 0 : 1) << number;
    // The player is called exactly once for each number. For 0 or 8 it gets an empty name and the
    // result is 0; for 3 it gets 3.wav and the result is 1.
    EXPECT_EQ(sounds_.calls(),
              (std::vector<std::pair<std::string, uint32_t>>{{want, kEventSoundFlags}}))
        << number;
  }
}

TEST_F(SmtpControl, ComposeMessageUsesThePropertiesAndRecordsTheDate) {
  ctrl_.SetRecipient("a@x, b@x");
  ctrl_.SetCC("c@x");
  ctrl_.SetBC("secret@x");
  ctrl_.SetSender("s@x");
  ctrl_.SetMessageSubject("Sub");
  ctrl_.SetMessageBody("line");
  // Must run before date_text() is read, because composing is what records the date.
  const std::string text = ctrl_.ComposeMessage();
  // Asserted first because the expected text is built from date_text() itself: an empty date would
  // match on both sides and go unnoticed.
  ASSERT_EQ(ctrl_.date_text().size(), 31u);
  // Fixes the order of the headers, the empty line that ends them and the line break added after
  // the body.
  EXPECT_EQ(text, "To: a@x, b@x\r\nCC: c@x\r\nFrom: s@x\r\nDate: " + ctrl_.date_text() +
                      "\r\nSubject: Sub\r\nX-Mailer: " + kDefaultXMailer + "\r\n\r\nline\r\n");
  EXPECT_EQ(text.find("secret"), std::string::npos);  // BC never appears
}

TEST_F(SmtpControl, ListBoxCallsGoByNameAndReportFailureByResult) {
  // Without a list box both calls report 0 and do nothing else.
  EXPECT_EQ(ctrl_.ClearListBox(), 0);  // no object
  EXPECT_EQ(ctrl_.AddListBoxItem("m"), 0);

  auto box = std::make_shared<RecordingListBox>();
  ctrl_.SetListBoxName(box);
  EXPECT_EQ(ctrl_.ClearListBox(), 1);
  EXPECT_EQ(ctrl_.AddListBoxItem("m"), 1);
  // The call still reaches the list box, so AddItem:n is recorded below, but its failure turns the
  // result into 0.
  box->add_item_result = kEFail;
  EXPECT_EQ(ctrl_.AddListBoxItem("n"), 0);
  // Now the name AddItem cannot be found on the object, so no call is made and no AddItem:o
  // appears in the record.
  box->has_add_item = false;
  EXPECT_EQ(ctrl_.AddListBoxItem("o"), 0);
  EXPECT_EQ(box->calls, (std::vector<std::string>{"Clear", "AddItem:m", "AddItem:n"}));
}

TEST_F(SmtpControl, FillListBoxAddsEachEntryThenAnnounces) {
  ctrl_.SetListBoxPopulatedWAV("filled.wav");
  // A reply of several lines, where a hyphen after the code means that more follow and a blank
  // marks the last. The code and the character after it are cut off, so 250-<a@x> becomes the item
  // <a@x>.
  const std::string kReply = "250-<a@x>\r\n250-<b@x>\r\n250 <c@x>\r\n";
  // The middle row shows that a failing AddItem does not end the loop: all three entries are still
  // offered. In the last row nothing is recorded, as the object has no such method.
  const struct {
    const char* name;
    std::function<void(RecordingListBox&)> setup;
    std::vector<std::string> calls;
  } kCases[] = {
      {"a working list box",
       [](RecordingListBox&) {},
       {"AddItem:<a@x>", "AddItem:<b@x>", "AddItem:<c@x>"}},
      {"AddItem fails",
       [](RecordingListBox& b) { b.add_item_result = kEFail; },
       {"AddItem:<a@x>", "AddItem:<b@x>", "AddItem:<c@x>"}},
      {"no AddItem", [](RecordingListBox& b) { b.has_add_item = false; }, {}},
  };
  for (const auto& c : kCases) {
    auto box = std::make_shared<RecordingListBox>();
    c.setup(*box);
    ctrl_.SetListBoxName(box);
    // The rows share one control, so both records are emptied before each fill to keep the rows
    // independent.
    log_->events.clear();
    sounds_.clear();
    ctrl_.FillListBoxFromReply(kReply);
    EXPECT_EQ(box->calls, c.calls) << c.name;
    // The event is fired once per fill, not once per entry, and whether or not the items could be
    // added.
    EXPECT_EQ(log_->events, std::vector<std::string>{"ListBoxPopulated"}) << c.name;
    EXPECT_EQ(sounds_.calls(),
              (std::vector<std::pair<std::string, uint32_t>>{{"filled.wav", kEventSoundFlags}}))
        << c.name;
  }
  ctrl_.SetListBoxName(nullptr);  // none at all: still announced
  log_->events.clear();
  ctrl_.FillListBoxFromReply(kReply);
  EXPECT_EQ(log_->events, std::vector<std::string>{"ListBoxPopulated"});
}

TEST_F(SmtpControl, CommandsWithoutAConnectionStillSendAndWait) {
  // Replaces the default of -1 with a finite timeout, so that the commands which wait for a reply
  // come back.
  ctrl_.SetRecvTimeout(100);
  auto box = std::make_shared<RecordingListBox>();
  ctrl_.SetListBoxName(box);
  // Without a connection the send fails and raises WSAError, yet most commands still announce
  // PacketSent and then return -1. RSET differs by returning 0, DATA by not announcing, and RCPT
  // by sending nothing when there are no recipients, which counts as success.
  const struct {
    const char* name;
    std::function<int16_t(CQVSMTPCtrl&)> call;
    int16_t status;
    std::vector<std::string> events;
  } kCases[] = {
      {"HELO", [](CQVSMTPCtrl& c) { return c.HELO(); }, -1, {"WSAError:38", "PacketSent"}},
      {"RSET", [](CQVSMTPCtrl& c) { return c.RSET(); }, 0, {"WSAError:38", "PacketSent"}},
      {"QUIT", [](CQVSMTPCtrl& c) { return c.QUIT(); }, -1, {"WSAError:38", "PacketSent"}},
      {"DATA", [](CQVSMTPCtrl& c) { return c.DATA(); }, -1, {"WSAError:38"}},  // no PacketSent
      {"EXPN", [](CQVSMTPCtrl& c) { return c.EXPN(); }, -1, {"WSAError:38", "PacketSent"}},
      {"RCPT, lists empty", [](CQVSMTPCtrl& c) { return c.RCPT(); }, 0, {}},  // nothing sent
  };
  // The rows run in order on one control. Events are cleared between them, but the list box record
  // is not, so the check after the loop covers all the commands together.
  for (const auto& c : kCases) {
    log_->events.clear();
    EXPECT_EQ(c.call(ctrl_), c.status) << c.name;
    EXPECT_EQ(log_->events, c.events) << c.name;
  }
  EXPECT_EQ(box->calls, std::vector<std::string>{"Clear"});  // EXPN cleared, never filled
  // No sound property is set, and the events then leave the player alone. PlayEventSound differs
  // here, as it passes even an empty name on to the player.
  EXPECT_TRUE(sounds_.calls().empty());
}

}  // namespace
}  // namespace qvmail
