// Retrieves one message from a POP3 server and prints its subject and body.
//
//   QVMAIL_PASSWORD=secret retrieve HOST PORT USER [NUMBER]
//
// Build it against the installed library with find_package(qvmail) (examples/CMakeLists.txt) or
//   g++ -std=c++17 retrieve.cpp $(pkg-config --cflags --libs qvmail)
//
// Every call sends one command, waits for the server's answer and returns a status: 0 for
// success; LastReply holds what the server answered. Events (here WSAError, for a socket error)
// arrive inside the call.
#include <qvmail/pop.h>
#include <qvmail/status.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Socket errors come as WSAError events, in the Windows Sockets numbering less 10000.
class SocketErrors : public qvmail::EventSink {
 public:
  void OnEvent(int32_t dispid, const std::vector<qvmail::Value>& args) override {
    if (dispid == qvmail::CQVPOPCtrl::kEventWSAError && !args.empty() && first == 0) {
      first = 10000 + args[0].short_value();
    }
  }
  int first = 0;
};

// The server's last reply without its line end, for a message.
std::string ServerWords(const qvmail::CQVPOPCtrl& pop) {
  std::string text = pop.GetLastReply();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "nothing" : text;
}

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
  // By default a reply counts as complete only after half a second without data, as the
  // classic control did, so every command costs at least 0.5 s. FastReply ends each reply as
  // soon as the protocol says it is complete: the whole retrieval takes milliseconds.
  pop.SetFastReply(true);
  auto errors = std::make_shared<SocketErrors>();
  pop.AdviseEvents(errors);
  pop.SetHostName(argv[1]);
  pop.SetMailPort(static_cast<int16_t>(std::atoi(argv[2])));
  pop.SetUserName(argv[3]);
  pop.SetPassword(password);
  pop.SetMessageNumber(argc == 5 ? argv[4] : "1");

  // ConnectToPOPServer returns the connection's socket number, 0 when there is none.
  if (pop.ConnectToPOPServer() == 0) {
    std::fprintf(stderr, "cannot connect to %s:%s: %s\n", argv[1], argv[2],
                 errors->first != 0 ? qvmail::WsaErrorText(errors->first) : "no connection");
    return 1;
  }
  const char* step = "USER";
  int status = pop.USER();
  if (status == 0) {
    step = "PASS";
    status = pop.PASS();
  }
  if (status == 0) {
    step = "RETR";
    status = pop.RETR();
  }
  if (status == 0) {
    // The body starts with the line break that ends the header block.
    std::string body = pop.GetMessageBody();
    if (body.compare(0, 2, "\r\n") == 0) body.erase(0, 2);
    std::printf("Subject: %s\n\n%s", pop.GetMessageSubject().c_str(), body.c_str());
  } else {
    // PopStatusText: "USER refused" for 223, "PASS refused" for 224, "RETR refused" for 227.
    std::fprintf(stderr, "%s failed with status %d (%s); the server said: %s\n", step, status,
                 qvmail::PopStatusText(status).c_str(), ServerWords(pop).c_str());
  }
  pop.QUIT();
  return status == 0 ? 0 : 1;
}
