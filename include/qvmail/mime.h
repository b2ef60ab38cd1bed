// MIME for C++ (namespace qvmail::mime): the transfer encodings and charsets, header fields with
// encoded words and parameters, reading a message's parts and composing a body with attachments,
// and file names from messages made safe. Pure functions of bytes.
#ifndef QVMAIL_MIME_H_
#define QVMAIL_MIME_H_

#include "mime/codec.h"
#include "mime/entity.h"
#include "mime/file_name.h"
#include "mime/header.h"

#endif  // QVMAIL_MIME_H_
