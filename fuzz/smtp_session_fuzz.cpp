// Whole SMTP sessions against a scripted server whose replies arrive cut and paused anywhere:
// every command returns, what the control announces is exactly the server's text in order,
// and a list expansion fills the list box only when it succeeds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/object.h"
#include "fuzz/control_fixture.h"
#include "fuzz/session_fuzz.h"
#include "smtp/smtp_ctrl.h"

namespace {

using qvmail::HResult;
using qvmail::Value;

// Stands for the list box an expansion fills. The control reaches it by name: GetIdOfName turns a
// name into an id, Invoke acts on that id, and the items stay for the check after each command.
class ListBox : public qvmail::Object {
 public:
  HResult GetIdOfName(const std::string& name, int32_t* dispid) override {
    if (name == "Clear") return *dispid = 1, qvmail::kSOk;
    if (name == "AddItem") return *dispid = 2, qvmail::kSOk;
    return qvmail::kDispEUnknownName;
  }
  HResult Invoke(int32_t dispid, uint16_t, const std::vector<Value>& args, Value*) override {
    if (dispid == 1) items.clear();
    // An AddItem with other than one argument adds nothing yet still reports success.
    if (dispid == 2 && args.size() == 1) items.push_back(args[0].string_value());
    return qvmail::kSOk;
  }
  std::vector<std::string> items;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvmail;
  using Ctrl = CQVSMTPCtrl;
  const fuzz::Session session(std::string_view(reinterpret_cast<const char*>(data), size));
  // The layer and the player are declared before the control that is given them, so they outlive
  // it.
  fuzz::ScriptedSocketLayer sockets(session.script);
  fuzz::SilentPlayer player;
  Ctrl control(sockets, &player);
  control.OnResetState();
  control.SetHostName("mail.test");
  control.SetDomainName("client.test");
  control.SetSender("Alice <alice@test.example>");
  // The doubled comma leaves an empty entry between two addresses.
  control.SetRecipient("a@x,,b@y");
  control.SetCC("c@z");
  control.SetMailList("team");
  control.SetMessageSubject("s");
  // The second line starts with a dot, which SMTP doubles in message data so that it cannot pass
  // for the end.
  control.SetMessageBody("line\r\n.dot\r\n");
  control.SetRecvTimeout(3000);
  auto box = std::make_shared<ListBox>();
  control.SetListBoxName(box);
  auto announced = std::make_shared<fuzz::Announced>(Ctrl::kEventPacketReceived);
  // The sink is attached before connecting because the final check compares from the script's
  // first byte, greeting included.
  control.AdviseEvents(announced);

  control.ConnectToSMTPServer();
  static const fuzz::Command<Ctrl> kCommands[] = {
      {"HELO", [](Ctrl& c) { return c.HELO(); }},
      {"MAIL", [](Ctrl& c) { return c.MAIL(); }},
      {"RCPT", [](Ctrl& c) { return c.RCPT(); }},
      {"DATA", [](Ctrl& c) { return c.DATA(); }},
      {"VRFY", [](Ctrl& c) { return c.VRFY(); }},
      {"NOOP", [](Ctrl& c) { return c.NOOP(); }},
      {"RSET", [](Ctrl& c) { return c.RSET(); }},
      {"QUIT", [](Ctrl& c) { return c.QUIT(); }},
      {"EXPN", [](Ctrl& c) { return c.EXPN(); }},
      {"SEND", [](Ctrl& c) { return c.SendMail(); }},
      {"EXPAND", [](Ctrl& c) { return c.ExpandMailList(); }},
      {"CONNECT", [](Ctrl& c) { return c.ConnectToSMTPServer(); }},
  };
  // A failed expansion must leave the box empty even when an earlier one filled it: after EXPN
  // succeeds with two items, a second EXPN that fails has to have cleared them.
  fuzz::RunWords(session, control, kCommands, [&box](const std::string& word, int16_t status) {
    if ((word == "EXPN" || word == "EXPAND") && status != 0) QV_FUZZ_CHECK(box->items.empty());
  });
  control.CleanupConnection();
  // Only a prefix has to match, since a session may end with script bytes unread.
  fuzz::CheckAnnounced(announced->text, sockets.script_data());
  return 0;
}
