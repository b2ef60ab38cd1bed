// The standard library's email package of Debian's Python as an independent reader and writer
// of messages (tests/mime/email_check.py), and our own reading of a message in the same summary
// form, so that the two can be compared line by line.
#ifndef QVMAIL_TESTS_MIME_PYTHON_EMAIL_H_
#define QVMAIL_TESTS_MIME_PYTHON_EMAIL_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "mime/entity.h"
#include "mime/header.h"

namespace qvmail::testing {

// The Python that has the standard library (a python3 earlier on PATH may be a private build).
inline std::string PythonCommand() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs email_check.py with `arguments` and returns what it printed; *ok false when it failed.
inline std::string RunEmailCheck(const std::string& arguments, bool* ok) {
  const std::string command = PythonCommand() + " " QVMAIL_EMAIL_CHECK " " + arguments;
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *ok = false;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *ok = pclose(pipe) == 0;
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out.empty() ? "-" : out;
}

inline uint32_t Crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The summary lines of email_check.py after its "defects" line, read with our MIME layer.
inline std::string OurSummary(std::string_view message) {
  std::string summary;
  std::string_view header, body;
  mime::SplitEntity(message, &header, &body);
  for (const char* key : {"subject", "from", "to"}) {
    std::string_view value;
    summary += key;
    summary += ' ';
    summary +=
        mime::FindHeaderField(header, key, &value) ? Hex(mime::DecodeHeaderText(value)) : "-";
    summary += '\n';
  }
  const mime::MessageParts parts = mime::ReadMessageParts(message);
  summary += "text " + (parts.has_text ? Hex(parts.text) : std::string("none")) + "\n";
  for (const auto& a : parts.attachments) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", Crc32(a.data));
    summary +=
        "attachment " + Hex(a.file_name) + " " + std::to_string(a.data.size()) + " " + crc + "\n";
  }
  return summary;
}

}  // namespace qvmail::testing

#endif  // QVMAIL_TESTS_MIME_PYTHON_EMAIL_H_
