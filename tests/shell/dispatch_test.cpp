// The dispatch entry that both hosts call: name look-up, the Invoke rules and their error codes,
// the coercion of put values, and what a put reports to the host.
#include "shell/dispatch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pop/pop_ctrl.h"
#include "smtp/smtp_ctrl.h"
#include "tests/framework/value_printer.h"
#include "tests/shell/shell_test_support.h"

namespace qvmail {
namespace {

// POP3 and SMTP DISPIDs used below.
constexpr int32_t kPopListBoxName = 1, kPopHostName = 2, kPopMailPort = 6, kPopRecvTimeout = 23,
                  kPopSTAT = 34;
// The same number means different members on the two controls: 2 is HostName for POP3 but MailPort
// for SMTP. ListBoxName is 1 on both, and a test below relies on that.
constexpr int32_t kSmtpListBoxName = 1, kSmtpMailPort = 2, kSmtpHostName = 3, kSmtpRecvTimeout = 20,
                  kSmtpNOOP = 30;

TEST(CreateControlByProgId, KnowsBothProgIdsInAnyLetterCase) {
  // Declared ahead of the loop so that it outlives the objects that are created with its address.
  SilentSoundPlayer silent;
  struct Case {
    const char* prog_id;
    const char* class_name;  // null: no control
  } cases[] = {
      {"QVMAIL.QVPOPCtrl.1", "QVPOP"},    // as registered
      {"qvmail.qvsmtpctrl.1", "QVSMTP"},  // letter case ignored
      {"QVMAIL.QVPOPCtrl", nullptr},      // the version suffix is part of the name
      {"QVPOP", nullptr},                 // a class name is not a ProgID
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto object = CreateControlByProgId(c.prog_id, PlatformSocketLayer(), &silent);
    if (c.class_name == nullptr) {
      EXPECT_EQ(object, nullptr) << c.prog_id;
    } else {
      // ASSERT, because the next lines dereference the object.
      ASSERT_NE(object, nullptr) << c.prog_id;
      EXPECT_STREQ(object->class_desc().name, c.class_name);
      EXPECT_STRNE(object->prog_id(), "");
    }
  }
}

// Setting the defaults must not count as a change: a new control that reported itself modified
// would look edited before the host had touched it.
TEST(CreateControlByProgId, NewControlHasItsDefaultsAndIsNotModified) {
  HostedControl pop(kPopProgId), smtp(kSmtpProgId);
  EXPECT_EQ(pop.Get(kPopMailPort), Value::Short(110));
  EXPECT_EQ(pop.Get(kPopRecvTimeout), Value::Long(-1));
  EXPECT_EQ(pop.Get(kPopListBoxName), Value::Object(nullptr));
  EXPECT_EQ(smtp.Get(kSmtpMailPort), Value::Short(25));
  EXPECT_FALSE(pop.object->control().IsModified());
  EXPECT_FALSE(smtp.object->control().IsModified());
}

TEST(DispatchGetIdOfName, IgnoresLetterCaseAndRefusesUnknownNames) {
  HostedControl pop(kPopProgId), smtp(kSmtpProgId);
  struct Case {
    // Plain pointers into the two controls above, which own the objects and live until the test
    // ends.
    AutomationControl* object;
    const char* name;
    HResult hr;
    int32_t dispid;
  } cases[] = {
      {pop.object.get(), "HostName", kSOk, 2},
      {pop.object.get(), "hostname", kSOk, 2},
      {smtp.object.get(), "HOSTNAME", kSOk, 3},  // like-named members differ per control
      {pop.object.get(), "connecttopopserver", kSOk, 36},
      {smtp.object.get(), "ExpandMailList", kSOk, 35},
      {smtp.object.get(), "aboutbox", kSOk, kDispIdAboutBox},
      {pop.object.get(), "HostNam", kDispEUnknownName, 0},  // a prefix is not a match
      {pop.object.get(), "HostNameX", kDispEUnknownName, 0},
      {pop.object.get(), "XMailer", kDispEUnknownName, 0},  // SMTP only
      {smtp.object.get(), "", kDispEUnknownName, 0},
      {pop.object.get(), "WSAError", kDispEUnknownName, 0},  // an event is not a member
  };
  for (const Case& c : cases) {
    // Reset for each row, so that a refused name is seen to leave 0 and not the DISPID found by
    // the row before.
    int32_t dispid = 0;
    EXPECT_EQ(c.object->GetIdOfName(c.name, &dispid), c.hr) << c.name;
    EXPECT_EQ(dispid, c.dispid) << c.name;
  }
}

// The property a refused call must leave as it was: its target, or else HostName.
int32_t WatchedProperty(const std::string& prog_id, int32_t dispid) {
  // A method or an unknown DISPID cannot be read with a get, so HostName stands in for it. For
  // POP3, 6 is watched as itself, while 34 (STAT) and 99 both become 2.
  if (prog_id == kPopProgId) {
    const auto* entry =
        FindDispatchEntry(kQVPOPTables.dispatch, kQVPOPTables.dispatch_count, dispid);
    return entry != nullptr && entry->kind != MemberKind::kMethod ? dispid : kPopHostName;
  }
  const auto* entry =
      FindDispatchEntry(kQVSMTPTables.dispatch, kQVSMTPTables.dispatch_count, dispid);
  return entry != nullptr && entry->kind != MemberKind::kMethod ? dispid : kSmtpHostName;
}

TEST(DispatchInvoke, RefusedCallsLeaveTheControlUntouched) {
  const auto object = std::make_shared<InertObject>();
  const std::vector<Value> none;
  // The rows go from the outside in. An unknown DISPID or flags that do not suit the member give
  // "member not found", then a wrong number of arguments gives "bad param count", and only then is
  // the value judged. So putref on a string property fails as not found whatever it carries, while
  // putref on ListBoxName gets as far as the value and fails on its type. 70000 exceeds 32767 and
  // overflows both as a number and as text.
  struct Case {
    const char* what;
    const char* prog_id;
    int32_t dispid;
    uint16_t flags;
    std::vector<Value> args;
    HResult hr;
  } cases[] = {
      {"unknown DISPID", kPopProgId, 99, kInvokePropertyGet, none, kDispEMemberNotFound},
      {"unknown DISPID call", kSmtpProgId, 0, kInvokeMethod, none, kDispEMemberNotFound},
      {"no flags", kPopProgId, kPopHostName, 0, none, kDispEMemberNotFound},
      {"put on a method",
       kPopProgId,
       kPopSTAT,
       kInvokePropertyPut,
       {Value::Short(1)},
       kDispEMemberNotFound},
      {"get-only of a method", kSmtpProgId, kSmtpNOOP, kInvokePropertyGet, none,
       kDispEMemberNotFound},
      {"call of a property", kPopProgId, kPopHostName, kInvokeMethod, none, kDispEMemberNotFound},
      {"putref of a string property",
       kSmtpProgId,
       kSmtpHostName,
       kInvokePropertyPutRef,
       {Value::Object(object)},
       kDispEMemberNotFound},
      {"get with an argument",
       kPopProgId,
       kPopHostName,
       kInvokePropertyGet,
       {Value::Short(1)},
       kDispEBadParamCount},
      {"put without a value", kPopProgId, kPopHostName, kInvokePropertyPut, none,
       kDispEBadParamCount},
      {"put with two values",
       kSmtpProgId,
       kSmtpHostName,
       kInvokePropertyPut,
       {Value::String("a"), Value::String("b")},
       kDispEBadParamCount},
      {"call with an argument",
       kPopProgId,
       kPopSTAT,
       kInvokeMethod,
       {Value::Short(1)},
       kDispEBadParamCount},
      {"text that is no number",
       kPopProgId,
       kPopMailPort,
       kInvokePropertyPut,
       {Value::String("abc")},
       kDispETypeMismatch},
      {"empty text into a number",
       kSmtpProgId,
       kSmtpMailPort,
       kInvokePropertyPut,
       {Value::String("")},
       kDispETypeMismatch},
      {"number beyond a short",
       kPopProgId,
       kPopMailPort,
       kInvokePropertyPut,
       {Value::Long(70000)},
       kDispEOverflow},
      {"text beyond a short",
       kSmtpProgId,
       kSmtpMailPort,
       kInvokePropertyPut,
       {Value::String("70000")},
       kDispEOverflow},
      {"object into a number",
       kPopProgId,
       kPopMailPort,
       kInvokePropertyPut,
       {Value::Object(object)},
       kDispETypeMismatch},
      {"putref of a string",
       kSmtpProgId,
       kSmtpListBoxName,
       kInvokePropertyPutRef,
       {Value::String("List1")},
       kDispETypeMismatch},
      {"put of a string to an object",
       kPopProgId,
       kPopListBoxName,
       kInvokePropertyPut,
       {Value::String("List1")},
       kDispETypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new control for each row, so that its notification and event records start empty and the
    // modified flag starts clear.
    HostedControl hosted(c.prog_id);
    const int32_t watched = WatchedProperty(c.prog_id, c.dispid);
    // Read through the same dispatch entry before the call, to compare with the value after it.
    const Value before = hosted.Get(watched);
    // A marker that no refused call may overwrite: the caller's result must stay as it was, not
    // even be set to Empty.
    Value result = Value::String("untouched");
    EXPECT_EQ(hosted.object->Invoke(c.dispid, c.flags, c.args, &result), c.hr);
    EXPECT_EQ(result, Value::String("untouched"));
    EXPECT_TRUE(hosted.notify->dispids.empty());
    EXPECT_TRUE(hosted.events->dispids.empty());  // no method ran
    EXPECT_FALSE(hosted.object->control().IsModified());
    EXPECT_EQ(hosted.Get(watched), before);
  }
}

// The value is converted to the property's own type before it is stored, so a later get returns
// that type and not the one that was put. True becomes -1 because an Automation True has all bits
// set. Blanks around a number are accepted, and Empty turns into an empty string.
TEST(DispatchInvoke, PutCoercesTheValueToThePropertyType) {
  struct Case {
    const char* what;
    const char* prog_id;
    int32_t dispid;
    Value in;
    Value stored;
  } cases[] = {
      {"text to a short", kPopProgId, kPopMailPort, Value::String("110"), Value::Short(110)},
      {"text with blanks", kSmtpProgId, kSmtpMailPort, Value::String(" 2525 "), Value::Short(2525)},
      {"long to a short", kSmtpProgId, kSmtpMailPort, Value::Long(587), Value::Short(587)},
      {"True to a short", kPopProgId, kPopMailPort, Value::Bool(true), Value::Short(-1)},
      {"short to a long", kPopProgId, kPopRecvTimeout, Value::Short(300), Value::Long(300)},
      {"number to text", kSmtpProgId, kSmtpHostName, Value::Long(42), Value::String("42")},
      {"Empty to text", kPopProgId, kPopHostName, Value(), Value::String("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostedControl hosted(c.prog_id);
    Value result = Value::String("untouched");
    EXPECT_EQ(hosted.object->Invoke(c.dispid, kInvokePropertyPut, {c.in}, &result), kSOk);
    // A put that succeeds sets the result to Empty, unlike a refused call, which leaves it alone.
    EXPECT_TRUE(result.is_empty());
    EXPECT_EQ(hosted.Get(c.dispid), c.stored);
  }
}

// The POP3 constant serves both controls, as ListBoxName is DISPID 1 on each.
TEST(DispatchInvoke, ObjectPropertyTakesPutAndPutRefOfObjectsAndNothing) {
  for (const char* prog_id : {kPopProgId, kSmtpProgId}) {
    SCOPED_TRACE(prog_id);
    HostedControl hosted(prog_id);
    // Kept in local variables so that their use counts can show whether the control still holds a
    // reference.
    const ObjectRef first = std::make_shared<InertObject>();
    const ObjectRef second = std::make_shared<InertObject>();
    // JScript assigns an object with a plain put, VBScript's Set with a putref.
    EXPECT_EQ(hosted.Put(kPopListBoxName, Value::Object(first)), kSOk);
    EXPECT_EQ(hosted.Get(kPopListBoxName).object_value(), first);
    EXPECT_EQ(hosted.object->Invoke(kPopListBoxName, kInvokePropertyPutRef, {Value::Object(second)},
                                    nullptr),
              kSOk);
    EXPECT_EQ(hosted.Get(kPopListBoxName).object_value(), second);
    // One owner is left, the local variable. The copies made for the calls were temporaries that
    // ended with their statements, so a higher count would mean the control had kept the old
    // object.
    EXPECT_EQ(first.use_count(), 1);  // the replaced reference was released
    EXPECT_EQ(hosted.object->Invoke(kPopListBoxName, kInvokePropertyPutRef,
                                    {Value::Object(nullptr)}, nullptr),
              kSOk);
    // Clearing the property gives back an object value holding null, the same as on a new control,
    // and not Empty.
    EXPECT_EQ(hosted.Get(kPopListBoxName), Value::Object(nullptr));
    EXPECT_EQ(second.use_count(), 1);
  }
}

// A caller that does not want the result passes null, which has to work for a get, for a get
// combined with a call, and for a put. The last check shows that the put still took effect.
TEST(DispatchInvoke, ResultMayBeNull) {
  HostedControl pop(kPopProgId), smtp(kSmtpProgId);
  EXPECT_EQ(pop.object->Invoke(kPopHostName, kInvokePropertyGet, {}, nullptr), kSOk);
  EXPECT_EQ(smtp.object->Invoke(kSmtpMailPort, kInvokePropertyGet | kInvokeMethod, {}, nullptr),
            kSOk);
  EXPECT_EQ(pop.object->Invoke(kPopMailPort, kInvokePropertyPut, {Value::Short(995)}, nullptr),
            kSOk);
  EXPECT_EQ(pop.Get(kPopMailPort), Value::Short(995));
}

TEST(DispatchInvoke, MethodCallReturnsItsStatusAndGetOrCallReadsAProperty) {
  HostedControl smtp(kSmtpProgId);
  // Short time-outs, since a command without a connection may wait for them before it fails.
  ASSERT_EQ(smtp.Put(kSmtpRecvTimeout, Value::Long(300)), kSOk);
  ASSERT_EQ(smtp.Put(kSmtpRecvTimeout + 1, Value::Long(300)), kSOk);  // SendTimeout
  // Drop whatever was recorded during the set-up, so that the check for events further down sees
  // only those of the NOOP call.
  smtp.events->dispids.clear();
  Value status;
  // Without a connection the command fails, but it runs and returns a 16-bit status.
  EXPECT_EQ(smtp.object->Invoke(kSmtpNOOP, kInvokeMethod, {}, &status), kSOk);
  // Only the type is checked: Invoke itself succeeds, and the command's failure is carried in the
  // status it returns.
  EXPECT_EQ(status.type(), VarType::kShort);
  EXPECT_FALSE(smtp.events->dispids.empty());
  // Script hosts that cannot tell a property from a method ask for both.
  Value port;
  // With both flags set, a property is read as by a plain get. The get flag alone on a method is
  // refused, as the table of refused calls shows.
  EXPECT_EQ(smtp.object->Invoke(kSmtpMailPort, kInvokeMethod | kInvokePropertyGet, {}, &port),
            kSOk);
  EXPECT_EQ(port, Value::Short(25));
}

// The POP3 result properties take a write without error and ignore it.
TEST(DispatchInvoke, PopResultPropertiesIgnoreWrites) {
  HostedControl pop(kPopProgId);
  for (int32_t dispid : {7, 8, 9, 10, 11, 12, 14}) {
    SCOPED_TRACE(dispid);
    const Value before = pop.Get(dispid);
    // DISPID 10 is numeric, so it needs a number here: text such as "written" would fail in the
    // conversion before the write could be ignored.
    const Value written = dispid == 10 ? Value::Short(5) : Value::String("written");
    EXPECT_EQ(pop.Put(dispid, written), kSOk);
    EXPECT_EQ(pop.Get(dispid), before);
  }
  // A refused coercion still fails, as for any property.
  EXPECT_EQ(pop.Put(10, Value::String("abc")), kDispETypeMismatch);
  // Neither the ignored writes nor the refused one may notify the host or mark the control
  // modified.
  EXPECT_TRUE(pop.notify->dispids.empty());
  EXPECT_FALSE(pop.object->control().IsModified());
}

// The sample has to differ from the property's default, or reading it back would not prove that it
// was stored; 2525 is neither 110 nor 25. The names are looked at before the type because Security
// would refuse 2525 and AuthMechanism would refuse "value of AuthMechanism".
Value SampleOf(VarType type, const std::string& name) {
  // The properties with a list of values take one of theirs.
  if (name == "Security") return Value::Short(2);
  if (name == "AuthMechanism") return Value::String("LOGIN");
  if (name == "VerifyCertificate") return Value::Bool(false);  // the one that defaults to True
  switch (type) {
    case VarType::kShort:
      return Value::Short(2525);
    case VarType::kLong:
      return Value::Long(1500);
    case VarType::kObject:
      return Value::Object(std::make_shared<InertObject>());
    case VarType::kBool:
      return Value::Bool(true);  // every Boolean property defaults to False
    default:
      return Value::String("value of " + name);
  }
}

// Every writable property stores, marks modified, then tells the host its own DISPID;
// ListBoxName tells the host first and marks modified afterwards.
template <class C>
void ExpectEveryPutNotifiesItsOwnDispId(const ControlTables<C>& tables, const char* prog_id,
                                        const std::set<std::string>& ignored) {
  // Going through the control's own table means that a newly added property is tested without
  // being listed here. One that ignores writes must be added to the ignored names, or the
  // read-back below fails.
  for (size_t i = 0; i < tables.dispatch_count; ++i) {
    const DispatchEntry<C>& entry = tables.dispatch[i];
    if (entry.kind == MemberKind::kMethod || ignored.count(entry.name) != 0) continue;
    SCOPED_TRACE(std::string(prog_id) + " " + entry.name);
    // A new control for each property, so that exactly one notification is expected and the
    // modified flag starts clear.
    HostedControl hosted(prog_id);
    const Value value = SampleOf(entry.type, entry.name);
    ASSERT_EQ(hosted.Put(entry.dispid, value), kSOk);
    EXPECT_EQ(hosted.Get(entry.dispid), value);
    // ASSERT, because the first element of the parallel list is read just below.
    ASSERT_EQ(hosted.notify->dispids, std::vector<int32_t>{entry.dispid});
    const bool member = entry.kind == MemberKind::kMemberProperty;
    // The flag was recorded at the moment of the notification. For a member property it must still
    // be clear then, for the others already set. The message is printed on failure, so it names
    // the wrong order that was seen.
    EXPECT_EQ(hosted.notify->modified_when_notified[0], !member)
        << (member ? "notified after marking modified" : "notified before marking modified");
    EXPECT_TRUE(hosted.object->control().IsModified());
    EXPECT_TRUE(hosted.events->dispids.empty());
  }
}

// Security and AuthMechanism refuse values outside their lists with error 380, the value and
// the modified flag unchanged and nobody notified; read-only members ignore writes.
TEST(DispatchInvoke, SecurityMembersRefuseValuesOutsideTheirLists) {
  struct Case {
    const char* prog_id;
    int32_t first;  // DISPID of Security
  } kCases[] = {{kPopProgId, 39}, {kSmtpProgId, 38}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.prog_id);
    HostedControl hosted(c.prog_id);
    // Both controls lay these members out alike, so offsets from Security suffice: POP3 has 39, 42
    // and 43, SMTP has 38, 41 and 42.
    const int32_t security = c.first, status = c.first + 3, mechanism = c.first + 4;
    // These three fit in a short, so conversion succeeds and the refusal comes from the check
    // against the list.
    for (int16_t bad : {-1, 3, 32767}) {
      EXPECT_EQ(hosted.Put(security, Value::Short(bad)), kCtlEInvalidPropertyValue) << bad;
    }
    // The text is converted first and then refused as the number 7, which is why this is an
    // invalid value and not a type mismatch.
    EXPECT_EQ(hosted.Put(security, Value::String("7")), kCtlEInvalidPropertyValue);
    EXPECT_EQ(hosted.Get(security), Value::Short(0));
    // "plain " is refused for its trailing blank: letter case is forgiven, blanks are not.
    for (const char* bad : {"CRAM-MD5", "plain ", "GSSAPI"}) {
      EXPECT_EQ(hosted.Put(mechanism, Value::String(bad)), kCtlEInvalidPropertyValue) << bad;
    }
    EXPECT_EQ(hosted.Get(mechanism), Value::String(""));
    // Checked before the accepted put further down, which would notify the host and set the flag.
    EXPECT_TRUE(hosted.notify->dispids.empty());
    EXPECT_FALSE(hosted.object->control().IsModified());
    EXPECT_EQ(hosted.Put(status, Value::String("forged")), kSOk);
    EXPECT_EQ(hosted.Get(status), Value::String(""));
    // An accepted name is stored in its listed spelling, so "login" reads back as "LOGIN".
    EXPECT_EQ(hosted.Put(mechanism, Value::String("login")), kSOk);
    EXPECT_EQ(hosted.Get(mechanism), Value::String("LOGIN"));
    EXPECT_STREQ(DescribeHResult(kCtlEInvalidPropertyValue), "Invalid property value");
  }
}

TEST(DispatchInvoke, EveryPutNotifiesItsOwnDispIdInTheDocumentedOrder) {
  // The names in braces are members that take a write without error and ignore it, so they can
  // neither read back the sample nor notify.
  ExpectEveryPutNotifiesItsOwnDispId(
      kQVPOPTables, kPopProgId,
      {"Message", "MessageBody", "Sender", "TotalMessages", "MessageHeader", "MessageSubject",
       "MessageDate", "SecurityStatus", "Capabilities", "DecodedSubject", "DecodedSender",
       "MessageText", "Attachments", "Truncated", "UniqueID", "LastReply"});
  ExpectEveryPutNotifiesItsOwnDispId(kQVSMTPTables, kSmtpProgId,
                                     {"SecurityStatus", "Capabilities", "LastReply"});
}

}  // namespace
}  // namespace qvmail
