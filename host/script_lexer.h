// The lexical rules of `qvmail script`: one statement per line, tokens separated by blanks, a
// token in double quotes may hold blanks and the escapes \r \n \t \\ \" \xHH.
#ifndef QVMAIL_HOST_SCRIPT_LEXER_H_
#define QVMAIL_HOST_SCRIPT_LEXER_H_

#include <string>
#include <vector>

namespace qvmail {
namespace host {

struct Token {
  std::string text;     // the bytes, escapes resolved for a quoted token
  bool quoted = false;  // written in double quotes
};

// Splits `line` into tokens. A line that is blank or whose first non-blank is '#' gives no
// tokens. Returns false with a message on a malformed line (an unterminated quote, an unknown
// escape, a quote inside a bare token, a quoted token not followed by a blank).
bool Tokenize(const std::string& line, std::vector<Token>* tokens, std::string* error);

// True when `text` is written like a script name: a letter or '_', then letters, digits, '_'.
bool IsIdentifier(const std::string& text);

// Parses a bare token as a decimal 32-bit integer with an optional sign. False when it is no
// integer or out of range (`*out_of_range` tells which, when not null).
bool ParseInt32(const std::string& text, int32_t* value, bool* out_of_range = nullptr);

}  // namespace host
}  // namespace qvmail

#endif  // QVMAIL_HOST_SCRIPT_LEXER_H_
