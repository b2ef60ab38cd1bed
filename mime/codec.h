// Content transfer encodings (base64 and quoted-printable, both ways) and the conversion of the
// common 8-bit charsets to UTF-8. Pure functions of bytes, linear in their input; every decoder
// accepts any bytes and never fails: what it cannot read it passes through as it stands.
#ifndef QVMAIL_MIME_CODEC_H_
#define QVMAIL_MIME_CODEC_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qvmail::mime {

// Appends `data` in base64 to *out, in lines of `line_length` characters (a multiple of 4; 0
// for one line), each ended by CR LF; nothing for empty data.
void AppendBase64(std::string_view data, size_t line_length, std::string* out);
std::string EncodeBase64(std::string_view data, size_t line_length = 76);
// Base64 text to bytes: characters outside the alphabet (line ends, blanks) are skipped, the
// first "=" ends the data, and the bits of an incomplete last group are dropped.
std::string DecodeBase64(std::string_view text);
void AppendDecodedBase64(std::string_view text, std::string* out);
// True when `text` is base64 of whole groups (an unpadded last group allowed) and nothing else.
bool IsStrictBase64(std::string_view text);

// Appends `data` as quoted-printable: every CR LF of the data is a line end of the text, every
// other byte outside "!".."~" and blank (and "=" itself, a blank before a line end, a bare CR
// or LF) becomes =XX; lines longer than 76 characters are broken with soft line breaks ("=").
void AppendQuotedPrintable(std::string_view data, std::string* out);
std::string EncodeQuotedPrintable(std::string_view data);
// Quoted-printable to bytes: =XX (either case) is the byte, "=" before the line end (blanks
// between allowed) joins the lines, blanks before a line end are dropped, and an "=" followed
// by anything else stays as it is.
std::string DecodeQuotedPrintable(std::string_view text);

// The charsets that are read rather than left alone.
enum class Charset { kUnknown, kUsAscii, kUtf8, kLatin1, kLatin9, kWindows1252 };
// The charset of a name (case-insensitive, with the usual aliases; RFC 2231's "*language"
// suffix ignored); kUnknown for any other.
Charset CharsetFromName(std::string_view name);
// Appends `bytes` of `charset` to *out as UTF-8; bytes that the charset does not define (and
// malformed UTF-8) become U+FFFD. False, with nothing appended, for kUnknown.
bool AppendAsUtf8(std::string_view bytes, Charset charset, std::string* out);
// True when `text` is well-formed UTF-8 (overlong forms and surrogates refused).
bool IsUtf8(std::string_view text);
// True when every byte is below 128.
bool IsAscii(std::string_view text);

}  // namespace qvmail::mime

#endif  // QVMAIL_MIME_CODEC_H_
