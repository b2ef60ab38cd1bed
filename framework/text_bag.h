// The Linux form of a stored property bag: a text file, one `Name=value` line per property in
// exchange order. Strings are written in double quotes with the escapes \r \n \t \\ \" and
// \xHH (two hex digits) for every other byte outside 0x20-0x7E, so the file is ASCII and every
// byte round-trips; integers bare (loaded as 32-bit values, which the exchange converts);
// Booleans True/False; an object reference as Nothing; an Empty value as Empty. Names are
// printable ASCII without blanks or '='. Blank lines and lines that start with '#' are ignored;
// a name given twice takes its last value.
#ifndef QVMAIL_FRAMEWORK_TEXT_BAG_H_
#define QVMAIL_FRAMEWORK_TEXT_BAG_H_

#include <string>

#include "framework/prop_exchange.h"

namespace qvmail {

// The property whose non-empty value makes a stored bag secret (owner-only file).
constexpr const char kSecretPropertyName[] = "Password";

// Quotes and escapes `bytes` as a string value of the format above (also used by the script
// host to print strings).
std::string QuoteString(const std::string& bytes);
// Reads a quoted string starting at text[*pos] (which must be '"'); on success advances *pos
// past the closing quote. Returns false on a malformed string.
bool UnquoteString(const std::string& text, size_t* pos, std::string* bytes);

std::string SerializeBag(const PropertyBag& bag);
// Parses the whole text; on failure returns false with a message naming the line, and leaves
// *bag unchanged.
bool ParseBag(const std::string& text, PropertyBag* bag, std::string* error);

// True when the bag holds a non-empty kSecretPropertyName string (or a number or Boolean under
// that name, which loads as a non-empty string all the same).
bool BagHoldsSecret(const PropertyBag& bag);

// Writes the bag to `path` (replacing it atomically). A bag that holds a secret is written with
// mode 0600 whatever the umask (on Windows: owned by the current user, with a protected DACL
// that grants that user alone), and an existing file is replaced rather than reused, so no
// other user can read it. Returns false with a message on failure.
bool SaveBagFile(const std::string& path, const PropertyBag& bag, std::string* error);
// Reads and parses `path`. A bag that holds a secret, in a file that its group or others can
// read, is refused (POSIX only; Windows loads it whatever its DACL). On any failure returns
// false with a message and leaves *bag unchanged.
bool LoadBagFile(const std::string& path, PropertyBag* bag, std::string* error);

}  // namespace qvmail

#endif  // QVMAIL_FRAMEWORK_TEXT_BAG_H_
