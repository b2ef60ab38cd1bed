/*
 * Decides whether a certificate's names cover a host, and renders those names as text. A host that
 * parses as an IP address is compared only with the certificate's IP entries, as raw strings of 4
 * or 16 bytes in network order. Other hosts are canonicalised and matched against the DNS entries,
 * with the common name as a fallback. The parsers write their result only on success, and nothing
 * is kept between calls.
 */
#include "transport/tls_names.h"

#include <cstdint>

namespace qvmail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ParseIpv4(const std::string& text, std::string* bytes) {
  std::string out;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t start = pos;
    int value = 0;
    // Stopping after three digits keeps the value at 999 or less; a fourth digit then fails the
    // check for a dot or the end of the text.
    while (pos < text.size() && IsDigit(text[pos]) && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    const size_t length = pos - start;
    // A leading zero is refused because some parsers read such a part as octal: "0" passes, "010"
    // does not.
    if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return false;
    out.push_back(static_cast<char>(value));
  }
  if (pos != text.size()) return false;
  *bytes = out;
  return true;
}

bool ParseIpv6(const std::string& text, std::string* bytes) {
  // Groups before and after "::" (if any), then a dotted-quad tail.
  std::vector<uint16_t> head, tail;
  bool compressed = false;
  std::string ipv4_tail;
  size_t pos = 0;
  if (text.compare(0, 2, "::") == 0) {
    compressed = true;
    pos = 2;
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }
  while (pos < text.size()) {
    std::vector<uint16_t>& groups = compressed ? tail : head;
    const size_t start = pos;
    while (pos < text.size() && HexValue(text[pos]) >= 0) ++pos;
    if (pos < text.size() && text[pos] == '.') {
      // The last 32 bits as a dotted quad.
      std::string quad;
      // The hex scan has already passed the quad's first digits, so parsing restarts at the
      // group's start. ParseIpv4 must consume the whole rest, so a quad can only come last.
      if (!ParseIpv4(text.substr(start), &quad)) return false;
      ipv4_tail = quad;
      pos = text.size();
      break;
    }
    const size_t length = pos - start;
    if (length == 0 || length > 4) return false;
    uint16_t value = 0;
    for (size_t i = start; i < pos; ++i)
      value = static_cast<uint16_t>(value * 16 + HexValue(text[i]));
    groups.push_back(value);
    if (pos == text.size()) break;
    if (text[pos] != ':') return false;
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      if (compressed) return false;  // a second "::"
      compressed = true;
      ++pos;
    } else if (pos == text.size()) {
      return false;  // a single trailing ':'
    }
  }
  const size_t groups = head.size() + tail.size() + (ipv4_tail.empty() ? 0 : 2);
  if (compressed ? groups > 7 : groups != 8) return false;
  std::string out;
  auto put = [&out](uint16_t g) {
    out.push_back(static_cast<char>(g >> 8));
    out.push_back(static_cast<char>(g & 0xFF));
  };
  for (uint16_t g : head) put(g);
  for (size_t i = groups; compressed && i < 8; ++i) put(0);
  for (uint16_t g : tail) put(g);
  out += ipv4_tail;
  *bytes = out;
  return true;
}

// Lower case, one trailing dot removed.
std::string CanonicalName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) out.push_back(Lower(c));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Expects `host` in canonical form already; only the pattern is canonicalised here.
bool DnsNameMatches(const std::string& pattern_text, const std::string& host) {
  const std::string pattern = CanonicalName(pattern_text);
  if (pattern.empty() || host.empty()) return false;
  if (pattern.compare(0, 2, "*.") != 0) return pattern == host;
  // "*.rest": rest must have two labels or more, and the host one label more than rest.
  const std::string rest = pattern.substr(1);  // ".example.org"
  // The search skips the leading dot, so "*.org" finds no second one and matches nothing.
  if (rest.find('.', 1) == std::string::npos) return false;
  // Leaves at least one character for the wildcard and keeps the subtractions below from wrapping.
  if (host.size() <= rest.size()) return false;
  if (host.compare(host.size() - rest.size(), rest.size(), rest) != 0) return false;
  const std::string label = host.substr(0, host.size() - rest.size());
  // Against "*.example.org", "mail.example.org" leaves "mail" and matches; "a.b.example.org"
  // leaves "a.b" and does not.
  return label.find('.') == std::string::npos;
}

}  // namespace

bool ParseIpAddress(const std::string& text, std::string* bytes) {
  if (text.find(':') != std::string::npos) return ParseIpv6(text, bytes);
  return ParseIpv4(text, bytes);
}

std::string FormatIpAddress(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  if (bytes.size() == 4) {
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out;
  }
  if (bytes.size() != 16) return "?";
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) << 8 |
                                      static_cast<unsigned char>(bytes[2 * i + 1]));
  }
  // The longest run of zero groups (the first of equal ones), if two or more long.
  int best = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", not shortened to "::".
  if (best_length < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += best_length - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (groups[i] >> shift) & 0xF;
      // Leading zeros are dropped, but the last digit is always written: 0x0db8 gives "db8" and 0
      // gives "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
  }
  return out;
}

bool CertificateNamesHost(const CertificateNames& names, const std::string& host) {
  std::string address;
  if (ParseIpAddress(host, &address)) {
    for (const std::string& entry : names.ip_addresses) {
      if (entry == address) return true;
    }
    return false;
  }
  const std::string wanted = CanonicalName(host);
  if (wanted.empty()) return false;
  for (const std::string& entry : names.dns_names) {
    if (DnsNameMatches(entry, wanted)) return true;
  }
  // A single DNS entry, even one that does not match, rules out the common name; IP entries do
  // not.
  return names.dns_names.empty() && DnsNameMatches(names.common_name, wanted);
}

std::string DescribeCertificateNames(const CertificateNames& names, size_t limit) {
  std::vector<std::string> all;
  for (const std::string& name : names.dns_names) {
    if (!name.empty()) all.push_back(name);
  }
  for (const std::string& address : names.ip_addresses) all.push_back(FormatIpAddress(address));
  if (all.empty() && !names.common_name.empty()) all.push_back(names.common_name);
  if (all.empty()) return "no name";
  std::string out;
  for (size_t i = 0; i < all.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += all[i];
  }
  // Three names with a limit of 2 give "a, b, ...".
  if (all.size() > limit) out += ", ...";
  return out;
}

}  // namespace qvmail
