/*
 * Turns a PropertyBag into text and back. SerializeBag writes one line per entry and sends strings
 * through QuoteString; ParseBag splits the text into lines, checks each name and lets ParseValue
 * recognise the kind of value by its spelling, with UnquoteString undoing the quoting.
 * BagHoldsSecret tells the code that saves and loads bag files whether a bag needs owner-only
 * treatment. No state is kept between calls.
 */
#include "framework/text_bag.h"

#include <cstdint>
#include <string>

namespace qvmail {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Accepts both letter cases, although QuoteString writes upper case only; -1 marks a character
// that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts an optional minus sign and at least one decimal digit, nothing else: "-", "+5" and "5 "
// all fail, and *out is then unchanged.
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
    // Checking after each digit keeps the int64_t from overflowing however long the text is. The
    // limit is 2^31 rather than INT32_MAX so that -2147483648 gets through.
    if (magnitude > int64_t{1} << 31) return false;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  // Rejects 2147483648 without a sign, which the limit above let pass.
  if (value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Parses one value (everything after the '=').
bool ParseValue(const std::string& text, Value* value, std::string* why) {
  // The quote is tested first, so "True" or "12" in quotes stays a string and is not taken for a
  // Boolean or a number.
  if (!text.empty() && text[0] == '"') {
    size_t pos = 0;
    std::string bytes;
    if (!UnquoteString(text, &pos, &bytes)) {
      *why = "malformed string (unterminated or bad escape)";
      return false;
    }
    // Even a trailing blank after the closing quote is an error.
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
  // This chain just picks the message; the value is already rejected. Text made of digits and
  // minus signs, such as 2147483648 or 1-2, is reported as a bad number.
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
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail
    // the first test, as positive ones the second.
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
    // The unsigned copy keeps c >> 4 within 0 to 15 as an index into kHexDigits; a negative char
    // would index before the array.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      // A raw line feed would break the entry in two, because ParseBag splits lines before it
      // looks at quotes.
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
          // The high digit comes first: byte 0xE9 gives 14 and 9, written as \xE9.
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Works on a local position and buffer, so *pos and *bytes change only when the closing quote is
// found.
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
        // Exactly two digits are taken, so \x414 reads as the byte 0x41 followed by the character
        // 4. The subtraction cannot wrap, since i never exceeds the size.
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
    // Must advance before the `continue` below, or a blank line would be read forever. When the
    // last line has no line feed, this ends up past the size and stops the loop.
    line_start = line_end + 1;

    // The blank test comes first so that line[0] is read only on a non-empty line. A '#' counts as
    // a comment mark in the first column only. Skipped lines still raise line_number, so messages
    // match the file.
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    auto fail = [&](const std::string& why) {
      if (error != nullptr) *error = "line " + std::to_string(line_number) + ": " + why;
      return false;
    };
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return fail("expected Name=value");
    // The split is at the first '=', so a value may contain more of them: A="x=y" gives the name A
    // and the string x=y.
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
    // A bag holds each name once, so the first match settles the answer. A value that does not
    // convert to text gives false, as an empty one does.
    return !Failed(ChangeType(entry.second, VarType::kString, &text)) &&
           !text.string_value().empty();
  }
  return false;
}

}  // namespace qvmail
