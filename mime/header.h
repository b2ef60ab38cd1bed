// Header fields of Internet messages: finding and unfolding a field, encoded words (RFC 2047)
// both ways, parameters (RFC 2045's `; name=value`, RFC 2231's continuations and charsets) both
// ways, address lists with encoded display names, and folding at commas. Pure functions of
// bytes, linear in their input; texts returned as "UTF-8" are well-formed UTF-8.
#ifndef QVMAIL_MIME_HEADER_H_
#define QVMAIL_MIME_HEADER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvmail::mime {

// The value of the first field `name` (case-insensitive) in `header` (lines up to the first
// empty line; CR LF or bare LF), still folded, without the blanks after the colon. False when
// there is no such field.
bool FindHeaderField(std::string_view header, std::string_view name, std::string_view* value);
// Every line break followed by a blank or tab removed (the blank stays), a final one dropped.
std::string UnfoldHeaderValue(std::string_view value);

// A header value as UTF-8 text: unfolded; every well-formed encoded word (B or Q) of a charset
// that is read (codec.h) decoded, the blanks between two adjacent encoded words dropped; any
// other encoded word, malformed or of another charset, left as it stands; bytes of the rest
// that are not UTF-8 become U+FFFD.
std::string DecodeHeaderText(std::string_view value);

// An unstructured value (a subject) of UTF-8 text, as a header value: unchanged when it is
// ASCII; otherwise a sequence of UTF-8 encoded words of at most 75 characters (Q unless it
// is more than half again as long as B), never splitting a character, joined by CR LF and a blank.
std::string EncodeHeaderText(std::string_view text);
// A list of addresses ("Name <a@b>, c@d") with every display name that is not ASCII replaced
// by encoded words (quotes removed); everything else as it stands.
std::string EncodeAddressList(std::string_view list);
// The field "Name: value" with CR LF; when that line would be longer than 998 characters, the
// value is folded after commas outside quotes and angle brackets (lines of at most 78
// characters where the entries allow).
void AppendAddressField(std::string_view name, std::string_view value, std::string* out);

// A field value with parameters: `type/subtype; name=value; ...`.
struct FieldParameters {
  std::string value;  // the part before the first ";", blanks trimmed, in lower case
  // Names in lower case, values unquoted and joined from RFC 2231's continuations, their
  // charsets converted to UTF-8 (values of unknown charsets left percent-encoded); encoded
  // words in quoted values decoded. In their order, the first of a name winning in Find.
  std::vector<std::pair<std::string, std::string>> parameters;

  const std::string* Find(std::string_view name) const;
};
FieldParameters ParseFieldParameters(std::string_view value);
// Appends `; name="value"` (quotes and backslashes escaped), or for a value that is not
// printable ASCII, that holds "=?" or that is long, RFC 2231's `; name*=utf-8''%XX..` (in continuations of at
// most 60 characters each, each on a folded line).
void AppendParameter(std::string_view name, std::string_view utf8_value, std::string* out);

}  // namespace qvmail::mime

#endif  // QVMAIL_MIME_HEADER_H_
