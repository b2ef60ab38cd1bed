// Whole POP3 sessions against a scripted server whose replies arrive cut and paused anywhere:
// every command returns, and what the control announces is exactly the server's text in order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/control_fixture.h"
#include "fuzz/session_fuzz.h"
#include "pop/pop_ctrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvmail;
  const fuzz::Session session(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzz::ScriptedSocketLayer sockets(session.script);
  fuzz::SilentPlayer player;
  CQVPOPCtrl control(sockets, &player);
  control.OnResetState();
  control.SetHostName("pop.test");
  control.SetUserName("alice");
  control.SetPassword("secret");
  control.SetMessageNumber("1");
  control.SetRecvTimeout(3000);
  auto announced = std::make_shared<fuzz::Announced>(CQVPOPCtrl::kEventPacketReceived);
  control.AdviseEvents(announced);

  control.ConnectToPOPServer();
  const struct {
    const char* word;
    int16_t (CQVPOPCtrl::*method)();
  } kCommands[] = {
      {"USER", &CQVPOPCtrl::USER}, {"PASS", &CQVPOPCtrl::PASS},
      {"STAT", &CQVPOPCtrl::STAT}, {"LIST", &CQVPOPCtrl::LIST},
      {"RETR", &CQVPOPCtrl::RETR}, {"DELE", &CQVPOPCtrl::DELE},
      {"RSET", &CQVPOPCtrl::RSET}, {"NOOP", &CQVPOPCtrl::NOOP},
      {"QUIT", &CQVPOPCtrl::QUIT}, {"CONNECT", &CQVPOPCtrl::ConnectToPOPServer},
  };
  for (const std::string& word : session.words) {
    if (word == "fast" || word == "quiet") control.SetFastReply(word == "fast");
    if (word == "all") control.SetMessageNumber("");
    for (const auto& command : kCommands) {
      if (word == command.word) (control.*command.method)();
    }
  }
  control.CleanupConnection();
  fuzz::CheckAnnounced(announced->text, sockets.script_data());
  return 0;
}
