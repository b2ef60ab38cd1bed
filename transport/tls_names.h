// The host-name rules of certificate verification, as pure functions: which host a server's
// certificate names, and the words that say so. Used by a TLS channel whose library does not
// match names itself (or not IP addresses); no I/O, no platform calls.
#ifndef QVMAIL_TRANSPORT_TLS_NAMES_H_
#define QVMAIL_TRANSPORT_TLS_NAMES_H_

#include <string>
#include <vector>

namespace qvmail {

// The identities a certificate binds: its subjectAltName dNSName and iPAddress entries (the
// addresses as their 4 or 16 raw bytes) and the subject's common name.
struct CertificateNames {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::string common_name;
};

// Parses an IPv4 dotted quad (four decimal parts 0-255, no leading zeros) or IPv6 text (with
// "::" and a dotted-quad tail allowed; no brackets, no zone) into its 4 or 16 network-order
// bytes. False for anything else, which is then a host name.
bool ParseIpAddress(const std::string& text, std::string* bytes);

// The text form of 4 or 16 address bytes (IPv6 in the RFC 5952 form: lower case, the longest
// run of two or more zero groups as "::").
std::string FormatIpAddress(const std::string& bytes);

// Whether the certificate names `host` (RFC 6125): an IP address only by an iPAddress entry; a
// DNS name by a dNSName entry, case-insensitively, ignoring one trailing dot, where "*" as the
// whole left-most label stands for exactly one label and needs at least two labels after it;
// the common name only when the certificate has no dNSName entry.
bool CertificateNamesHost(const CertificateNames& names, const std::string& host);

// "localhost, 127.0.0.1, ::1": the names for the words of a mismatch, at most `limit` of them
// (then ", ..."); the common name when there are no alternative names; "no name" for none.
std::string DescribeCertificateNames(const CertificateNames& names, size_t limit = 6);

}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_TLS_NAMES_H_
