/*
 * Brings errno values and getaddrinfo() failures into one set of numbers, so that callers can
 * report and describe a failure the same way on each platform. An errno is looked up in a constant
 * table, with a computed fallback for values that have no row. Resolver failures go through a
 * switch of their own, which hands over to the errno lookup when the resolver blames the system.
 * The resulting code can then be turned into a short text. Zero means no error in both mappings,
 * and nothing here keeps state between calls.
 */
#include "transport/wsa_errors.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <cerrno>

namespace qvmail {
namespace {

// One table row: err is the platform's own errno constant, wsa the full code with the 10000 still
// included. Several errno values may share one code, so the mapping can't be reversed.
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

// Expects a real errno, not a code that is already in the Windows numbering: 10061 passed in here
// finds no row and comes out as 19999.
int32_t WsaErrorFromErrno(int err) {
  if (err == 0) return 0;
  // The scan stops at the first match, so if two rows ever had the same errno, the earlier one
  // would win.
  for (const ErrnoMapping& m : kErrnoTable) {
    if (m.err == err) return m.wsa;
  }
  // Negative values have no row and would land below 10000 if added, so they all become 10001.
  if (err < 1) return 10000 + 1;
  // An unmapped 200 gives 10200, while 12000 is clipped to 19999, which WsaEventCode turns into
  // 9999.
  return 10000 + (err > kUnmappedMax ? kUnmappedMax : err);
}

// For EAI_SYSTEM, err must be the errno saved right after getaddrinfo() failed, before another
// call can overwrite it. Results can also be plain socket codes, such as 10047 for an unsupported
// family.
int32_t WsaErrorFromGai(int gai_error, int err) {
  (void)err;  // only EAI_SYSTEM reads it
  // The EAI_* values and even their signs differ between platforms, so they are compared by name
  // only.
  switch (gai_error) {
    case 0:
      return 0;
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    // Some platforms give both names the same value, and a repeated case label would not compile,
    // hence the guard.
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
    // A bad service or bad flags comes from the arguments of the lookup, not from the name server,
    // so both give the invalid-argument code.
    case EAI_SERVICE:
      return kWsaEInval;
    case EAI_MEMORY:
      return kWsaENoBufs;
    case EAI_BADFLAGS:
      return kWsaEInval;
#ifdef EAI_SYSTEM
    case EAI_SYSTEM: {
      const int32_t code = WsaErrorFromErrno(err);
      // An err of 0 would map to 0 and make a failed lookup look like success, so it becomes 11003
      // instead. ECONNREFUSED passes through as 10061.
      return code != 0 ? code : kWsaNoRecovery;
    }
#endif
    default:
      return kWsaNoRecovery;
  }
}

// Takes the full code, not the event value: 10061 gives "connection refused", but 61 gives "socket
// error". The result is a string literal, never null, and must not be freed.
const char* WsaErrorText(int32_t code) {
  switch (code) {
    case kWsaEIntr:
      return "interrupted call";
    // No table row yields this code, since EBADF becomes kWsaENotSock.
    case kWsaEBadF:
      return "bad socket handle";
    case kWsaEAcces:
      return "permission denied";
    case kWsaEFault:
      return "bad address";
    case kWsaEInval:
      return "invalid argument";
    case kWsaEMFile:
      return "too many open sockets";
    case kWsaEWouldBlock:
      return "operation would block";
    case kWsaEInProgress:
      return "operation in progress";
    case kWsaEAlready:
      return "operation already in progress";
    case kWsaENotSock:
      return "not a socket (no connection)";
    case kWsaEDestAddrReq:
      return "destination address required";
    case kWsaEMsgSize:
      return "message too long";
    case kWsaEProtoType:
      return "wrong protocol type";
    case kWsaENoProtoOpt:
      return "protocol option not available";
    case kWsaEProtoNoSupport:
      return "protocol not supported";
    case kWsaESocktNoSupport:
      return "socket type not supported";
    case kWsaEOpNotSupp:
      return "operation not supported";
    case kWsaEAfNoSupport:
      return "address family not supported";
    case kWsaEAddrInUse:
      return "address already in use";
    case kWsaEAddrNotAvail:
      return "address not available";
    case kWsaENetDown:
      return "network is down";
    case kWsaENetUnreach:
      return "network unreachable";
    case kWsaENetReset:
      return "connection dropped by a network reset";
    case kWsaEConnAborted:
      return "connection aborted";
    // EPIPE shares this code, so writing to a connection the peer has closed gets this text too.
    case kWsaEConnReset:
      return "connection reset by the server";
    case kWsaENoBufs:
      return "no buffer space";
    case kWsaEIsConn:
      return "already connected";
    case kWsaENotConn:
      return "not connected";
    case kWsaEShutdown:
      return "connection shut down";
    case kWsaETimedOut:
      return "connection timed out";
    case kWsaEConnRefused:
      return "connection refused";
    case kWsaEHostDown:
      return "host is down";
    case kWsaEHostUnreach:
      return "host unreachable";
    case kWsaSysNotReady:
      return "network subsystem not ready";
    case kWsaNotInitialised:
      return "socket library not started";
    case kWsaHostNotFound:
      return "host not found";
    case kWsaTryAgain:
      return "temporary name-server failure";
    case kWsaNoRecovery:
      return "name-server failure";
    case kWsaNoData:
      return "no address for the name";
    // Also reached by 0 and by table codes without a text here, such as 10046 or 10062.
    default:
      return "socket error";
  }
}

}  // namespace qvmail
