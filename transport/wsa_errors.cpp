#include "transport/wsa_errors.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <cerrno>

namespace qvmail {
namespace {

struct ErrnoMapping {
  int err;
  int32_t wsa;
};

// The one table from errno to the Windows Sockets numbering. EBADF maps to 10038 rather than
// 10009: on this seam a bad descriptor always means an operation on something that is not a
// socket (the socket was never opened or was closed). Codes that a platform lacks are left out.
constexpr ErrnoMapping kErrnoTable[] = {
    {EINTR, kWsaEIntr},
    {EBADF, kWsaENotSock},
    {EACCES, kWsaEAcces},
    {EPERM, kWsaEAcces},
    {EFAULT, kWsaEFault},
    {EINVAL, kWsaEInval},
    {EMFILE, kWsaEMFile},
    {ENFILE, kWsaEMFile},
    {EAGAIN, kWsaEWouldBlock},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, kWsaEWouldBlock},
#endif
    {EINPROGRESS, kWsaEInProgress},
    {EALREADY, kWsaEAlready},
    {ENOTSOCK, kWsaENotSock},
    {EDESTADDRREQ, kWsaEDestAddrReq},
    {EMSGSIZE, kWsaEMsgSize},
    {EPROTOTYPE, kWsaEProtoType},
    {ENOPROTOOPT, kWsaENoProtoOpt},
    {EPROTONOSUPPORT, kWsaEProtoNoSupport},
#ifdef ESOCKTNOSUPPORT
    {ESOCKTNOSUPPORT, kWsaESocktNoSupport},
#endif
    {EOPNOTSUPP, kWsaEOpNotSupp},
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
    {ENOTSUP, kWsaEOpNotSupp},
#endif
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, 10046},  // WSAEPFNOSUPPORT
#endif
    {EAFNOSUPPORT, kWsaEAfNoSupport},
    {EADDRINUSE, kWsaEAddrInUse},
    {EADDRNOTAVAIL, kWsaEAddrNotAvail},
    {ENETDOWN, kWsaENetDown},
    {ENETUNREACH, kWsaENetUnreach},
    {ENETRESET, kWsaENetReset},
    {ECONNABORTED, kWsaEConnAborted},
    {ECONNRESET, kWsaEConnReset},
    {EPIPE, kWsaEConnReset},
    {ENOBUFS, kWsaENoBufs},
    {ENOMEM, kWsaENoBufs},
    {EISCONN, kWsaEIsConn},
    {ENOTCONN, kWsaENotConn},
#ifdef ESHUTDOWN
    {ESHUTDOWN, kWsaEShutdown},
#endif
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, 10059},  // WSAETOOMANYREFS
#endif
    {ETIMEDOUT, kWsaETimedOut},
    {ECONNREFUSED, kWsaEConnRefused},
    {ELOOP, 10062},         // WSAELOOP
    {ENAMETOOLONG, 10063},  // WSAENAMETOOLONG
#ifdef EHOSTDOWN
    {EHOSTDOWN, kWsaEHostDown},
#endif
    {EHOSTUNREACH, kWsaEHostUnreach},
    {ENOTEMPTY, 10066},  // WSAENOTEMPTY
#ifdef EUSERS
    {EUSERS, 10068},  // WSAEUSERS
#endif
#ifdef EDQUOT
    {EDQUOT, 10069},  // WSAEDQUOT
#endif
#ifdef ESTALE
    {ESTALE, 10070},  // WSAESTALE
#endif
#ifdef EREMOTE
    {EREMOTE, 10071},  // WSAEREMOTE
#endif
};

// Above this an unmapped errno would no longer fit the 16-bit event value sensibly.
constexpr int kUnmappedMax = 9999;

}  // namespace

int32_t WsaErrorFromErrno(int err) {
  if (err == 0) return 0;
  for (const ErrnoMapping& m : kErrnoTable) {
    if (m.err == err) return m.wsa;
  }
  if (err < 1) return 10000 + 1;
  return 10000 + (err > kUnmappedMax ? kUnmappedMax : err);
}

int32_t WsaErrorFromGai(int gai_error, int err) {
  (void)err;  // only EAI_SYSTEM reads it
  switch (gai_error) {
    case 0:
      return 0;
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
      return kWsaHostNotFound;
    case EAI_AGAIN:
      return kWsaTryAgain;
    case EAI_FAIL:
      return kWsaNoRecovery;
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return kWsaNoData;
#endif
    case EAI_FAMILY:
      return kWsaEAfNoSupport;
    case EAI_SOCKTYPE:
      return kWsaESocktNoSupport;
    case EAI_SERVICE:
      return kWsaEInval;
    case EAI_MEMORY:
      return kWsaENoBufs;
    case EAI_BADFLAGS:
      return kWsaEInval;
#ifdef EAI_SYSTEM
    case EAI_SYSTEM: {
      const int32_t code = WsaErrorFromErrno(err);
      return code != 0 ? code : kWsaNoRecovery;
    }
#endif
    default:
      return kWsaNoRecovery;
  }
}

}  // namespace qvmail
