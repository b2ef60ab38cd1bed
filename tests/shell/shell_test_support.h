// A control created by ProgID with recording sinks connected, for the shell's tests.
#ifndef QVMAIL_TESTS_SHELL_SHELL_TEST_SUPPORT_H_
#define QVMAIL_TESTS_SHELL_SHELL_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/control_base.h"
#include "framework/object.h"
#include "shell/dispatch.h"
#include "transport/sound.h"

namespace qvmail {

constexpr char kPopProgId[] = "QVMAIL.QVPOPCtrl.1";
constexpr char kSmtpProgId[] = "QVMAIL.QVSMTPCtrl.1";

// An automation object with no members, standing in for a host's list box.
class InertObject : public Object {
 public:
  HResult GetIdOfName(const std::string&, int32_t*) override { return kDispEUnknownName; }
  HResult Invoke(int32_t, uint16_t, const std::vector<Value>&, Value*) override {
    return kDispEMemberNotFound;
  }
};

// Records each OnChanged together with the control's modified flag at that moment.
class NotifyRecorder : public PropertyNotifySink {
 public:
  explicit NotifyRecorder(const ControlBase& control) : control_(control) {}
  void OnChanged(int32_t dispid) override {
    dispids.push_back(dispid);
    modified_when_notified.push_back(control_.IsModified());
  }
  std::vector<int32_t> dispids;
  std::vector<bool> modified_when_notified;

 private:
  const ControlBase& control_;
};

class EventRecorder : public EventSink {
 public:
  void OnEvent(int32_t dispid, const std::vector<Value>&) override { dispids.push_back(dispid); }
  std::vector<int32_t> dispids;
};

// A fresh control of `prog_id` that plays no sound, with a notify and an event recorder.
struct HostedControl {
  explicit HostedControl(const std::string& prog_id)
      : object(CreateControlByProgId(prog_id, PlatformSocketLayer(), &silent)) {
    if (object == nullptr) {
      ADD_FAILURE() << "no control for " << prog_id;
      return;
    }
    notify = std::make_shared<NotifyRecorder>(object->control());
    events = std::make_shared<EventRecorder>();
    object->control().AdvisePropertyNotify(notify);
    object->control().AdviseEvents(events);
  }

  Value Get(int32_t dispid) {
    Value v;
    EXPECT_EQ(object->Invoke(dispid, kInvokePropertyGet, {}, &v), kSOk) << "get " << dispid;
    return v;
  }
  HResult Put(int32_t dispid, const Value& v) {
    return object->Invoke(dispid, kInvokePropertyPut, {v}, nullptr);
  }

  SilentSoundPlayer silent;
  std::shared_ptr<AutomationControl> object;
  std::shared_ptr<NotifyRecorder> notify;
  std::shared_ptr<EventRecorder> events;
};

}  // namespace qvmail

#endif  // QVMAIL_TESTS_SHELL_SHELL_TEST_SUPPORT_H_
