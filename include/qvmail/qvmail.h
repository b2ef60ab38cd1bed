// The whole public interface of the qvmail library. Every header under <qvmail/...> belongs to
// it; the library exports exactly what these headers declare. To make a folder's functions part
// of it (mime/, store/, ...): a facade here (<qvmail/mime.h> including "mime/mime.h"), included
// below; its tree headers are then installed and their symbols exported.
#ifndef QVMAIL_QVMAIL_H_
#define QVMAIL_QVMAIL_H_

#include "qvmail/mime.h"
#include "qvmail/pop.h"
#include "qvmail/smtp.h"
#include "qvmail/status.h"
#include "qvmail/store.h"
#include "qvmail/store.h"

#endif  // QVMAIL_QVMAIL_H_
