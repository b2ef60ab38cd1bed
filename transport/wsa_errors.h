// Socket errors in the Windows Sockets numbering, the numbering that WSAError events carry
// (less 10000) on every platform.
#ifndef QVMAIL_TRANSPORT_WSA_ERRORS_H_
#define QVMAIL_TRANSPORT_WSA_ERRORS_H_

#include <cstdint>

namespace qvmail {

constexpr int32_t kWsaEIntr = 10004;
constexpr int32_t kWsaEBadF = 10009;
constexpr int32_t kWsaEAcces = 10013;
constexpr int32_t kWsaEFault = 10014;
constexpr int32_t kWsaEInval = 10022;
constexpr int32_t kWsaEMFile = 10024;
constexpr int32_t kWsaEWouldBlock = 10035;
constexpr int32_t kWsaEInProgress = 10036;
constexpr int32_t kWsaEAlready = 10037;
constexpr int32_t kWsaENotSock = 10038;
constexpr int32_t kWsaEDestAddrReq = 10039;
constexpr int32_t kWsaEMsgSize = 10040;
constexpr int32_t kWsaEProtoType = 10041;
constexpr int32_t kWsaENoProtoOpt = 10042;
constexpr int32_t kWsaEProtoNoSupport = 10043;
constexpr int32_t kWsaESocktNoSupport = 10044;
constexpr int32_t kWsaEOpNotSupp = 10045;
constexpr int32_t kWsaEAfNoSupport = 10047;
constexpr int32_t kWsaEAddrInUse = 10048;
constexpr int32_t kWsaEAddrNotAvail = 10049;
constexpr int32_t kWsaENetDown = 10050;
constexpr int32_t kWsaENetUnreach = 10051;
constexpr int32_t kWsaENetReset = 10052;
constexpr int32_t kWsaEConnAborted = 10053;
constexpr int32_t kWsaEConnReset = 10054;
constexpr int32_t kWsaENoBufs = 10055;
constexpr int32_t kWsaEIsConn = 10056;
constexpr int32_t kWsaENotConn = 10057;
constexpr int32_t kWsaEShutdown = 10058;
constexpr int32_t kWsaETimedOut = 10060;
constexpr int32_t kWsaEConnRefused = 10061;
constexpr int32_t kWsaEHostDown = 10064;
constexpr int32_t kWsaEHostUnreach = 10065;
constexpr int32_t kWsaSysNotReady = 10091;
constexpr int32_t kWsaNotInitialised = 10093;
constexpr int32_t kWsaHostNotFound = 11001;
constexpr int32_t kWsaTryAgain = 11002;
constexpr int32_t kWsaNoRecovery = 11003;
constexpr int32_t kWsaNoData = 11004;

// Maps a POSIX errno value to the Windows Sockets numbering. Values without a counterpart map
// to 10000 + errno clipped so that they stay above 10000 (still reported as WSAError).
int32_t WsaErrorFromErrno(int err);
// Maps a getaddrinfo() failure (EAI_*) to the resolver codes 11001-11004; EAI_SYSTEM uses
// `err` through WsaErrorFromErrno.
int32_t WsaErrorFromGai(int gai_error, int err);
// What a code in the Windows Sockets numbering means, in a few words ("connection refused" for
// 10061); "socket error" for codes without a text of their own.
const char* WsaErrorText(int32_t code);
// The value a WSAError event carries: the code less 10000 as a 16-bit signed number.
inline int16_t WsaEventCode(int32_t code) { return static_cast<int16_t>(code - 10000); }

}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_WSA_ERRORS_H_
