// `qvmail pop fetch`: every message of a mailbox (or the new ones) into a Maildir or an mbox,
// in one session, pipelined when the server allows it, deleting only what is safely stored.
#ifndef QVMAIL_HOST_FETCH_H_
#define QVMAIL_HOST_FETCH_H_

#include <string>
#include <vector>

namespace qvmail {
namespace host {

// `args` are the words after "pop fetch".
int RunPopFetch(const std::vector<std::string>& args);

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_FETCH_H_
