// Shared pieces of the POP3 control tests: a journal that records events and sounds in one
// sequence, and small file helpers.
#ifndef QVMAIL_TESTS_POP_POP_TEST_UTIL_H_
#define QVMAIL_TESTS_POP_POP_TEST_UTIL_H_

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/control_base.h"
#include "framework/value.h"
#include "pop/pop_ctrl.h"
#include "tests/support/fast_reply.h"
#include "transport/sound.h"

namespace qvmail {
namespace test {

// Records the control's events and the sounds it starts, in the order they happen, as
// "PacketSent", "PacketReceived", "WSAError(38)", "sound:stat.wav", ...
class Journal : public EventSink, public SoundPlayer {
 public:
  void OnEvent(int32_t dispid, const std::vector<Value>& args) override {
    if (on_event) on_event(dispid);
    switch (dispid) {
      case CQVPOPCtrl::kEventWSAError:
        log.push_back("WSAError(" + std::to_string(args.at(0).short_value()) + ")");
        break;
      case CQVPOPCtrl::kEventSocketClosed:
        log.push_back("SocketClosed");
        break;
      case CQVPOPCtrl::kEventMessageReceived:
        log.push_back("MessageReceived");
        break;
      case CQVPOPCtrl::kEventSTATReceived:
        log.push_back("STATReceived");
        break;
      case CQVPOPCtrl::kEventPacketReceived:
        log.push_back("PacketReceived");
        packets.push_back(args.at(0).string_value());
        break;
      case CQVPOPCtrl::kEventPacketSent:
        log.push_back("PacketSent");
        break;
      default:
        log.push_back("unknown event " + std::to_string(dispid));
    }
  }
  int32_t PlaySound(const std::string& file_name, uint32_t flags) override {
    log.push_back("sound:" + file_name);
    sound_flags.push_back(flags);
    return 0;
  }
  void Clear() {
    log.clear();
    packets.clear();
    sound_flags.clear();
  }
  std::string Packets() const {
    std::string all;
    for (const std::string& p : packets) all += p;
    return all;
  }

  std::vector<std::string> log;
  std::vector<std::string> packets;
  std::vector<uint32_t> sound_flags;
  std::function<void(int32_t dispid)> on_event;  // runs inside the event, before it is logged
};

// A control wired to a journal, with short time-outs and a distinct name for every sound.
struct JournaledControl {
  JournaledControl()
      : journal(std::make_shared<Journal>()), ctrl(PlatformSocketLayer(), journal.get()) {
    ctrl.OnResetState();
    ctrl.AdviseEvents(journal);
    ctrl.SetRecvTimeout(300);
    ctrl.SetSendTimeout(1000);
    ctrl.SetFastReply(FastReplyRun());
    ctrl.SetPOPServerConnectionWAV("connect.wav");
    ctrl.SetSTATReceivedWAV("stat.wav");
    ctrl.SetMessageReceivedWAV("message.wav");
    ctrl.SetSocketClosedWAV("closed.wav");
    ctrl.SetWSAErrorWAV("wsa.wav");
    ctrl.SetPacketReceivedWAV("received.wav");
    ctrl.SetPacketSentWAV("sent.wav");
    ctrl.SetPOPServerConnectionClosedWAV("connection-closed.wav");
  }
  std::shared_ptr<Journal> journal;
  CQVPOPCtrl ctrl;
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

}  // namespace test
}  // namespace qvmail

#endif  // QVMAIL_TESTS_POP_POP_TEST_UTIL_H_
