// The scripted server's own promises that the transport tests lean on.
#include "tests/support/script_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace qvmail {
namespace {

using test::ScriptServer;

// Connects to the given loopback port, in host byte order. The caller owns the returned descriptor
// and must close it; -1 means the connection failed and nothing is left open.
int ConnectRaw(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(ScriptServer, BindsAPortInItsRange) {
  ScriptServer a;
  ScriptServer b;
  ASSERT_TRUE(a.listening());
  ASSERT_TRUE(b.listening());
  EXPECT_NE(a.port(), b.port());
  for (const ScriptServer* s : {&a, &b}) {
    EXPECT_GE(s->port(), ScriptServer::kFirstPort);
    EXPECT_LE(s->port(), ScriptServer::kLastPort);
  }
}

TEST(ScriptServer, RecordsAMismatchAndWhatArrived) {
  ScriptServer server;
  server.Expect("USER alice\r\n").Send("+OK\r\n");
  server.Start();
  const int fd = ConnectRaw(server.port());
  ASSERT_GE(fd, 0);
  // The bytes part from the script at the sixth, 'b' against 'a', so the mismatch shows although
  // only 10 of the 12 expected bytes are sent.
  ASSERT_EQ(send(fd, "USER bob\r\n", 10, 0), 10);
  ASSERT_TRUE(server.WaitDone(10000));
  close(fd);
  ASSERT_EQ(server.errors().size(), 1u);
  EXPECT_NE(server.errors()[0].find("USER b"), std::string::npos) << server.errors()[0];
  EXPECT_EQ(server.received().substr(0, 6), "USER b");
}

TEST(ScriptServer, StallEndsWhenTheServerIsDestroyed) {
  // Declared outside the block so the client's end outlives the server.
  int fd = -1;
  {
    ScriptServer server;
    server.Send(std::string("a\0b", 3)).Stall();
    server.Start();
    fd = ConnectRaw(server.port());
    ASSERT_GE(fd, 0);
    // Reaching the stall counts as done; the connection is still open here.
    EXPECT_TRUE(server.WaitDone(10000));
    char buffer[8];
    // MSG_WAITALL because TCP may deliver the three bytes in pieces.
    EXPECT_EQ(recv(fd, buffer, 3, MSG_WAITALL), 3);
  }
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // the destructor closed the connection
  close(fd);
}

}  // namespace
}  // namespace qvmail
