// Writing a file that must not exist yet, for data that arrives from outside (saved
// attachments): created exclusively, readable and writable by its owner only.
#ifndef QVMAIL_FRAMEWORK_NEW_FILE_H_
#define QVMAIL_FRAMEWORK_NEW_FILE_H_

#include <string>
#include <string_view>

namespace qvmail {

enum class NewFileResult { kWritten, kExists, kFailed };

// Creates `name` (UTF-8, one path component) in `folder` (a path in the platform's narrow
// form) only if nothing of that name is there, and writes `data` into it (mode 0600 on POSIX).
// On kWritten, *path is the new file's full path in UTF-8. A partly written file is removed.
NewFileResult WriteNewFile(const std::string& folder, const std::string& name,
                           std::string_view data, std::string* path);

}  // namespace qvmail

#endif  // QVMAIL_FRAMEWORK_NEW_FILE_H_
