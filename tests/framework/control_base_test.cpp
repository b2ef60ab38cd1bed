/*
 * Exercises ControlBase through a small derived control: event and property sinks, their cookies,
 * and the exchange of persistent properties. The sinks append to logs owned by the test, and an
 * optional action inside the handler lets a test disconnect sinks, destroy the control or throw
 * while a call is still in progress. Expected logs therefore fix both the order of the calls and
 * which sinks took part.
 */
#include "framework/control_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvmail {
namespace {

class TestControl : public ControlBase {
 public:
  // The tests reach this one routine through reset, save and load. The port is given a default of
  // 110 and the host none, a difference the reset test relies on.
  void DoPropExchange(PropExchange& px) override {
    px.ExchangeVersion(&version_loaded, kPersistVersion10);
    ExchangeBase(px);
    PX_Short(px, "MailPort", port, 110);
    PX_String(px, "HostName", host);
  }
  uint32_t version_loaded = 0;
  int16_t port = 0;
  std::string host;
};

// A sink that logs its name and runs an optional action inside the handler.
class LoggingSink : public EventSink {
 public:
  LoggingSink(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  void OnEvent(int32_t dispid, const std::vector<Value>& args) override {
    std::string entry = name_ + ":" + std::to_string(dispid);
    for (const Value& arg : args) {
      Value text;
      // An argument that does not convert to text is left out of the entry.
      if (!Failed(ChangeType(arg, VarType::kString, &text))) entry += "," + text.string_value();
    }
    // Logged before the action runs, so the entry is there even if the action throws or destroys
    // the control.
    log_->push_back(entry);
    if (action) action();
  }
  std::function<void()> action;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

class NotifyLog : public PropertyNotifySink {
 public:
  explicit NotifyLog(std::vector<int32_t>* log) : log_(log) {}
  void OnChanged(int32_t dispid) override {
    log_->push_back(dispid);
    if (action) action();
  }
  std::function<void()> action;

 private:
  std::vector<int32_t>* log_;
};

using Log = std::vector<std::string>;

TEST(FireEvent, CallsEverySinkInConnectionOrderWithTheArguments) {
  TestControl control;
  Log log;
  control.FireEvent(1);  // no sink: nothing happens
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_NE(control.AdviseEvents(std::make_shared<LoggingSink>(name, &log)), 0u);
  }
  // The entry is the sink's name, the event number and the arguments as text, hence "a:7,+OK,-3".
  control.FireEvent(7, {Value::String("+OK"), Value::Short(-3)});
  EXPECT_EQ(log, (Log{"a:7,+OK,-3", "b:7,+OK,-3", "c:7,+OK,-3"}));
}

TEST(FireEvent, ConnectionChangesByAHandlerTakeEffectFromTheNextEvent) {
  TestControl control;
  Log log;
  auto a = std::make_shared<LoggingSink>("a", &log);
  auto b = std::make_shared<LoggingSink>("b", &log);
  auto c = std::make_shared<LoggingSink>("c", &log);
  const uint32_t cookie_a = control.AdviseEvents(a);
  const uint32_t cookie_b = control.AdviseEvents(b);
  control.AdviseEvents(c);
  // a disconnects itself and b, and connects d; the control holds d's only reference.
  bool done = false;
  a->action = [&] {
    // Limits the changes to one run, so a wrongly repeated call to a would show as an extra log
    // entry and not as a second d.
    if (done) return;
    done = true;
    EXPECT_TRUE(control.UnadviseEvents(cookie_a));
    EXPECT_TRUE(control.UnadviseEvents(cookie_b));
    control.AdviseEvents(std::make_shared<LoggingSink>("d", &log));
  };
  std::weak_ptr<LoggingSink> weak_b = b;
  b.reset();  // the control's reference is now b's last one, dropped during the event
  // The running event goes to the sinks connected when it started: b is still called after a
  // disconnected it, and d waits for the next event.
  control.FireEvent(1);
  EXPECT_EQ(log, (Log{"a:1", "b:1", "c:1"}));
  EXPECT_TRUE(weak_b.expired()) << "a disconnected sink is released after the event";
  log.clear();
  control.FireEvent(2);
  EXPECT_EQ(log, (Log{"c:2", "d:2"}));
}

// The control is gone before b is called, and it held the only lasting reference to b. FireEvent
// must therefore keep the sinks alive itself and not depend on the control after a handler
// returns.
TEST(FireEvent, AHandlerMayDestroyTheControl) {
  auto control = std::make_unique<TestControl>();
  Log log;
  auto a = std::make_shared<LoggingSink>("a", &log);
  a->action = [&] { control.reset(); };
  control->AdviseEvents(a);
  control->AdviseEvents(std::make_shared<LoggingSink>("b", &log));
  control->FireEvent(3);
  EXPECT_EQ(control, nullptr);
  EXPECT_EQ(log, (Log{"a:3", "b:3"}));
}

// The exception must not leave FireEvent either, as it would then fail this test.
TEST(FireEvent, AThrowingHandlerDoesNotStopTheOthers) {
  TestControl control;
  Log log;
  auto a = std::make_shared<LoggingSink>("a", &log);
  a->action = [] { throw std::runtime_error("host handler failed"); };
  control.AdviseEvents(a);
  control.AdviseEvents(std::make_shared<LoggingSink>("b", &log));
  control.FireEvent(4);
  EXPECT_EQ(log, (Log{"a:4", "b:4"}));
}

TEST(ControlBase, CookiesAreDistinctAndUnadviseTakesEachOnce) {
  TestControl control;
  Log log;
  std::vector<int32_t> notified;
  const uint32_t e1 = control.AdviseEvents(std::make_shared<LoggingSink>("a", &log));
  const uint32_t n1 = control.AdvisePropertyNotify(std::make_shared<NotifyLog>(&notified));
  const uint32_t e2 = control.AdviseEvents(std::make_shared<LoggingSink>("b", &log));
  EXPECT_NE(e1, 0u);
  EXPECT_NE(e1, e2);
  // Event and property sinks draw cookies that differ from each other, so a cookie passed to the
  // wrong Unadvise finds nothing.
  EXPECT_NE(e1, n1);
  EXPECT_NE(e2, n1);
  EXPECT_EQ(control.AdviseEvents(nullptr), 0u);
  EXPECT_FALSE(control.UnadviseEvents(n1)) << "a notify cookie is not an event cookie";
  EXPECT_TRUE(control.UnadviseEvents(e1));
  EXPECT_FALSE(control.UnadviseEvents(e1));
  // 0 is what the refused null sink got above, so it must not match a connection.
  EXPECT_FALSE(control.UnadviseEvents(0));
  EXPECT_TRUE(control.UnadvisePropertyNotify(n1));
  control.FireEvent(5);
  EXPECT_EQ(log, (Log{"b:5"}));
}

// The first sink disconnects itself during the first change and the control holds its last
// reference, so its action runs while that reference is given up. It sees 3 but not 6; the second
// sink sees both.
TEST(BoundPropertyChanged, TellsEverySinkAndSurvivesDisconnection) {
  TestControl control;
  std::vector<int32_t> first;
  std::vector<int32_t> second;
  auto sink = std::make_shared<NotifyLog>(&first);
  const uint32_t cookie = control.AdvisePropertyNotify(sink);
  control.AdvisePropertyNotify(std::make_shared<NotifyLog>(&second));
  sink->action = [&] { control.UnadvisePropertyNotify(cookie); };
  sink.reset();
  control.BoundPropertyChanged(3);
  control.BoundPropertyChanged(6);
  EXPECT_EQ(first, (std::vector<int32_t>{3}));
  EXPECT_EQ(second, (std::vector<int32_t>{3, 6}));
}

// Reset puts the extent back to 847 by 794 and the port to its default of 110, while the host,
// exchanged without a default, keeps its value.
TEST(ControlBase, ResetRunsTheExchangeInResetMode) {
  TestControl control;
  control.set_extent(10, 20);
  control.host = "kept";
  control.OnResetState();
  EXPECT_EQ(control.extent_cx(), 847);
  EXPECT_EQ(control.extent_cy(), 794);
  EXPECT_EQ(control.port, 110);
  EXPECT_EQ(control.host, "kept");
  EXPECT_EQ(control.version_loaded, kPersistVersion10);
}

TEST(ControlBase, SaveAndLoadExchangeTheExtentAndClearTheModifiedFlag) {
  TestControl control;
  control.set_extent(1000, 2000);
  control.port = 995;
  control.SetModifiedFlag();
  PropertyBag bag;
  // Saving with clear_dirty false leaves the flag set; the plain Save after it clears the flag.
  control.Save(bag, /*clear_dirty=*/false);
  EXPECT_TRUE(control.IsModified());
  control.Save(bag);
  EXPECT_FALSE(control.IsModified());
  Value v;
  ASSERT_TRUE(bag.Read("_ExtentX", &v));
  EXPECT_EQ(v, Value::Long(1000));
  ASSERT_TRUE(bag.Read("_ExtentY", &v));
  EXPECT_EQ(v, Value::Long(2000));

  TestControl loaded;
  // Set beforehand so that the check after Load proves the flag was cleared and not just unset
  // from the start.
  loaded.SetModifiedFlag();
  loaded.Load(bag);
  EXPECT_FALSE(loaded.IsModified());
  EXPECT_EQ(loaded.extent_cx(), 1000);
  EXPECT_EQ(loaded.extent_cy(), 2000);
  EXPECT_EQ(loaded.port, 995);

  PropertyBag empty;
  // The control still holds 1000 by 2000 here, so the check shows that a missing extent is
  // replaced by the default and not left as it was.
  loaded.Load(empty);
  EXPECT_EQ(loaded.extent_cx(), 847) << "an absent extent takes the default";
  EXPECT_EQ(loaded.extent_cy(), 794);
}

TEST(ControlBase, AmbientUserModeIsRunModeWithoutASource) {
  TestControl control;
  EXPECT_TRUE(control.AmbientUserMode());
  // The source returns false, the opposite of the result without one, so the change can only come
  // from asking it.
  control.SetAmbientUserModeSource([] { return false; });
  EXPECT_FALSE(control.AmbientUserMode());
}

}  // namespace
}  // namespace qvmail
