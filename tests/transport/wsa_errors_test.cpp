#include "transport/wsa_errors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

namespace qvmail {
namespace {

TEST(WsaErrorFromErrno, MapsEachSocketErrorToItsWindowsSocketsCode) {
  struct Case {
    int err;
    int32_t wsa;
  };
  const Case cases[] = {
      {ECONNREFUSED, 10061},     // refused connection
      {ETIMEDOUT, 10060},        // connection attempt timed out
      {EBADF, 10038},            // closed or never opened: not a socket
      {ENOTSOCK, 10038},         // not a socket
      {EPIPE, 10054},            // send after the peer closed
      {ECONNRESET, 10054},       // reset by the peer
      {EAGAIN, 10035},           // would block
      {EWOULDBLOCK, 10035},      // would block (same as EAGAIN here)
      {EINTR, 10004},            // interrupted
      {EACCES, 10013},           // permission
      {EFAULT, 10014},           // bad address
      {EINVAL, 10022},           // invalid argument
      {EMFILE, 10024},           // too many open files
      {EINPROGRESS, 10036},      // in progress
      {EALREADY, 10037},         // already in progress
      {EDESTADDRREQ, 10039},     // destination required
      {EMSGSIZE, 10040},         // message too long
      {EPROTOTYPE, 10041},       // wrong protocol type
      {ENOPROTOOPT, 10042},      // bad option
      {EPROTONOSUPPORT, 10043},  // protocol not supported
      {ESOCKTNOSUPPORT, 10044},  // socket type not supported
      {EOPNOTSUPP, 10045},       // operation not supported
      {EAFNOSUPPORT, 10047},     // address family not supported
      {EADDRINUSE, 10048},       // address in use
      {EADDRNOTAVAIL, 10049},    // address not available
      {ENETDOWN, 10050},         // network down
      {ENETUNREACH, 10051},      // network unreachable
      {ENETRESET, 10052},        // network reset
      {ECONNABORTED, 10053},     // aborted
      {ENOBUFS, 10055},          // no buffer space
      {EISCONN, 10056},          // already connected
      {ENOTCONN, 10057},         // not connected
      {ESHUTDOWN, 10058},        // shut down
      {EHOSTDOWN, 10064},        // host down
      {EHOSTUNREACH, 10065},     // host unreachable
      {0, 0},                    // no error
  };
  for (const Case& c : cases) EXPECT_EQ(WsaErrorFromErrno(c.err), c.wsa) << "errno " << c.err;
}

TEST(WsaErrorFromErrno, UnmappedErrnoStillReportsAboveTenThousand) {
  for (int err : {ENOENT, EIO, E2BIG, 100000}) {
    const int32_t code = WsaErrorFromErrno(err);
    EXPECT_GT(code, 10000) << err;
    EXPECT_GT(WsaEventCode(code), 0) << err;  // stays a positive 16-bit event value
  }
}

TEST(WsaErrorFromGai, MapsResolverFailures) {
  struct Case {
    int gai;
    int err;
    int32_t wsa;
  };
  const Case cases[] = {
      {EAI_NONAME, 0, 11001},             // host not found
      {EAI_NODATA, 0, 11001},             // no address for the name
      {EAI_AGAIN, 0, 11002},              // try again
      {EAI_FAIL, 0, 11003},               // no recovery
      {EAI_ADDRFAMILY, 0, 11004},         // no address of the family
      {EAI_SYSTEM, ECONNREFUSED, 10061},  // system error through errno
      {EAI_SYSTEM, 0, 11003},             // system error without errno
      {0, 0, 0},                          // success
  };
  for (const Case& c : cases) EXPECT_EQ(WsaErrorFromGai(c.gai, c.err), c.wsa) << c.gai;
}

TEST(WsaErrorText, EveryNamedCodeHasItsOwnText) {
  EXPECT_STREQ(WsaErrorText(kWsaEConnRefused), "connection refused");
  EXPECT_STREQ(WsaErrorText(kWsaHostNotFound), "host not found");
  EXPECT_STREQ(WsaErrorText(12345), "socket error");
  for (int32_t code : {kWsaEIntr, kWsaENotSock, kWsaEConnReset, kWsaETimedOut, kWsaNoData}) {
    EXPECT_STRNE(WsaErrorText(code), "socket error") << code;
  }
}

}  // namespace
}  // namespace qvmail
