// What the controls' numbers mean: the POP3 and SMTP status codes and the socket errors in the
// Windows Sockets numbering that WSAError events carry (less 10000).
#ifndef QVMAIL_STATUS_H_
#define QVMAIL_STATUS_H_

#include "pop/pop_text.h"
#include "smtp/smtp_text.h"
#include "transport/wsa_errors.h"

#endif  // QVMAIL_STATUS_H_
