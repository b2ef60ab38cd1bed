/*
 * Splits a script line into tokens and reads bare words as names or integers. Tokenize walks the
 * line with one index and lends it to ReadQuoted at an opening quote, which resolves the escapes
 * and moves the index past the closing quote. The quoted flag goes with each token, so later code
 * can tell text from a bare word. Columns in messages count bytes from 1.
 */
#include "host/script_lexer.h"

#include <cstdint>

namespace qvmail {
namespace host {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the quoted token starting at line[*pos] == '"'.
bool ReadQuoted(const std::string& line, size_t* pos, std::string* out, std::string* error) {
  // *pos moves only on success, so the message for an unterminated string can still name the
  // column of the opening quote.
  size_t i = *pos + 1;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      ++i;
      continue;
    }
    // A backslash at the very end has nothing to escape and counts as an unterminated string.
    if (i + 1 >= line.size()) break;
    char e = line[i + 1];
    switch (e) {
      case 'r':
        out->push_back('\r');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '"':
        out->push_back('"');
        break;
      case 'x': {
        // A line that ends too early gives -1, just like a character that is no hex digit.
        int hi = i + 2 < line.size() ? HexDigit(line[i + 2]) : -1;
        int lo = i + 3 < line.size() ? HexDigit(line[i + 3]) : -1;
        if (hi < 0 || lo < 0) {
          *error = "\\x needs two hex digits (column " + std::to_string(i + 1) + ")";
          return false;
        }
        // \x41 gives 4 * 16 + 1 = 65, the letter A; \x00 puts a zero byte into the text.
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 4;
        continue;
      }
      default:
        *error = std::string("unknown escape \\") + e + " (column " + std::to_string(i + 1) + ")";
        return false;
    }
    i += 2;
  }
  *error = "unterminated string (column " + std::to_string(*pos + 1) + ")";
  return false;
}

}  // namespace

bool Tokenize(const std::string& line, std::vector<Token>* tokens, std::string* error) {
  tokens->clear();
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  // Only here does '#' start a comment; in `echo a #b` it is part of a word.
  if (i < line.size() && line[i] == '#') return true;
  while (i < line.size()) {
    if (IsBlank(line[i])) {
      ++i;
      continue;
    }
    Token token;
    if (line[i] == '"') {
      token.quoted = true;
      if (!ReadQuoted(line, &i, &token.text, error)) return false;
      if (i < line.size() && !IsBlank(line[i])) {
        *error = "a blank must follow a string (column " + std::to_string(i + 1) + ")";
        return false;
      }
    } else {
      size_t start = i;
      while (i < line.size() && !IsBlank(line[i])) {
        if (line[i] == '"') {
          *error = "unexpected quote (column " + std::to_string(i + 1) + ")";
          return false;
        }
        ++i;
      }
      token.text = line.substr(start, i - start);
    }
    tokens->push_back(std::move(token));
  }
  return true;
}

bool IsIdentifier(const std::string& text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    // Digits are refused in first place only: a1 passes, 1a does not.
    if (!(letter || (digit && i > 0))) return false;
  }
  return true;
}

bool ParseInt32(const std::string& text, int32_t* value, bool* out_of_range) {
  if (out_of_range) *out_of_range = false;
  size_t i = 0;
  bool negative = false;
  // Steps past the sign, so the next test catches both an empty text and a lone sign.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // Testing after each digit keeps v far from 64-bit overflow. The limit is one above INT32_MAX
    // because -2147483648 must pass; without the minus sign, the range check after the loop
    // rejects it.
    if (v > INT64_C(2147483648)) {
      if (out_of_range) *out_of_range = true;
      return false;
    }
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) {
    if (out_of_range) *out_of_range = true;
    return false;
  }
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace host
}  // namespace qvmail
