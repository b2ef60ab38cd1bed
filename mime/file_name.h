// File names that come from messages, made safe to create in a chosen folder.
#ifndef QVMAIL_MIME_FILE_NAME_H_
#define QVMAIL_MIME_FILE_NAME_H_

#include <string>
#include <string_view>

namespace qvmail::mime {

// One path component of UTF-8 for `name`: only the part after its last "/" or "\"; control
// characters and <>:"|?* replaced by "_"; leading and trailing dots and blanks removed (so no
// "." or ".."); a device name of Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any
// extension) prefixed with "_"; at most 200 bytes, whole characters, the extension kept;
// "attachment" when nothing is left. Bytes that are not UTF-8 become U+FFFD.
std::string SafeFileName(std::string_view name);
// The n-th other name for a safe name that is taken: "name (n).ext".
std::string NumberedFileName(std::string_view safe_name, int n);

}  // namespace qvmail::mime

#endif  // QVMAIL_MIME_FILE_NAME_H_
