// The SASL pieces of the AUTH commands (PLAIN, LOGIN, XOAUTH2) and the choice of a mechanism
// from a server's capabilities. Pure functions of text.
#ifndef QVMAIL_TRANSPORT_SASL_H_
#define QVMAIL_TRANSPORT_SASL_H_

#include <string>
#include <string_view>

namespace qvmail {

// The mechanisms AuthMechanism may name; "" picks one (ChooseSaslMechanism).
extern const char* const kSaslMechanisms[3];  // "PLAIN", "LOGIN", "XOAUTH2"

// `name` in the canonical (upper-case) spelling when it is "" or one of kSaslMechanisms,
// letter case ignored; false for any other text.
bool CanonicalSaslMechanism(const std::string& name, std::string* canonical);

std::string Base64Encode(std::string_view data);

// The initial responses: PLAIN's "\0user\0password" and XOAUTH2's
// "user=U\x01auth=Bearer T\x01\x01", both in base64.
std::string SaslPlainResponse(const std::string& user, const std::string& password);
std::string SaslXOAuth2Response(const std::string& user, const std::string& token);

// The mechanism names a capability list offers: the words after `keyword` ("SASL" for POP3,
// "AUTH" for SMTP) on the list's first line that starts with it (letter case ignored), upper
// case, blank-separated; "" when no line offers any. `capabilities` is one capability per line.
std::string OfferedSaslMechanisms(const std::string& capabilities, const char* keyword);

// The mechanism AUTH uses: `requested` when not empty; otherwise PLAIN when `offered` names it,
// else LOGIN when it names that; "" when neither.
std::string ChooseSaslMechanism(const std::string& requested, const std::string& offered);

}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_SASL_H_
