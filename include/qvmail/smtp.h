// The SMTP control for C++: CQVSMTPCtrl (HELO, MAIL, RCPT, DATA, QUIT, SendMail, EXPN and
// ExpandMailList; events through EventSink) and the pure functions it composes messages and reads
// reply codes with.
#ifndef QVMAIL_SMTP_H_
#define QVMAIL_SMTP_H_

#include "smtp/smtp_ctrl.h"
#include "smtp/smtp_text.h"

#endif  // QVMAIL_SMTP_H_
