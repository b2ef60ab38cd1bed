// A socket layer for the fuzz targets that drive whole controls: the library starts, but every
// socket, look-up and connection is refused at once, so no input can reach a network.
#ifndef QVMAIL_FUZZ_OFFLINE_SOCKET_H_
#define QVMAIL_FUZZ_OFFLINE_SOCKET_H_

#include "transport/socket.h"

namespace qvmail {
namespace fuzz {

SocketLayer& OfflineSocketLayer();

}  // namespace fuzz
}  // namespace qvmail

#endif  // QVMAIL_FUZZ_OFFLINE_SOCKET_H_
