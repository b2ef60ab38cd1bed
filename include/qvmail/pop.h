// The POP3 control for C++: CQVPOPCtrl (connect, USER, PASS, STAT, LIST, RETR, DELE, RSET,
// NOOP, QUIT; the retrieved message split into its properties; events through EventSink) and
// the pure functions it judges and splits replies with.
#ifndef QVMAIL_POP_H_
#define QVMAIL_POP_H_

#include "pop/pop_ctrl.h"
#include "pop/pop_text.h"

#endif  // QVMAIL_POP_H_
