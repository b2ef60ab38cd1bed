// Helpers of the SMTP control's tests: an event log, a recording list box, a socket layer that
// records what is sent, and a control set up for a loopback server.
#ifndef QVMAIL_TESTS_SMTP_SMTP_TEST_UTIL_H_
#define QVMAIL_TESTS_SMTP_SMTP_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/control_base.h"
#include "framework/object.h"
#include "smtp/smtp_ctrl.h"
#include "tests/support/fast_reply.h"
#include "transport/socket.h"
#include "transport/sound.h"

namespace qvmail {
namespace test {

// Records the control's events in order: "WSAError:38", "PacketReceived:<text>", "PacketSent",
// "ListBoxPopulated", "SocketClosed".
class EventLog : public EventSink {
 public:
  // Joins the arguments to the event's name with colons: a short becomes decimal digits, and an
  // argument of another type is read with string_value(). Dispid 1 with the short 38 gives
  // "WSAError:38", and an event without arguments is its bare name.
  void OnEvent(int32_t dispid, const std::vector<Value>& args) override {
    // Indexed directly by dispid, so the order must match the control's event numbers 1 to 5; slot
    // 0 only fills the gap.
    static const char* const kNames[] = {"?",          "WSAError",         "PacketReceived",
                                         "PacketSent", "ListBoxPopulated", "SocketClosed"};
    std::string entry = dispid >= 1 && dispid <= 5 ? kNames[dispid] : "?";
    for (const Value& arg : args) {
      entry += ':';
      entry +=
          arg.type() == VarType::kShort ? std::to_string(arg.short_value()) : arg.string_value();
    }
    events.push_back(entry);
  }
  // Compares whole entries, arguments included: "WSAError:1105" matches that error alone, while
  // "WSAError" would match only an event without arguments.
  int Count(const std::string& name) const {
    int n = 0;
    for (const std::string& e : events) n += e == name ? 1 : 0;
    return n;
  }
  // The texts of all PacketReceived events, joined.
  std::string Received() const {
    std::string all;
    for (const std::string& e : events) {
      // 15 is the length of "PacketReceived:", colon included, so the text starts at offset 15 and
      // may itself contain colons.
      if (e.compare(0, 15, "PacketReceived:") == 0) all += e.substr(15);
    }
    return all;
  }
  std::vector<std::string> events;
};

// A host list box: "Clear" and "AddItem" by name, every call recorded ("Clear", "AddItem:x").
class RecordingListBox : public Object {
 public:
  enum : int32_t { kClear = 1, kAddItem = 2 };
  // When false, only the lookup by name fails; Invoke still accepts kAddItem.
  bool has_add_item = true;
  // A failure code here makes AddItem fail after the attempt is in calls, while items stays as it
  // was.
  HResult add_item_result = kSOk;

  HResult GetIdOfName(const std::string& name, int32_t* dispid) override {
    // The comma expression stores the id first and then returns kSOk.
    if (name == "Clear") return *dispid = kClear, kSOk;
    if (name == "AddItem" && has_add_item) return *dispid = kAddItem, kSOk;
    return kDispEUnknownName;
  }
  HResult Invoke(int32_t dispid, uint16_t flags, const std::vector<Value>& args,
                 Value* result) override {
    // A call with other flags, or one that asks for a result, fails here before anything is
    // recorded.
    if (flags != kInvokeMethod || result != nullptr) return kEFail;
    if (dispid == kClear && args.empty()) {
      calls.push_back("Clear");
      items.clear();
      return kSOk;
    }
    if (dispid == kAddItem && args.size() == 1 && args[0].type() == VarType::kString) {
      calls.push_back("AddItem:" + args[0].string_value());
      if (Failed(add_item_result)) return add_item_result;
      items.push_back(args[0].string_value());
      return kSOk;
    }
    // Reached by unknown ids as well as by a wrong number or type of arguments.
    return kDispEBadParamCount;
  }
  std::vector<std::string> calls;
  std::vector<std::string> items;
};

// Forwards to the platform's layer and records every send call: its bytes and its result.
class SendRecordingLayer : public SocketLayer {
 public:
  struct SendCall {
    std::string bytes;
    int64_t result;
  };
  // Keeps a reference only, so the layer passed in must outlive this object.
  explicit SendRecordingLayer(SocketLayer& real = PlatformSocketLayer()) : real_(real) {}

  int32_t Startup() override { return real_.Startup(); }
  void Cleanup() override { real_.Cleanup(); }
  SocketHandle Open(AddressFamily family) override { return real_.Open(family); }
  void Close(SocketHandle socket) override { real_.Close(socket); }
  bool LookupService(const char* name, uint16_t* port) override {
    return real_.LookupService(name, port);
  }
  bool ResolveHost(const std::string& name, std::vector<std::string>* addresses) override {
    return real_.ResolveHost(name, addresses);
  }
  bool Connect(SocketHandle socket, const std::string& address, uint16_t port) override {
    return real_.Connect(socket, address, port);
  }
  bool SetSendTimeout(SocketHandle socket, uint32_t ms) override {
    return real_.SetSendTimeout(socket, ms);
  }
  bool SetRecvTimeout(SocketHandle socket, uint32_t ms) override {
    return real_.SetRecvTimeout(socket, ms);
  }
  bool SetNoDelay(SocketHandle socket, bool on) override { return real_.SetNoDelay(socket, on); }
  bool SetSendCoalescing(SocketHandle socket, bool on) override {
    return real_.SetSendCoalescing(socket, on);
  }
  int64_t Send(SocketHandle socket, const char* data, size_t size) override {
    // Sends before taking the lock, so a send that blocks does not hold up calls() or Sent(). With
    // concurrent senders, the record is therefore in the order in which they take the lock
    // afterwards.
    const int64_t n = real_.Send(socket, data, size);
    std::lock_guard<std::mutex> lock(mutex_);
    // Stores all the bytes offered, even when the layer took fewer; the result tells how many went
    // out.
    calls_.push_back({keep_bytes ? std::string(data, size) : std::string(), n});
    return n;
  }
  int64_t Recv(SocketHandle socket, char* buffer, size_t size) override {
    return real_.Recv(socket, buffer, size);
  }
  int64_t RecvReady(SocketHandle socket, char* buffer, size_t size) override {
    return real_.RecvReady(socket, buffer, size);
  }
  void OnTlsBegin(SocketHandle socket) override { real_.OnTlsBegin(socket); }
  void OnTlsHandshake(SocketHandle socket, bool ok, const std::string& status) override {
    real_.OnTlsHandshake(socket, ok, status);
  }
  // TLS text is passed on without being recorded; calls_ holds only what went through Send.
  void OnTlsText(SocketHandle socket, bool sent, const char* data, size_t size) override {
    real_.OnTlsText(socket, sent, data, size);
  }
  int32_t LastError() override { return real_.LastError(); }
  uint64_t NowMs() override { return real_.NowMs(); }

  // Returns a copy made under the lock, so a test can walk through it while another thread is
  // still sending.
  std::vector<SendCall> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Every byte that a send call reported as sent, in order.
  std::string Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const SendCall& c : calls_) {
      // Failed sends add nothing, and a partial one adds only its accepted start: "HELLO" with
      // result 3 adds "HEL".
      if (c.result > 0) all.append(c.bytes, 0, static_cast<size_t>(c.result));
    }
    return all;
  }
  // While off, each call's result is still recorded but its bytes are empty, so Sent() gets
  // nothing from it.
  bool keep_bytes = true;  // off for big transfers whose bytes the test does not read

 private:
  SocketLayer& real_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<SendCall> calls_;
};

// A control aimed at 127.0.0.1:`port`, silent, with small time-outs and an event log.
struct TestControl {
  explicit TestControl(int16_t port, SocketLayer& sockets = PlatformSocketLayer(),
                       int32_t recv_timeout_ms = 1000)
      : ctrl(sockets, &sounds), log(std::make_shared<EventLog>()) {
    // Resets first, so that the settings below are applied on top of the reset state.
    ctrl.OnResetState();
    ctrl.SetHostAddress("127.0.0.1");
    ctrl.SetMailPort(port);
    ctrl.SetRecvTimeout(recv_timeout_ms);
    ctrl.SetSendTimeout(1000);
    ctrl.SetDomainName("client.test");
    ctrl.SetFastReply(FastReplyRun());
    // Attached after the settings, so the log starts with what the test itself triggers.
    ctrl.AdviseEvents(log);
  }
  // Must stay declared before ctrl, which is constructed with its address: members are built in
  // this order and destroyed in reverse, so the player outlives the control.
  RecordingSoundPlayer sounds;
  CQVSMTPCtrl ctrl;
  std::shared_ptr<EventLog> log;
};

}  // namespace test
}  // namespace qvmail

#endif  // QVMAIL_TESTS_SMTP_SMTP_TEST_UTIL_H_
