// Retrieves one message with the POP3 control's C++ interface and prints its subject and body.
//
//   QVMAIL_PASSWORD=secret retrieve HOST PORT USER [NUMBER]
//
// The control is synchronous: each call below sends one command, waits for the server's answer
// and returns a status (0 for success). Events arrive on the calling thread, inside the call.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pop/pop_ctrl.h"

namespace {

// The control reports socket failures only as WSAError events; keep the first one.
class ErrorWatcher : public qvmail::EventSink {
 public:
  void OnEvent(int32_t dispid, const std::vector<qvmail::Value>& args) override {
    if (dispid == qvmail::CQVPOPCtrl::kEventWSAError && !args.empty() && error_ == 0) {
      error_ = args[0].short_value();
    }
  }
  int error() const { return error_; }

 private:
  int error_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: QVMAIL_PASSWORD=... %s HOST PORT USER [NUMBER]\n", argv[0]);
    return 2;
  }
  const char* password = std::getenv("QVMAIL_PASSWORD");
  if (password == nullptr) {
    std::fprintf(stderr, "set QVMAIL_PASSWORD to the mailbox password\n");
    return 2;
  }

  qvmail::CQVPOPCtrl pop;
  pop.OnResetState();  // what a container does with a new control
  auto errors = std::make_shared<ErrorWatcher>();
  pop.AdviseEvents(errors);

  pop.SetHostName(argv[1]);
  pop.SetMailPort(static_cast<int16_t>(std::atoi(argv[2])));  // 16-bit, two's complement
  pop.SetUserName(argv[3]);
  pop.SetPassword(password);
  pop.SetMessageNumber(argc == 5 ? argv[4] : "1");
  pop.SetRecvTimeout(10000);

  if (pop.ConnectToPOPServer() == 0 || errors->error() != 0) {
    std::fprintf(stderr, "cannot connect: WSAError %d\n", errors->error());
    return 1;
  }
  int status = pop.USER();
  if (status == 0) status = pop.PASS();
  if (status == 0) status = pop.RETR();
  if (status == 0) {
    // The body begins with the line break that ends the header block.
    std::string body = pop.GetMessageBody();
    if (body.compare(0, 2, "\r\n") == 0) body.erase(0, 2);
    std::printf("Subject: %s\n\n%s", pop.GetMessageSubject().c_str(), body.c_str());
  } else {
    std::fprintf(stderr, "failed with status %d\n", status);  // 223 USER, 224 PASS, 227 RETR
  }
  pop.QUIT();
  return status == 0 ? 0 : 1;
}
