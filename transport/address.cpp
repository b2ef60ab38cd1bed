// Address texts, parsed by rule rather than by the platform, so that both platforms agree.
#include <cctype>
#include <string>

#include "transport/socket.h"
#include "transport/tls.h"

namespace qvmail {
namespace {

// Four decimal parts of 0..255 joined by dots, no leading zeros beyond a lone 0.
bool IsIpv4Text(const std::string& text, size_t begin, size_t end) {
  int parts = 0;
  size_t i = begin;
  while (i <= end) {
    size_t digits = 0;
    int value = 0;
    while (i < end && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (digits > 1 && text[i - digits] == '0') return false;
    ++parts;
    if (i == end) break;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

bool IsIpv6Text(const std::string& text) {
  const size_t end = text.size();
  if (end < 2) return false;
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  if (text.compare(0, 2, "::") == 0) {
    compressed = true;
    i = 2;
    if (i == end) return true;
  } else if (text[0] == ':') {
    return false;
  }
  while (i < end) {
    // A trailing dotted quad takes the place of two groups.
    const size_t next_colon = text.find(':', i);
    if (next_colon == std::string::npos && text.find('.', i) != std::string::npos) {
      if (!IsIpv4Text(text, i, end)) return false;
      groups += 2;
      break;
    }
    size_t digits = 0;
    while (i < end && std::isxdigit(static_cast<unsigned char>(text[i]))) {
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 4) return false;
    ++groups;
    if (i == end) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < end && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == end) break;
    } else if (i == end) {
      return false;  // a single trailing colon
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

}  // namespace

AddressFamily FamilyOfAddress(const std::string& text) {
  return text.find(':') != std::string::npos ? AddressFamily::kIPv6 : AddressFamily::kIPv4;
}

bool IsIpLiteral(const std::string& text) {
  return IsIpv4Text(text, 0, text.size()) || IsIpv6Text(text);
}

}  // namespace qvmail
