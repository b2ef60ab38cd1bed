// Where `qvmail pop` takes the mailbox password from: never the command line.
#ifndef QVMAIL_HOST_PASSWORD_H_
#define QVMAIL_HOST_PASSWORD_H_

#include <string>

namespace qvmail {
namespace host {

// The environment variable that may hold the password.
constexpr const char kPasswordEnvVar[] = "QVMAIL_PASSWORD";

// Reads the password from the first line of `path` (its line end removed). Refuses, with a
// message that names the file and its mode, a file that its group or others may access, and
// anything but a regular file.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

// Asks on the terminal (/dev/tty) with echo off; echo is restored on every path, also when the
// read fails. False with a message when there is no terminal.
bool PromptPassword(const std::string& prompt, std::string* password, std::string* error);

// The password from `password_file` when it is not empty, else from kPasswordEnvVar, else from
// a prompt that names `user` and `host`. First turns off core dumps of the process for good.
bool ObtainPassword(const std::string& password_file, const std::string& user,
                    const std::string& host, std::string* password, std::string* error);

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_PASSWORD_H_
