/*
 * Builds the text that SASL authentication sends and picks the mechanism to use. The usual path is
 * OfferedSaslMechanisms, which reduces a capability list to upper-case words, then
 * ChooseSaslMechanism, which searches those words, then one of the response builders, which end in
 * Base64Encode. Case is folded before names are compared, so HasWord can compare exactly.
 */
#include "transport/sasl.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace qvmail {
namespace {

// toupper is undefined for negative values other than EOF, hence the cast to unsigned char first.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Compares whole words, so "PLAIN" is not found in "XPLAIN"; doubled blanks only give empty words,
// which match no name.
bool HasWord(const std::string& words, const char* word) {
  size_t i = 0;
  const size_t n = std::strlen(word);
  while (i < words.size()) {
    const size_t end = words.find(' ', i);
    const size_t len = (end == std::string::npos ? words.size() : end) - i;
    if (len == n && words.compare(i, n, word) == 0) return true;
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return false;
}

}  // namespace

const char* const kSaslMechanisms[3] = {"PLAIN", "LOGIN", "XOAUTH2"};

// Writes *canonical only on success, so a refused name leaves the caller's string as it was.
bool CanonicalSaslMechanism(const std::string& name, std::string* canonical) {
  const std::string upper = Upper(name);
  bool known = upper.empty();
  for (const char* m : kSaslMechanisms) known = known || upper == m;
  if (known) *canonical = upper;
  return known;
}

std::string Base64Encode(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    // v holds 24 bits, so the top shift leaves at most 63 and needs no mask. "Man" becomes "TWFu".
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over; '=' fills the group, so "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (i < data.size()) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string SaslPlainResponse(const std::string& user, const std::string& password) {
  std::string message;
  // Added as a char, because a "\0" literal would append as an empty string.
  message += '\0';
  message += user;
  message += '\0';
  message += password;
  return Base64Encode(message);
}

std::string SaslXOAuth2Response(const std::string& user, const std::string& token) {
  // "\x01" and "auth" must stay separate literals: a hex escape takes in every hex digit that
  // follows, and 'a' is one.
  return Base64Encode("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

std::string OfferedSaslMechanisms(const std::string& capabilities, const char* keyword) {
  const size_t keyword_length = std::strlen(keyword);
  size_t begin = 0;
  while (begin < capabilities.size()) {
    size_t end = capabilities.find('\n', begin);
    if (end == std::string::npos) end = capabilities.size();
    std::string line = capabilities.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "AUTH=PLAIN LOGIN" is the older SMTP spelling of the same line.
    if (line.size() >= keyword_length && Upper(line.substr(0, keyword_length)) == keyword &&
        (line.size() == keyword_length || line[keyword_length] == ' ' ||
         line[keyword_length] == '=')) {
      std::string words;
      // Skips the separator too. For a bare keyword this lies past the line's end, the loop does
      // not run, and the search goes on with the next line.
      size_t i = keyword_length + 1;
      while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) {
          if (!words.empty()) words += ' ';
          words += Upper(line.substr(i, j - i));
        }
        i = j;
      }
      if (!words.empty()) return words;
    }
    begin = end + 1;
  }
  return std::string();
}

std::string ChooseSaslMechanism(const std::string& requested, const std::string& offered) {
  // A requested mechanism is returned without looking at what the server offers.
  if (!requested.empty()) return requested;
  if (HasWord(offered, "PLAIN")) return "PLAIN";
  if (HasWord(offered, "LOGIN")) return "LOGIN";
  return std::string();
}

}  // namespace qvmail
