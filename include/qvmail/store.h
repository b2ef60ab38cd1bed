// Local mail stores for C++ (namespace qvmail::store): Maildir and mbox writers that keep every
// message they accept through a crash, with the UIDL state of the accounts fetched into them.
#ifndef QVMAIL_STORE_H_
#define QVMAIL_STORE_H_

#include "store/mail_store.h"

#endif  // QVMAIL_STORE_H_
