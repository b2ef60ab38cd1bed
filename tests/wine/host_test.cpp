// QVMAIL.OCX driven as a late-bound host drives it: controls created by ProgID, every call by
// name through IDispatch, events through the host's own sink, persistence through the
// standard interfaces, and the real dovecot and exim on loopback for retrieval and sending.
// Needs the module registered in the Wine prefix; the peers' tests need QVMAIL_POP3_PORT and
// QVMAIL_SMTP_PORT (skipped without them unless QVMAIL_REQUIRE_PEERS=1).
#include <gtest/gtest.h>
#include <olectl.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/wine/com_host.h"

namespace qvmail {
namespace wine_test {
namespace {

// Exercises the two mail controls from outside, through COM and the helpers in com_host.h. A test
// creates its controls, drives them by name and compares return codes, property values and the
// events its sinks recorded. The references live in locals, which are gone when the fixture's
// TearDown asks the module whether it could unload, so a leaked object fails the test that caused
// it. Tests of calls, events, persistence and object interfaces need only the registered module;
// the last group also needs running mail servers. COM is initialised once in main, around the
// whole run.
constexpr char kPop[] = "QVMAIL.QVPOPCtrl.1";
constexpr char kSmtp[] = "QVMAIL.QVSMTPCtrl.1";

// Event DISPIDs.
constexpr DISPID kPopWSAError = 1, kPopSocketClosed = 2, kPopMessageReceived = 3,
                 kPopSTATReceived = 4, kPopPacketReceived = 5, kPopPacketSent = 6;
// Each control numbers its events separately: 2 is a received packet here but a closed socket in
// the POP3 list above, so a count must use the constants of the control the sink is connected to.
constexpr DISPID kSmtpPacketReceived = 2, kSmtpPacketSent = 3, kSmtpListBoxPopulated = 4,
                 kSmtpSocketClosed = 5;

// DllCanUnloadNow of the loaded module: S_OK once no object of it is alive.
HRESULT ModuleCanUnload() {
  // A module that is not loaded has no live objects, so it counts as unloadable. A missing export
  // gives E_FAIL, which makes the check in TearDown fail instead of passing unnoticed.
  HMODULE module = GetModuleHandleW(L"QVMAIL.OCX");
  if (module == nullptr) return S_OK;
  auto can_unload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  return can_unload != nullptr ? can_unload() : E_FAIL;
}

// Only the exact text 1 turns a missing peer from a skip into a failure; an unset variable or any
// other value leaves the tests skippable.
bool PeersRequired() {
  const char* v = std::getenv("QVMAIL_REQUIRE_PEERS");
  return v != nullptr && std::string(v) == "1";
}

// Must be a macro: FAIL and GTEST_SKIP return from the function they stand in, and from a helper
// function they would end only the helper while the test ran on. One missing port is enough to
// stop the test.
#define REQUIRE_PEERS()                                                         \
  do {                                                                          \
    if (EnvPort("QVMAIL_POP3_PORT") == 0 || EnvPort("QVMAIL_SMTP_PORT") == 0) { \
      if (PeersRequired()) {                                                    \
        FAIL() << "QVMAIL_REQUIRE_PEERS=1 but no peers";                        \
      } else {                                                                  \
        GTEST_SKIP() << "no peers";                                             \
      }                                                                         \
    }                                                                           \
  } while (0)

// Uses EXPECT because the fatal ASSERT macros can't be used in a function that returns a value.
// After a failure the caller gets an empty Auto and has to check it before going on.
Auto MakeControl(const char* prog_id) {
  HRESULT hr = S_OK;
  Auto control = Auto::Create(prog_id, &hr);
  EXPECT_TRUE(control) << prog_id << ": " << Hex(hr);
  return control;
}

// A control pointed at one of the peers with short time-outs.
Auto PeerControl(const char* prog_id, const char* port_variable) {
  Auto c = MakeControl(prog_id);
  // Stops before the property writes when creation failed; the caller's own ASSERT then ends the
  // test.
  if (!c) return c;
  EXPECT_EQ(c.Put("HostName", Var::Str("127.0.0.1")), S_OK);
  EXPECT_EQ(c.Put("MailPort", Var::I4(EnvPort(port_variable))), S_OK);
  EXPECT_EQ(c.Put("RecvTimeout", Var::I4(3000)), S_OK);
  EXPECT_EQ(c.Put("SendTimeout", Var::I4(2000)), S_OK);
  return c;
}

// Shared fixture for the groups named below, which are aliases of this one type. TearDown runs
// after the test body has returned, so the body's Auto, Ref and Var locals have already released
// what they held. A reference kept in a static or a global would make the check fail.
class ModuleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every test releases what it created: the module must have no object left alive.
    EXPECT_EQ(ModuleCanUnload(), S_OK) << "an object of the module is still alive";
  }
};

using Dispatch = ModuleTest;
using Events = ModuleTest;
using Persistence = ModuleTest;
using Peers = ModuleTest;
using Objects = ModuleTest;

TEST_F(Dispatch, NamesResolveCaseInsensitivelyPerControl) {
  Auto pop = MakeControl(kPop), smtp = MakeControl(kSmtp);
  // Of the cases below, AboutBox has the standard negative DISPID for that method, while the
  // properties and the other methods have small positive numbers particular to each control.
  ASSERT_TRUE(pop && smtp);
  struct Case {
    const Auto* control;
    const char* name;
    HRESULT hr;
    DISPID id;
  } cases[] = {
      {&pop, "HostName", S_OK, 2},
      {&smtp, "hostname", S_OK, 3},  // same name, other control, other DISPID
      {&pop, "CONNECTTOPOPSERVER", S_OK, 36},
      {&smtp, "ExpandMailList", S_OK, 35},
      {&pop, "AboutBox", S_OK, -552},
      {&pop, "XMailer", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},    // an SMTP property
      {&smtp, "WSAError", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},  // an event, not a member
  };
  for (const Case& c : cases) {
    // Starts from a value no case expects, so the check also proves that a failed lookup writes
    // DISPID_UNKNOWN instead of leaving the output untouched.
    DISPID id = 12345;
    EXPECT_EQ(c.control->Id(c.name, &id), c.hr) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
  // Argument names: no member has arguments.
  std::wstring names[2] = {L"HostName", L"value"};
  // In one lookup the first name is the member and the following ones are its parameters. The call
  // as a whole fails because value is unknown, yet the member's own id, 2, must still be filled
  // in.
  LPOLESTR p[2] = {&names[0][0], &names[1][0]};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(pop.disp()->GetIDsOfNames(IID_NULL, p, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
}

TEST_F(Dispatch, DefaultsReadBackWithTheirAutomationTypes) {
  Auto pop = MakeControl(kPop), smtp = MakeControl(kSmtp);
  ASSERT_TRUE(pop && smtp);
  // The VARIANT types are checked as well as the values, since a script host sees them: the port
  // is a 16-bit integer and the time-out a 32-bit one.
  Var port = pop.Get("MailPort");
  EXPECT_EQ(port.v.vt, VT_I2);
  EXPECT_EQ(port.v.iVal, 110);
  Var timeout = pop.Get("RecvTimeout");
  EXPECT_EQ(timeout.v.vt, VT_I4);
  EXPECT_EQ(timeout.v.lVal, -1);
  Var host = pop.Get("HostName");
  EXPECT_EQ(host.v.vt, VT_BSTR);
  EXPECT_EQ(host.Text(), "");
  Var list = smtp.Get("ListBoxName");
  // An unset object property reads as VT_DISPATCH with a null pointer, which a script sees as
  // Nothing, and not as VT_EMPTY.
  EXPECT_EQ(list.v.vt, VT_DISPATCH);
  EXPECT_EQ(list.v.pdispVal, nullptr);
  EXPECT_EQ(smtp.GetLong("MailPort"), 25);
  EXPECT_EQ(smtp.GetText("XMailer"), "Vornel Tavrel ActiveX Mail Control");
}

// How each kind of bad call is refused, with the property left as it was.
TEST_F(Dispatch, BadCallsGetTheirAutomationErrorAndChangeNothing) {
  Auto pop = MakeControl(kPop);
  ASSERT_TRUE(pop);
  // Distinctive starting values: the checks after the loop find 1234 and before again only if none
  // of the refused calls stored anything.
  ASSERT_EQ(pop.Put("MailPort", Var::I2(1234)), S_OK);
  ASSERT_EQ(pop.Put("HostName", Var::Str("before")), S_OK);
  DISPID port = 0, host = 0, user = 0, list = 0;
  ASSERT_EQ(pop.Id("MailPort", &port), S_OK);
  ASSERT_EQ(pop.Id("HostName", &host), S_OK);
  ASSERT_EQ(pop.Id("USER", &user), S_OK);
  ASSERT_EQ(pop.Id("ListBoxName", &list), S_OK);
  // How a case labels its argument: not at all, with DISPID_PROPERTYPUT as a put requires, or with
  // another id, for which the loop uses 5.
  enum Named { kNone, kPutId, kOther };
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    std::vector<Var> args;
    Named named;
    HRESULT hr;
  } cases[] = {
      {"text into a short",
       port,
       DISPATCH_PROPERTYPUT,
       {Var::Str("abc")},
       kPutId,
       DISP_E_TYPEMISMATCH},
      {"empty text into a short",
       port,
       DISPATCH_PROPERTYPUT,
       {Var::Str("")},
       kPutId,
       DISP_E_TYPEMISMATCH},
      {"70000 into a short", port, DISPATCH_PROPERTYPUT, {Var::I4(70000)}, kPutId, DISP_E_OVERFLOW},
      {"two values for a put",
       port,
       DISPATCH_PROPERTYPUT,
       {Var::I2(1), Var::I2(2)},
       kPutId,
       DISP_E_BADPARAMCOUNT},
      {"no value for a put", port, DISPATCH_PROPERTYPUT, {}, kNone, DISP_E_BADPARAMCOUNT},
      {"an argument to a get",
       port,
       DISPATCH_PROPERTYGET,
       {Var::I2(1)},
       kNone,
       DISP_E_BADPARAMCOUNT},
      {"an argument to a method", user, DISPATCH_METHOD, {Var::I2(1)}, kNone, DISP_E_BADPARAMCOUNT},
      {"a named argument to a method",
       user,
       DISPATCH_METHOD,
       {Var::I2(1)},
       kPutId,
       DISP_E_NONAMEDARGS},
      {"a put's value under another name",
       port,
       DISPATCH_PROPERTYPUT,
       {Var::I2(7)},
       kOther,
       DISP_E_NONAMEDARGS},
      {"putref of a text property",
       host,
       DISPATCH_PROPERTYPUTREF,
       {Var::Str("x")},
       kPutId,
       DISP_E_MEMBERNOTFOUND},
      {"putref of a text into an object",
       list,
       DISPATCH_PROPERTYPUTREF,
       {Var::Str("x")},
       kPutId,
       DISP_E_TYPEMISMATCH},
      {"a put on a method",
       user,
       DISPATCH_PROPERTYPUT,
       {Var::I2(1)},
       kPutId,
       DISP_E_MEMBERNOTFOUND},
      {"an unknown DISPID", 999, DISPATCH_PROPERTYGET, {}, kNone, DISP_E_MEMBERNOTFOUND},
  };
  for (const Case& c : cases) {
    // Builds the argument array as IDispatch wants it, last argument first: the values 1, 2 become
    // 2, 1. The VARIANTs are plain copies whose strings still belong to c.args, so they must not
    // be cleared here.
    std::vector<VARIANT> rgvarg;
    for (auto it = c.args.rbegin(); it != c.args.rend(); ++it) rgvarg.push_back(it->v);
    DISPID named = c.named == kOther ? 5 : DISPID_PROPERTYPUT;
    // Built by hand instead of through Auto, because Auto forms a put correctly and could not
    // produce the malformed calls. The named-argument count is 0 or 1, so with two values and one
    // name only slot 0, the last value, is named.
    DISPPARAMS params = {rgvarg.empty() ? nullptr : rgvarg.data(),
                         c.named == kNone ? nullptr : &named, static_cast<UINT>(rgvarg.size()),
                         c.named == kNone ? 0u : 1u};
    Var result;
    EXCEPINFO excep = {};
    UINT arg_err = 0;
    // Both codes are compared as text, so a failure prints two readable HRESULTs.
    EXPECT_EQ(
        Hex(pop.disp()->Invoke(c.id, IID_NULL, 0, c.flags, &params, &result.v, &excep, &arg_err)),
        Hex(c.hr))
        << c.what;
  }
  EXPECT_EQ(pop.GetLong("MailPort"), 1234);
  EXPECT_EQ(pop.GetText("HostName"), "before");
  // A type library other than the control's own: refused.
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  // The interface argument of Invoke is reserved and has to be IID_NULL; a valid DISPID does not
  // make up for another value there.
  EXPECT_EQ(pop.disp()->Invoke(port, IID_IDispatch, 0, DISPATCH_PROPERTYGET, &none, nullptr,
                               nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST_F(Dispatch, PutsAreCoercedByTheAutomationRules) {
  Auto pop = MakeControl(kPop);
  ASSERT_TRUE(pop);
  struct Case {
    const char* property;
    Var value;
    const char* read_back;
  } cases[] = {
      {"MailPort", Var::Str("110"), "110"},  // text to a short
      {"MailPort", Var::R8(2.5), "2"},       // rounded half to even
      {"MailPort", Var::R8(3.5), "4"},
      {"RecvTimeout", Var::Str(" 2500 "), "2500"},
      {"HostName", Var::I4(42), "42"},               // a number to text
      {"HostName", Var::Str("caf\xe9"), "caf\xe9"},  // ANSI (code page 1252) both ways
  };
  // Each value passes through two conversions, into the property's own type and then to text for
  // the comparison. The double 2.5 is stored as the short 2 and reads back as the text 2.
  for (const Case& c : cases) {
    EXPECT_EQ(pop.Put(c.property, c.value), S_OK) << c.property << " " << c.read_back;
    EXPECT_EQ(pop.GetText(c.property), c.read_back) << c.property;
  }
  // A by-reference argument is read through its reference, as VBScript passes variables.
  Var text = Var::Str("by.reference");
  // Copying a by-reference VARIANT copies only the pointer, so the copies made for the call still
  // refer to text, which must outlive it.
  Var ref;
  ref.v.vt = VT_BYREF | VT_VARIANT;
  ref.v.pvarVal = &text.v;
  EXPECT_EQ(pop.Put("HostName", ref), S_OK);
  ref.v.vt = VT_EMPTY;  // not ours to clear
  EXPECT_EQ(pop.GetText("HostName"), "by.reference");
  // A get or a method call without a place for the result.
  EXPECT_EQ(pop.Invoke("HostName", DISPATCH_PROPERTYGET, {}, nullptr), S_OK);
  EXPECT_EQ(pop.Invoke("CleanupConnection", DISPATCH_METHOD, {}, nullptr), S_OK);
  // A result property accepts the write and keeps its value.
  EXPECT_EQ(pop.Put("Message", Var::Str("ignored")), S_OK);
  // The write above succeeded, but the value is still empty: the property takes a put without an
  // error and discards it.
  EXPECT_EQ(pop.GetText("Message"), "");
}

TEST_F(Dispatch, ListBoxNameTakesAnObjectByPutOrPutrefAndNothing) {
  Auto smtp = MakeControl(kSmtp);
  ASSERT_TRUE(smtp);
  ListBox box;
  // Var::Disp takes its own reference for the temporary argument and gives it back when the
  // statement ends, so the control has to add one to keep the object.
  EXPECT_EQ(smtp.Put("ListBoxName", Var::Disp(box.ref.Get())), S_OK);
  Var held = smtp.Get("ListBoxName");
  ASSERT_EQ(held.v.vt, VT_DISPATCH);
  EXPECT_EQ(held.v.pdispVal, box.ref.Get());  // the host's own object comes back
  // A null object is a valid value that clears the property; Text() shows it as <nothing>. The
  // variable held keeps its own reference and is not affected.
  EXPECT_EQ(smtp.PutRef("ListBoxName", Var::Disp(nullptr)), S_OK);
  EXPECT_EQ(smtp.Get("ListBoxName").Text(), "<nothing>");
  EXPECT_EQ(smtp.PutRef("ListBoxName", Var::Disp(box.ref.Get())), S_OK);
  EXPECT_EQ(smtp.Get("ListBoxName").v.pdispVal, box.ref.Get());
}

TEST_F(Events, PropertyWritesNotifyTheirDispIdAndMarkTheControlDirty) {
  Auto smtp = MakeControl(kSmtp), pop = MakeControl(kPop);
  ASSERT_TRUE(smtp && pop);
  Ref<NotifySink> smtp_sink(new NotifySink), pop_sink(new NotifySink);
  // A new sink starts with a count of 1 and Ref adds another. Dropping the first leaves the Ref as
  // sole owner; without this the sink would never be destroyed. The same pair of steps follows
  // each new sink or bag in these tests.
  smtp_sink->Release();
  pop_sink->Release();
  const DWORD smtp_cookie = Advise(smtp, smtp_sink.Get(), IID_IPropertyNotifySink);
  const DWORD pop_cookie = Advise(pop, pop_sink.Get(), IID_IPropertyNotifySink);
  ASSERT_NE(smtp_cookie, 0u);
  ASSERT_NE(pop_cookie, 0u);
  Ref<IPersistStreamInit> persist = smtp.As<IPersistStreamInit>();
  ASSERT_TRUE(persist);
  // IsDirty answers with a success code either way: S_FALSE means unchanged and S_OK means there
  // is something to save, so the exact code is compared and not just its success.
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  EXPECT_EQ(smtp.Put("HostName", Var::Str("mail.test.example")), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_OK);
  ListBox box;
  EXPECT_EQ(smtp.PutRef("ListBoxName", Var::Disp(box.ref.Get())), S_OK);
  // One notification for each write, in the order of the writes: HostName is 3 on this control,
  // then ListBoxName is 1.
  EXPECT_EQ(smtp_sink->changed, (std::vector<DISPID>{3, 1}));
  // A POP3 result property reports nothing.
  EXPECT_EQ(pop.Put("Message", Var::Str("x")), S_OK);
  EXPECT_EQ(pop.Put("UserName", Var::Str("dave")), S_OK);
  // Two properties were written, but only UserName, 4, is reported.
  EXPECT_EQ(pop_sink->changed, (std::vector<DISPID>{4}));
  EXPECT_TRUE(Unadvise(smtp, IID_IPropertyNotifySink, smtp_cookie));
  EXPECT_FALSE(Unadvise(smtp, IID_IPropertyNotifySink, smtp_cookie));  // already gone
  EXPECT_EQ(smtp.Put("CC", Var::Str("bob@test.example")), S_OK);
  // The CC write came after the disconnection, so the two earlier entries are still all there is.
  EXPECT_EQ(smtp_sink->changed.size(), 2u);
  EXPECT_TRUE(Unadvise(pop, IID_IPropertyNotifySink, pop_cookie));
}

TEST_F(Events, SinksConnectOnlyToTheDefaultSourceInterface) {
  Auto pop = MakeControl(kPop);
  ASSERT_TRUE(pop);
  const IID events = DefaultSourceIid(pop);
  EXPECT_NE(events, IID_NULL);
  Ref<IConnectionPointContainer> container = pop.As<IConnectionPointContainer>();
  ASSERT_TRUE(container);
  Ref<IConnectionPoint> point;
  // The event interface is called through IDispatch, but the generic IID does not name it; a host
  // has to ask with the exact event IID.
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, point.Put()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(events, point.Put()), S_OK);
  IID iid = IID_NULL;
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, events);
  // Nothing has been advised on this point yet, so no cookie can be valid.
  EXPECT_EQ(point->Unadvise(77), CONNECT_E_NOCONNECTION);
  // The container lists its two points: the events' and the property notifications'.
  Ref<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.Put()), S_OK);
  // Asks for three where two exist, so Next returns S_FALSE with a count of 2. Each returned point
  // carries a reference, released in the loop below.
  IConnectionPoint* listed[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(points->Next(3, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  IID listed_iids[2] = {};
  for (ULONG i = 0; i < fetched; ++i) {
    listed[i]->GetConnectionInterface(&listed_iids[i]);
    listed[i]->Release();
  }
  EXPECT_EQ(listed_iids[0], events);
  EXPECT_EQ(listed_iids[1], IID_IPropertyNotifySink);
  // A sink without IDispatch cannot connect.
  Ref<NotifySink> wrong(new NotifySink);
  wrong->Release();
  DWORD cookie = 5;
  // NotifySink answers only to IUnknown and IPropertyNotifySink, so the point can't get a dispatch
  // interface from it. The cookie goes from 5 to 0, which shows that a refused Advise clears it.
  EXPECT_EQ(point->Advise(wrong.Get(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
}

// The sinks a point lists: each as (cookie, IUnknown), in the order Next hands them out.
std::vector<std::pair<DWORD, IUnknown*>> Listed(IEnumConnections* connections) {
  std::vector<std::pair<DWORD, IUnknown*>> out;
  CONNECTDATA data = {};
  ULONG fetched = 0;
  // Reads one entry at a time from the enumerator's current position and leaves it at the end, so
  // a second listing needs a Reset first. The stored pointers are for comparison only and own
  // nothing.
  while (connections->Next(1, &data, &fetched) == S_OK && fetched == 1) {
    out.emplace_back(data.dwCookie, data.pUnk);
    data.pUnk->Release();  // the enumerator handed out a reference; the sink lives on
  }
  return out;
}

// Both points list the sinks connected to them, each with its cookie, and forget a sink once it
// is disconnected; an enumerator is a snapshot of the moment it was made.
TEST_F(Events, EachPointEnumeratesItsConnectedSinksWithTheirCookies) {
  Auto smtp = MakeControl(kSmtp);
  ASSERT_TRUE(smtp);
  const IID events = DefaultSourceIid(smtp);
  Ref<EventSink> first(new EventSink), second(new EventSink);
  first->Release();
  second->Release();
  // Set before Advise, because the sink answers a query for the event interface only when the IID
  // equals this field.
  first->iid = second->iid = events;
  Ref<NotifySink> notify(new NotifySink);
  notify->Release();
  const DWORD c1 = Advise(smtp, first.Get(), events);
  const DWORD c2 = Advise(smtp, second.Get(), events);
  const DWORD c3 = Advise(smtp, notify.Get(), IID_IPropertyNotifySink);
  ASSERT_TRUE(c1 && c2 && c3);
  Ref<IConnectionPointContainer> container = smtp.As<IConnectionPointContainer>();
  ASSERT_TRUE(container);
  Ref<IConnectionPoint> event_point, notify_point;
  ASSERT_EQ(container->FindConnectionPoint(events, event_point.Put()), S_OK);
  ASSERT_EQ(container->FindConnectionPoint(IID_IPropertyNotifySink, notify_point.Put()), S_OK);

  Ref<IEnumConnections> before;
  ASSERT_EQ(event_point->EnumConnections(before.Put()), S_OK);
  using Listing = std::vector<std::pair<DWORD, IUnknown*>>;
  // The expected order is that of connection. The clone is made while the first enumerator is
  // still at the start, and reading one to its end must not move the other.
  const Listing both = {{c1, first.Get()}, {c2, second.Get()}};
  Ref<IEnumConnections> clone;
  ASSERT_EQ(before->Clone(clone.Put()), S_OK);
  EXPECT_EQ(Listed(before.Get()), both);
  EXPECT_EQ(Listed(clone.Get()), both);
  // Skip past the end, then Reset: the snapshot is still there.
  EXPECT_EQ(before->Skip(3), S_FALSE);
  EXPECT_EQ(Listed(before.Get()), Listing{});
  EXPECT_EQ(before->Reset(), S_OK);
  // Of the two entries the skip passes over c1, which leaves only c2 to be listed.
  EXPECT_EQ(before->Skip(1), S_OK);
  EXPECT_EQ(Listed(before.Get()), (Listing{{c2, second.Get()}}));
  // Several at once: S_FALSE when fewer remain than asked.
  CONNECTDATA three[3] = {};
  // Starts at 9 so that the later check for 2 shows Next really wrote the count.
  ULONG fetched = 9;
  before->Reset();
  EXPECT_EQ(before->Next(3, three, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  // Next added a reference to each sink it returned; without these releases the sinks would
  // outlive the test.
  for (ULONG i = 0; i < fetched; ++i) three[i].pUnk->Release();

  Ref<IEnumConnections> notifications;
  ASSERT_EQ(notify_point->EnumConnections(notifications.Put()), S_OK);
  EXPECT_EQ(Listed(notifications.Get()), (Listing{{c3, notify.Get()}}));

  // Removes one of the two sinks. A new enumerator must list the remaining one, while the earlier
  // enumerator still gives both.
  ASSERT_TRUE(Unadvise(smtp, events, c1));
  Ref<IEnumConnections> after;
  ASSERT_EQ(event_point->EnumConnections(after.Put()), S_OK);
  EXPECT_EQ(Listed(after.Get()), (Listing{{c2, second.Get()}}));
  before->Reset();
  EXPECT_EQ(Listed(before.Get()), both);  // made before the disconnection
  ASSERT_TRUE(Unadvise(smtp, events, c2));
  ASSERT_TRUE(Unadvise(smtp, IID_IPropertyNotifySink, c3));
  // Put releases the enumerator held so far before its place is filled again, so the variable can
  // be reused without a leak.
  ASSERT_EQ(notify_point->EnumConnections(after.Put()), S_OK);
  EXPECT_EQ(Listed(after.Get()), Listing{});
  EXPECT_EQ(event_point->EnumConnections(nullptr), E_POINTER);
}

TEST_F(Events, AConnectionRefusedFiresWSAErrorAsAShort) {
  Auto pop = MakeControl(kPop);
  ASSERT_TRUE(pop);
  Ref<EventSink> sink(new EventSink);
  sink->Release();
  sink->iid = DefaultSourceIid(pop);
  const DWORD cookie = Advise(pop, sink.Get(), sink->iid);
  ASSERT_NE(cookie, 0u);
  // Port 9 on loopback: nothing listens there.
  ASSERT_EQ(pop.Put("HostName", Var::Str("127.0.0.1")), S_OK);
  ASSERT_EQ(pop.Put("MailPort", Var::I2(9)), S_OK);
  ASSERT_EQ(pop.Put("RecvTimeout", Var::I4(1000)), S_OK);
  // A failed connect returns 0. This method reports success as nonzero, unlike SendMail, USER or
  // RETR, where 0 is success.
  EXPECT_EQ(pop.Call("ConnectToPOPServer"), 0);
  ASSERT_GE(sink->Count(kPopWSAError), 1);
  // Looks at the first event recorded, so nothing may be reported before the error.
  const Event& e = sink->events.front();
  EXPECT_EQ(e.dispid, kPopWSAError);
  ASSERT_EQ(e.types.size(), 1u);
  EXPECT_EQ(e.types[0], VT_I2);
  EXPECT_EQ(e.args[0], "61");  // WSAECONNREFUSED less 10000
  EXPECT_TRUE(Unadvise(pop, sink->iid, cookie));
}

TEST_F(Persistence, StreamRoundTripRestoresEveryWrittenProperty) {
  Auto a = MakeControl(kSmtp);
  ASSERT_TRUE(a);
  struct Prop {
    const char* name;
    Var value;
  } props[] = {{"HostName", Var::Str("smtp.test.example")},   {"MailPort", Var::I2(2525)},
               {"Recipient", Var::Str("bob@test.example")},   {"RecvTimeout", Var::I4(4321)},
               {"MessageBody", Var::Str("line 1\r\nline 2")}, {"XMailer", Var::Str("x")}};
  // Fatal on failure: a value that was never stored would make the comparison after loading
  // meaningless.
  for (const Prop& p : props) ASSERT_EQ(a.Put(p.name, p.value), S_OK) << p.name;
  Ref<IPersistStreamInit> save = a.As<IPersistStreamInit>();
  ASSERT_TRUE(save);
  CLSID clsid;
  EXPECT_EQ(save->GetClassID(&clsid), S_OK);
  Ref<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
  EXPECT_EQ(save->IsDirty(), S_OK);
  ASSERT_EQ(save->Save(stream.Get(), TRUE), S_OK);
  EXPECT_EQ(save->IsDirty(), S_FALSE);
  // After the save, a seek by zero from the current position returns how many bytes were written.
  // GetSizeMax has to match that number exactly, not just be an upper limit.
  ULARGE_INTEGER size_max, end;
  EXPECT_EQ(save->GetSizeMax(&size_max), S_OK);
  LARGE_INTEGER zero = {};
  stream->Seek(zero, STREAM_SEEK_CUR, &end);
  EXPECT_EQ(size_max.QuadPart, end.QuadPart);

  // A second, fresh control, so the values checked below can only have come from the stream.
  Auto b = MakeControl(kSmtp);
  ASSERT_TRUE(b);
  Ref<IPersistStreamInit> load = b.As<IPersistStreamInit>();
  // Saving left the position at the end; without the rewind, Load would find nothing to read.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  ASSERT_EQ(load->Load(stream.Get()), S_OK);
  // Compares as text, which sets aside the VARIANT type: the short 2525 and its read-back both
  // give 2525.
  for (const Prop& p : props) EXPECT_EQ(b.GetText(p.name), p.value.Text()) << p.name;
  EXPECT_EQ(load->IsDirty(), S_FALSE);
  // InitNew resets what has a default (HostName has none and stays).
  EXPECT_EQ(load->InitNew(), S_OK);
  EXPECT_EQ(b.GetLong("MailPort"), 25);
  EXPECT_EQ(b.GetText("XMailer"), "Vornel Tavrel ActiveX Mail Control");
  EXPECT_EQ(b.GetText("HostName"), "smtp.test.example");

  // A stream cut short fails the load.
  STATSTG stat = {};
  stream->Stat(&stat, STATFLAG_NONAME);
  // Tries an empty stream, one of three bytes and one that lacks only its last byte, so a load has
  // to notice missing data at the start as well as at the very end.
  for (ULONG keep : {0ul, 3ul, static_cast<ULONG>(stat.cbSize.QuadPart) - 1}) {
    Ref<IStream> cut;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, cut.Put()), S_OK);
    // CopyTo moves the position of both streams, so the source is rewound before each copy and the
    // copy before it is loaded.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULARGE_INTEGER n;
    n.QuadPart = keep;
    stream->CopyTo(cut.Get(), n, nullptr, nullptr);
    cut->Seek(zero, STREAM_SEEK_SET, nullptr);
    EXPECT_TRUE(FAILED(load->Load(cut.Get()))) << "kept " << keep << " bytes";
  }
}

// A host that saves through the older IPersistStream, as OleSaveToStream and
// OleLoadFromStream do: the class identifier, then the same stream form as IPersistStreamInit.
TEST_F(Persistence, TheOlderStreamInterfaceSavesAndLoadsTheSameForm) {
  Auto a = MakeControl(kPop);
  ASSERT_TRUE(a);
  ASSERT_EQ(a.Put("HostName", Var::Str("pop.test.example")), S_OK);
  ASSERT_EQ(a.Put("MailPort", Var::I2(1110)), S_OK);
  Ref<IPersistStream> older = a.As<IPersistStream>();
  ASSERT_TRUE(older);
  EXPECT_EQ(older->IsDirty(), S_OK);
  Ref<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
  // OleSaveToStream writes the class identifier and then calls the control's Save, asking it to
  // clear the dirty flag, which the next check confirms.
  ASSERT_EQ(OleSaveToStream(older.Get(), stream.Get()), S_OK);
  EXPECT_EQ(older->IsDirty(), S_FALSE);

  LARGE_INTEGER zero = {};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  Ref<IDispatch> loaded;
  // Reads the class identifier, creates that class and has it load the rest, so no control is made
  // by hand here. Auto then takes its own reference beside the one in loaded.
  ASSERT_EQ(OleLoadFromStream(stream.Get(), IID_IDispatch, loaded.PutVoid()), S_OK);
  Auto b(loaded.Get());
  EXPECT_EQ(b.GetText("HostName"), "pop.test.example");
  EXPECT_EQ(b.GetLong("MailPort"), 1110);

  // Saved by one interface, loaded by the other: after the class identifier, the same bytes.
  Ref<IStream> plain;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, plain.Put()), S_OK);
  // Called directly, Save writes no class identifier, so the other interface can load from the
  // first byte. FALSE leaves the dirty flag as it was.
  ASSERT_EQ(older->Save(plain.Get(), FALSE), S_OK);
  plain->Seek(zero, STREAM_SEEK_SET, nullptr);
  Auto c = MakeControl(kPop);
  ASSERT_TRUE(c);
  Ref<IPersistStreamInit> init = c.As<IPersistStreamInit>();
  ASSERT_EQ(init->Load(plain.Get()), S_OK);
  EXPECT_EQ(c.GetText("HostName"), "pop.test.example");
  ULARGE_INTEGER older_max = {}, init_max = {};
  EXPECT_EQ(older->GetSizeMax(&older_max), S_OK);
  EXPECT_EQ(init->GetSizeMax(&init_max), S_OK);
  EXPECT_EQ(older_max.QuadPart, init_max.QuadPart);
  CLSID clsid = {}, registered = {};
  EXPECT_EQ(older->GetClassID(&clsid), S_OK);
  ASSERT_EQ(CLSIDFromProgID(L"QVMAIL.QVPOPCtrl.1", &registered), S_OK);
  EXPECT_EQ(clsid, registered);
}

TEST_F(Persistence, PropertyBagRoundTripUsesThePropertyNames) {
  Auto a = MakeControl(kPop);
  ASSERT_TRUE(a);
  ASSERT_EQ(a.Put("HostName", Var::Str("pop.test.example")), S_OK);
  ASSERT_EQ(a.Put("MailPort", Var::I2(1110)), S_OK);
  ASSERT_EQ(a.Put("LocalFileName", Var::Str("C:\\capture.txt")), S_OK);
  Ref<MemoryBag> bag(new MemoryBag);
  bag->Release();
  Ref<IPersistPropertyBag> save = a.As<IPersistPropertyBag>();
  ASSERT_TRUE(save);
  ASSERT_EQ(save->Save(bag.Get(), TRUE, TRUE), S_OK);
  // Checked with count first, because indexing a map with a missing name would insert an empty
  // value instead of showing that it is absent.
  ASSERT_TRUE(bag->values.count(L"HostName"));
  EXPECT_EQ(bag->values[L"HostName"].Text(), "pop.test.example");
  EXPECT_EQ(bag->values[L"MailPort"].Text(), "1110");

  // Stored as text, as a form file keeps them: converted on the way in.
  bag->values[L"MailPort"] = Var::Str("995");
  Auto b = MakeControl(kPop);
  ASSERT_TRUE(b);
  Ref<IPersistPropertyBag> load = b.As<IPersistPropertyBag>();
  // The port is now text in the bag, so the value 995 shows both that the bag was read and that
  // the control converted it to its own type.
  ASSERT_EQ(load->Load(bag.Get(), nullptr), S_OK);
  EXPECT_EQ(b.GetText("HostName"), "pop.test.example");
  EXPECT_EQ(b.GetLong("MailPort"), 995);
  EXPECT_EQ(b.GetText("LocalFileName"), "C:\\capture.txt");
  // Absent names take their defaults, where there is one.
  Ref<MemoryBag> empty(new MemoryBag);
  empty->Release();
  // An empty bag is not an error. MailPort goes from 995 back to its default of 110, while
  // HostName, which has none, keeps its earlier value.
  ASSERT_EQ(load->Load(empty.Get(), nullptr), S_OK);
  EXPECT_EQ(b.GetLong("MailPort"), 110);
  EXPECT_EQ(b.GetText("HostName"), "pop.test.example");
}

TEST_F(Persistence, StorageRoundTripKeepsThePropertiesInTheStorage) {
  Auto a = MakeControl(kPop);
  ASSERT_TRUE(a);
  ASSERT_EQ(a.Put("UserName", Var::Str("carol")), S_OK);
  ASSERT_EQ(a.Put("SendTimeout", Var::I4(999)), S_OK);
  // The storage is built on a block of global memory, so the test leaves no file behind. TRUE
  // hands the memory to the lock-bytes object, which frees it on its last release.
  Ref<ILockBytes> bytes;
  ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Put()), S_OK);
  Ref<IStorage> storage;
  ASSERT_EQ(StgCreateDocfileOnILockBytes(
                bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, storage.Put()),
            S_OK);
  Ref<IPersistStorage> save = a.As<IPersistStorage>();
  ASSERT_TRUE(save);
  EXPECT_EQ(save->IsDirty(), S_OK);
  ASSERT_EQ(save->Save(storage.Get(), TRUE), S_OK);
  // Ends the save. Under the storage protocol an object must not write to its storage between Save
  // and this call; a null argument means it keeps the storage it has.
  EXPECT_EQ(save->SaveCompleted(nullptr), S_OK);
  EXPECT_EQ(save->IsDirty(), S_FALSE);

  Auto b = MakeControl(kPop);
  ASSERT_TRUE(b);
  Ref<IPersistStorage> load = b.As<IPersistStorage>();
  // Loads from the same storage object while it is still open, so nothing has to be committed and
  // opened again.
  ASSERT_EQ(load->Load(storage.Get()), S_OK);
  EXPECT_EQ(b.GetText("UserName"), "carol");
  EXPECT_EQ(b.GetLong("SendTimeout"), 999);
  // An empty storage has nothing to load.
  Ref<ILockBytes> empty_bytes;
  Ref<IStorage> empty;
  ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, empty_bytes.Put()), S_OK);
  ASSERT_EQ(
      StgCreateDocfileOnILockBytes(
          empty_bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, empty.Put()),
      S_OK);
  EXPECT_TRUE(FAILED(load->Load(empty.Get())));
}

// A container's site that shows the property frame itself (IOleControlSite), as form designers do.
class FrameSite final : public IOleClientSite, public IOleControlSite {
 public:
  // Counts the calls to ShowPropertyFrame, while frame_answer is what that call returns to the
  // control.
  int frames_shown = 0;
  HRESULT frame_answer = S_OK;

  // Both base interfaces derive from IUnknown, so each cast has to name one. IUnknown is answered
  // with the IOleClientSite pointer every time, because COM compares that pointer to decide
  // whether two interfaces belong to one object.
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IOleClientSite) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (iid == IID_IOleControlSite) {
      *out = static_cast<IOleControlSite*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  // Only counts and never deletes. The count starts at 1 for the test itself, so it returns to 1
  // once every other holder has released the site.
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the test's stack
  // IOleClientSite
  STDMETHODIMP SaveObject() override { return S_OK; }
  STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** m) override {
    *m = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetContainer(IOleContainer** c) override {
    *c = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP ShowObject() override { return S_OK; }
  STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
  STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
  // IOleControlSite
  STDMETHODIMP OnControlInfoChanged() override { return S_OK; }
  STDMETHODIMP LockInPlaceActive(BOOL) override { return S_OK; }
  STDMETHODIMP GetExtendedControl(IDispatch** d) override {
    *d = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP TransformCoords(POINTL*, POINTF*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP TranslateAccelerator(MSG*, DWORD) override { return S_FALSE; }
  STDMETHODIMP OnFocus(BOOL) override { return S_OK; }
  STDMETHODIMP ShowPropertyFrame() override {
    ++frames_shown;
    return frame_answer;
  }
  ULONG refs() const { return refs_; }

 private:
  ULONG refs_ = 1;
};

TEST_F(Objects, PropertiesVerbAsksTheContainerToShowTheFrame) {
  // Declared outside the inner block so that it outlives the control; the count is read after the
  // control and all interface pointers to it are gone.
  FrameSite site;
  {
    Auto smtp = MakeControl(kSmtp);
    ASSERT_TRUE(smtp);
    Ref<IOleObject> ole = smtp.As<IOleObject>();
    ASSERT_TRUE(ole);
    ASSERT_EQ(ole->SetClientSite(&site), S_OK);
    Ref<IOleClientSite> back;
    EXPECT_EQ(ole->GetClientSite(back.Put()), S_OK);
    EXPECT_EQ(back.Get(), &site);
    // Gives back the reference that GetClientSite added.
    back.Reset();
    EXPECT_EQ(ole->DoVerb(OLEIVERB_PROPERTIES, nullptr, &site, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(site.frames_shown, 1);
    // Verbs without a window to show succeed and do nothing.
    for (LONG verb : {OLEIVERB_PRIMARY, OLEIVERB_SHOW, OLEIVERB_INPLACEACTIVATE, OLEIVERB_HIDE}) {
      EXPECT_EQ(ole->DoVerb(verb, nullptr, &site, 0, nullptr, nullptr), S_OK) << verb;
    }
    // Still 1 after the four other verbs, so only the properties verb reached the site.
    EXPECT_EQ(site.frames_shown, 1);
    Ref<IOleControl> control = smtp.As<IOleControl>();
    ASSERT_TRUE(control);
    EXPECT_EQ(control->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE), S_OK);
    // Unsiting must make the control release the site, since the site is a stack object that goes
    // away however many references remain.
    EXPECT_EQ(ole->SetClientSite(nullptr), S_OK);
  }
  EXPECT_EQ(site.refs(), 1u);  // the control holds no reference to a site it was unsited from
}

TEST_F(Objects, ExtentStaysFixedAndPagesAreListed) {
  Auto pop = MakeControl(kPop);
  ASSERT_TRUE(pop);
  Ref<IOleObject> ole = pop.As<IOleObject>();
  ASSERT_TRUE(ole);
  // Sizes are in hundredths of a millimetre, 2540 to the inch: 32 * 2540 / 96 = 846.7, rounded to
  // 847, and 30 * 2540 / 96 = 793.75, rounded to 794. Both the larger and the smaller proposal
  // must come back as these values.
  SIZEL proposed = {5000, 5000}, now = {};
  EXPECT_EQ(ole->SetExtent(DVASPECT_CONTENT, &proposed), S_OK);
  // The caller's own SIZEL reads back the fixed size: 32 x 30 pixels at 96 pixels per inch.
  EXPECT_EQ(proposed.cx, 847);
  EXPECT_EQ(proposed.cy, 794);
  EXPECT_EQ(ole->GetExtent(DVASPECT_CONTENT, &now), S_OK);
  EXPECT_EQ(now.cx, 847);
  EXPECT_EQ(now.cy, 794);
  SIZEL smaller = {10, 10};
  EXPECT_EQ(ole->SetExtent(DVASPECT_CONTENT, &smaller), S_OK);
  EXPECT_EQ(smaller.cx, 847);
  EXPECT_EQ(smaller.cy, 794);
  SIZEL other_aspect = {10, 10};
  EXPECT_EQ(ole->SetExtent(DVASPECT_ICON, &other_aspect), E_FAIL);
  EXPECT_EQ(other_aspect.cx, 10);  // a refused call leaves it alone
  DWORD status = 0;
  EXPECT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
  EXPECT_EQ(status, 0x24191u);
  Ref<ISpecifyPropertyPages> pages = pop.As<ISpecifyPropertyPages>();
  ASSERT_TRUE(pages);
  CAUUID ids = {};
  // The array of page classes is allocated by the control and owned by the caller, who frees it
  // after the loop.
  ASSERT_EQ(pages->GetPages(&ids), S_OK);
  EXPECT_EQ(ids.cElems, 2u);
  // Each page is creatable in-process from its registered class.
  for (ULONG i = 0; i < ids.cElems; ++i) {
    Ref<IPropertyPage> page;
    EXPECT_EQ(CoCreateInstance(ids.pElems[i], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                               page.PutVoid()),
              S_OK);
    PROPPAGEINFO info = {};
    // The creation check above is not fatal, so the pointer is tested before use and one broken
    // page does not stop the check of the next. The order matters: General is first.
    if (page && SUCCEEDED(page->GetPageInfo(&info))) {
      EXPECT_EQ(Narrow(info.pszTitle, wcslen(info.pszTitle)), i == 0 ? "General" : "Sound Events");
      CoTaskMemFree(info.pszTitle);
    }
  }
  CoTaskMemFree(ids.pElems);
  Ref<IEnumOLEVERB> verbs;
  ASSERT_EQ(ole->EnumVerbs(verbs.Put()), S_OK);
  OLEVERB verb = {};
  ULONG fetched = 0;
  // Asks only for the first verb, so this fixes the properties verb at the head of the list, not
  // the length of the list.
  EXPECT_EQ(verbs->Next(1, &verb, &fetched), S_OK);
  EXPECT_EQ(verb.lVerb, OLEIVERB_PROPERTIES);
  CoTaskMemFree(verb.lpszVerbName);
  // The type information is the registered library's, and the control answers its IID.
  Ref<ITypeInfo> info;
  ASSERT_EQ(pop.disp()->GetTypeInfo(0, 0, info.Put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  Ref<IDispatch> by_iid;
  // The IID is read from attr, so the query has to come before ReleaseTypeAttr, which invalidates
  // the structure.
  EXPECT_EQ(pop.disp()->QueryInterface(attr->guid, by_iid.PutVoid()), S_OK);
  info->ReleaseTypeAttr(attr);
  BSTR name = nullptr;
  // MEMBERID_NIL asks for the name of the interface itself, not of one of its members.
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Narrow(name, SysStringLen(name)), "_DQVPOP");
  SysFreeString(name);
}

// Sends a message through exim and reads it back through dovecot, with every call by name.
TEST_F(Peers, SendMailThenRetrieveItOverPop3) {
  REQUIRE_PEERS();
  // The tick count makes the subject differ from run to run, so a message left over from an
  // earlier run is not taken for this one.
  const std::string subject = "Wine host " + std::to_string(GetTickCount());
  {
    Auto smtp = PeerControl(kSmtp, "QVMAIL_SMTP_PORT");
    ASSERT_TRUE(smtp);
    Ref<EventSink> sink(new EventSink);
    sink->Release();
    sink->iid = DefaultSourceIid(smtp);
    // Nothing is disconnected at the end of this block: the sink holds no reference to the
    // control, so the two form no cycle and the control can go away while still connected.
    ASSERT_NE(Advise(smtp, sink.Get(), sink->iid), 0u);
    ASSERT_EQ(smtp.Put("DomainName", Var::Str("client.test.example")), S_OK);
    ASSERT_EQ(smtp.Put("Sender", Var::Str("alice@test.example")), S_OK);
    ASSERT_EQ(smtp.Put("Recipient", Var::Str("erin@test.example")), S_OK);
    ASSERT_EQ(smtp.Put("MessageSubject", Var::Str(subject)), S_OK);
    // The second line begins with a dot, which SMTP and POP3 double on the wire. The check on the
    // retrieved body fails if the extra dot is left in or the original one is lost.
    ASSERT_EQ(smtp.Put("MessageBody", Var::Str("Hello from Wine.\r\n.leading dot")), S_OK);
    EXPECT_EQ(smtp.Call("SendMail"), 0);
    EXPECT_GE(sink->Count(kSmtpPacketSent), 5);  // HELO MAIL RCPT DATA QUIT, at least
    ASSERT_GE(sink->Count(kSmtpPacketReceived), 1);
    for (const Event& e : sink->events) {
      if (e.dispid != kSmtpPacketReceived) continue;
      ASSERT_EQ(e.types.size(), 1u);
      EXPECT_EQ(e.types[0], VT_BSTR);
    }
    // Taken from the front of all events, so the server's greeting must be reported before any
    // packet is sent.
    EXPECT_EQ(sink->events.front().args.at(0).substr(0, 3), "220");  // the greeting first
  }

  Auto pop = PeerControl(kPop, "QVMAIL_POP3_PORT");
  ASSERT_TRUE(pop);
  Ref<EventSink> sink(new EventSink);
  sink->Release();
  sink->iid = DefaultSourceIid(pop);
  ASSERT_NE(Advise(pop, sink.Get(), sink->iid), 0u);
  ASSERT_EQ(pop.Put("UserName", Var::Str("erin")), S_OK);
  ASSERT_EQ(pop.Put("Password", Var::Str("erinpw")), S_OK);
  long total = 0;
  // Delivery takes milliseconds; poll loosely for a few seconds.
  for (int attempt = 0; attempt < 40 && total == 0; ++attempt) {
    // Each attempt is a new session, because a POP3 server fixes the list of messages at login and
    // would not show a later arrival. The 39 pauses of 250 ms add up to about ten seconds at most.
    if (attempt > 0) Sleep(250);
    // Connecting returns nonzero on success, while the commands after it return 0.
    ASSERT_NE(pop.Call("ConnectToPOPServer"), 0);
    ASSERT_EQ(pop.Call("USER"), 0);
    ASSERT_EQ(pop.Call("PASS"), 0);
    ASSERT_EQ(pop.Call("STAT"), 0);
    total = pop.GetLong("TotalMessages");
    // Quits only when the mailbox was empty. Once a message is there, the loop ends with the
    // session still open, and RETR below continues in it.
    if (total == 0) {
      EXPECT_EQ(pop.Call("QUIT"), 0);
    }
  }
  ASSERT_GE(total, 1);
  EXPECT_GE(sink->Count(kPopSTATReceived), 1);
  // Picks the highest number, where the message just delivered is expected; the subject check then
  // confirms it.
  ASSERT_EQ(pop.Put("MessageNumber", Var::Str(std::to_string(total))), S_OK);
  EXPECT_EQ(pop.Call("RETR"), 0);
  EXPECT_EQ(sink->Count(kPopMessageReceived), 1);
  EXPECT_EQ(pop.GetText("MessageSubject"), subject);
  // Searches for the address instead of comparing the whole text, since a sender line may hold
  // more than the address.
  EXPECT_NE(pop.GetText("Sender").find("alice@test.example"), std::string::npos);
  const std::string body = pop.GetText("MessageBody");
  EXPECT_NE(body.find("Hello from Wine."), std::string::npos) << body;
  EXPECT_NE(body.find("\r\n.leading dot"), std::string::npos) << body;  // dot-stuffing undone
  // A POP3 server removes a marked message only when the session ends with QUIT, so both calls are
  // needed to clean up the mailbox.
  EXPECT_EQ(pop.Call("DELE"), 0);
  EXPECT_EQ(pop.Call("QUIT"), 0);
  EXPECT_GE(sink->Count(kPopSocketClosed), 1);
  // The last session alone issues six commands, USER, PASS, STAT, RETR, DELE and QUIT, so five is
  // a loose lower limit.
  EXPECT_GE(sink->Count(kPopPacketSent), 5);
}

TEST_F(Peers, ExpandMailListFillsTheHostsListBox) {
  REQUIRE_PEERS();
  Auto smtp = PeerControl(kSmtp, "QVMAIL_SMTP_PORT");
  ASSERT_TRUE(smtp);
  Ref<EventSink> sink(new EventSink);
  sink->Release();
  sink->iid = DefaultSourceIid(smtp);
  ASSERT_NE(Advise(smtp, sink.Get(), sink->iid), 0u);
  ListBox box;
  // A leftover entry: a final size of three shows that the control cleared the list before filling
  // it, as four would remain otherwise.
  box.items.push_back("stale");
  ASSERT_EQ(smtp.PutRef("ListBoxName", Var::Disp(box.ref.Get())), S_OK);
  ASSERT_EQ(smtp.Put("DomainName", Var::Str("client.test.example")), S_OK);
  ASSERT_EQ(smtp.Put("MailList", Var::Str("team")), S_OK);
  EXPECT_EQ(smtp.Call("ExpandMailList"), 0);
  EXPECT_GE(box.clears, 1);
  ASSERT_EQ(box.items.size(), 3u);
  for (const char* who : {"alice", "bob", "carol"}) {
    bool found = false;
    // Looks for each name anywhere in any item, so neither the order of the members nor the text
    // around a name matters.
    for (const std::string& item : box.items) found = found || item.find(who) != std::string::npos;
    EXPECT_TRUE(found) << who;
  }
  EXPECT_EQ(sink->Count(kSmtpListBoxPopulated), 1);
  EXPECT_GE(sink->Count(kSmtpSocketClosed), 1);
}

// A handler may clean up and drop the host's last reference while the control is receiving.
TEST_F(Peers, HandlerReleasesTheControlInsidePacketReceived) {
  REQUIRE_PEERS();
  Auto pop = PeerControl(kPop, "QVMAIL_POP3_PORT");
  ASSERT_TRUE(pop);
  Ref<EventSink> sink(new EventSink);
  sink->Release();
  sink->iid = DefaultSourceIid(pop);
  ASSERT_NE(Advise(pop, sink.Get(), sink->iid), 0u);
  // The call runs on a raw pointer: the handler drops the host's only reference.
  IDispatch* raw = pop.disp();
  int handled = 0;
  sink->on_event = [&](const Event& e) {
    // The counter moves only for received packets, as the first test short-circuits. The first
    // packet finds 0, sets it to 1 and goes on; a second would return but leave 2, so the later
    // check for 1 also proves that no packet event follows the release.
    if (e.dispid != kPopPacketReceived || handled++ > 0) return;
    // Holds a temporary reference during the cleanup call. After pop.Reset() it is the host's last
    // one, and it goes when the handler returns, while the control's Invoke is still on the stack.
    Auto self(raw);
    EXPECT_EQ(self.Invoke("CleanupConnection", DISPATCH_METHOD), S_OK);
    pop.Reset();
  };
  DISPID connect = 0;
  ASSERT_EQ(Auto(raw).Id("ConnectToPOPServer", &connect), S_OK);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  Var result;
  // The control has to keep itself alive until this call returns, and must still deliver S_OK and
  // a 16-bit status after its host has let go of it.
  EXPECT_EQ(raw->Invoke(connect, IID_NULL, 0, DISPATCH_METHOD, &none, &result.v, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(result.v.vt, VT_I2);
}

}  // namespace
}  // namespace wine_test
}  // namespace qvmail

int main(int argc, char** argv) {
  // stdout of a Windows console program under Wine is a pipe: unbuffered, nothing is lost.
  setvbuf(stdout, nullptr, _IONBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  // The controls can't be created without COM on this thread. Exit code 2 sets this failure apart
  // from failed tests, for which the framework returns 1.
  if (FAILED(CoInitialize(nullptr))) return 2;
  const int rc = RUN_ALL_TESTS();
  // Runs after the last test, when the locals that held interface pointers have been released;
  // releasing one after this point would call into a COM library already shut down.
  CoUninitialize();
  return rc;
}
