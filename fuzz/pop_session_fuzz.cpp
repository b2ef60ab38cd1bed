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
  using Ctrl = CQVPOPCtrl;
  static const fuzz::Command<Ctrl> kCommands[] = {
      {"USER", [](Ctrl& c) { return c.USER(); }},
      {"PASS", [](Ctrl& c) { return c.PASS(); }},
      {"STAT", [](Ctrl& c) { return c.STAT(); }},
      {"LIST", [](Ctrl& c) { return c.LIST(); }},
      {"RETR", [](Ctrl& c) { return c.RETR(); }},
      {"DELE", [](Ctrl& c) { return c.DELE(); }},
      {"RSET", [](Ctrl& c) { return c.RSET(); }},
      {"NOOP", [](Ctrl& c) { return c.NOOP(); }},
      {"QUIT", [](Ctrl& c) { return c.QUIT(); }},
      {"CONNECT", [](Ctrl& c) { return c.ConnectToPOPServer(); }},
      // The next LIST or RETR names no message.
      {"all", [](Ctrl& c) { return c.SetMessageNumber(""), int16_t{0}; }},
  };
  fuzz::RunWords(session, control, kCommands, [](const std::string&, int16_t) {});
  control.CleanupConnection();
  fuzz::CheckAnnounced(announced->text, sockets.script_data());
  return 0;
}
