// Local mail stores for fetched messages: MailStore (a Maildir or an mbox in the mboxrd form,
// with its fsync and rename rules and the UIDL state of the accounts fetched into it) and the
// mboxrd quoting, MboxQuoter. A store is a ByteSink, so CQVPOPCtrl's message sink and batch
// retrieval can stream a message straight into it.
#ifndef QVMAIL_STORE_H_
#define QVMAIL_STORE_H_

#include "store/mail_store.h"

#endif  // QVMAIL_STORE_H_
