#include "framework/text_bag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace qvmail {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string OsError(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close error that the destructor would swallow.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool ParseInteger(const std::string& text, int32_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == text.size()) return false;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > int64_t{1} << 31) return false;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Parses one value (everything after the '=').
bool ParseValue(const std::string& text, Value* value, std::string* why) {
  if (!text.empty() && text[0] == '"') {
    size_t pos = 0;
    std::string bytes;
    if (!UnquoteString(text, &pos, &bytes)) {
      *why = "malformed string (unterminated or bad escape)";
      return false;
    }
    if (pos != text.size()) {
      *why = "unexpected characters after the closing quote";
      return false;
    }
    *value = Value::String(std::move(bytes));
    return true;
  }
  if (text == "True" || text == "False") {
    *value = Value::Bool(text == "True");
    return true;
  }
  if (text == "Nothing") {
    *value = Value::Object(nullptr);
    return true;
  }
  if (text == "Empty") {
    *value = Value();
    return true;
  }
  int32_t number = 0;
  if (ParseInteger(text, &number)) {
    *value = Value::Long(number);
    return true;
  }
  if (text.empty()) {
    *why = "missing value";
  } else if (text.find_first_not_of("-0123456789") == std::string::npos) {
    *why = "bad number \"" + text + "\" (expected a 32-bit decimal integer)";
  } else {
    *why = "bad value (expected a quoted string, an integer, True, False or Nothing)";
  }
  return false;
}

bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == '=') return false;
  }
  return true;
}

}  // namespace

std::string QuoteString(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  for (char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out.push_back(ch);
        } else {
          out += "\\x";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
        }
    }
  }
  out.push_back('"');
  return out;
}

bool UnquoteString(const std::string& text, size_t* pos, std::string* bytes) {
  size_t i = *pos;
  if (i >= text.size() || text[i] != '"') return false;
  ++i;
  std::string out;
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '"') {
      *pos = i;
      *bytes = std::move(out);
      return true;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= text.size()) return false;
    const char e = text[i++];
    switch (e) {
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
        out.push_back('"');
        break;
      case 'x': {
        if (text.size() - i < 2) return false;
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return false;  // no closing quote
}

std::string SerializeBag(const PropertyBag& bag) {
  std::string out;
  for (const auto& entry : bag.entries()) {
    out += entry.first;
    out.push_back('=');
    const Value& v = entry.second;
    switch (v.type()) {
      case VarType::kEmpty:
        out += "Empty";
        break;
      case VarType::kShort:
        out += std::to_string(v.short_value());
        break;
      case VarType::kLong:
        out += std::to_string(v.long_value());
        break;
      case VarType::kBool:
        out += v.bool_value() ? "True" : "False";
        break;
      case VarType::kString:
        out += QuoteString(v.string_value());
        break;
      case VarType::kObject:
        // A host object has no stored form.
        out += "Nothing";
        break;
    }
    out.push_back('\n');
  }
  return out;
}

bool ParseBag(const std::string& text, PropertyBag* bag, std::string* error) {
  PropertyBag parsed;
  size_t line_start = 0;
  for (int line_number = 1; line_start < text.size(); ++line_number) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    const std::string line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;

    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      if (error != nullptr) *error = "line " + std::to_string(line_number) + ": " + why;
      return false;
    };
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return fail("expected Name=value");
    const std::string name = line.substr(0, equals);
    if (!ValidName(name)) return fail("bad property name \"" + name + "\"");
    Value value;
    std::string why;
    if (!ParseValue(line.substr(equals + 1), &value, &why)) return fail(why);
    parsed.Write(name, value);  // a repeated name: the last one wins
  }
  *bag = std::move(parsed);
  return true;
}

bool BagHoldsSecret(const PropertyBag& bag) {
  for (const auto& entry : bag.entries()) {
    if (entry.first != kSecretPropertyName) continue;
    // A password stored as a number is a secret all the same once it loads as text.
    Value text;
    return !Failed(ChangeType(entry.second, VarType::kString, &text)) &&
           !text.string_value().empty();
  }
  return false;
}

bool SaveBagFile(const std::string& path, const PropertyBag& bag, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  const std::string text = SerializeBag(bag);
  const bool secret = BagHoldsSecret(bag);
  // The temporary file sits beside the target so that rename replaces it atomically; a secret
  // bag's file is owner-only from its creation on, never widened later.
  const mode_t mode = secret ? 0600 : 0666;
  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 100 && raw_fd < 0; ++attempt) {
    temp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw_fd < 0 && errno != EEXIST) return fail(OsError("cannot create", temp, errno));
  }
  if (raw_fd < 0) return fail(OsError("cannot create", temp, EEXIST));
  Fd fd(raw_fd);
  auto fail_unlink = [&](const std::string& what, int os_error) {
    const std::string message = OsError(what, temp, os_error);
    ::unlink(temp.c_str());
    return fail(message);
  };
  if (secret && ::fchmod(fd.get(), 0600) != 0) return fail_unlink("cannot set the mode of", errno);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_unlink("cannot write", errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail_unlink("cannot flush", errno);
  if (fd.Close() != 0) return fail_unlink("cannot close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int os_error = errno;
    ::unlink(temp.c_str());
    return fail(OsError("cannot replace", path, os_error));
  }
  return true;
}

bool LoadBagFile(const std::string& path, PropertyBag* bag, std::string* error) {
  auto fail = [&](const std::string& message) {
    if (error != nullptr) *error = message;
    return false;
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(OsError("cannot open", path, errno));
  // The checks use the opened file, so a rename between them and the read changes nothing.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(OsError("cannot examine", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OsError("cannot read", path, errno));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  PropertyBag parsed;
  std::string parse_error;
  if (!ParseBag(text, &parsed, &parse_error)) return fail(path + ": " + parse_error);
  if (BagHoldsSecret(parsed) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode_text[8];
    std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(path + ": holds a " + kSecretPropertyName +
                " but its group or others may read it (mode " + mode_text +
                "); make it owner-only (chmod 600) and load it again");
  }
  *bag = std::move(parsed);
  return true;
}

}  // namespace qvmail
