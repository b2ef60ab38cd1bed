// The control suites run twice: as specified (FastReply False) and, with the environment
// variable QVMAIL_TEST_FAST_REPLY=1, with FastReply True in their fixtures. A test whose subject
// is one of the two behaviours sets FastReply itself.
#ifndef QVMAIL_TESTS_SUPPORT_FAST_REPLY_H_
#define QVMAIL_TESTS_SUPPORT_FAST_REPLY_H_

#include <cstdlib>
#include <cstring>

namespace qvmail {
namespace test {

inline bool FastReplyRun() {
  const char* value = std::getenv("QVMAIL_TEST_FAST_REPLY");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace test
}  // namespace qvmail

#endif  // QVMAIL_TESTS_SUPPORT_FAST_REPLY_H_
