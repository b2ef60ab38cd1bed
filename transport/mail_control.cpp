/*
 * Keeps the settings both mail controls share and turns them into what a TLS handshake needs. A
 * setter checks its value where a check applies and hands it to StoreProperty with a DISPID
 * counted from the control's own first one. ExchangeShared moves the same fields through a
 * property exchange and afterwards repairs loaded values, while TlsOptions reads whatever is
 * stored at that moment.
 */
#include "transport/mail_control.h"

#include <algorithm>

#include "transport/sasl.h"

namespace qvmail {

std::string StatusLineText(const std::string& reply) {
  // Without a line end find_first_of gives npos, the largest size_t, so the minimum is 200; substr
  // cuts a shorter reply at its own end.
  std::string line = reply.substr(0, std::min<size_t>(reply.find_first_of("\r\n"), 200));
  for (char& c : line) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and turn into
    // '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return line;
}

MailControl::MailControl(const ConnectionTraits& traits, ConnectionEvents& events,
                         SocketLayer& sockets, int32_t first_shared_dispid)
    : connection_(traits, events, sockets), first_shared_dispid_(first_shared_dispid) {}

HResult MailControl::SetSecurity(int16_t v) {
  if (v < kSecurityPlaintext || v > kSecurityImplicit) return kCtlEInvalidPropertyValue;
  // With a first DISPID of 20, Security reports 20 and AuthMechanism, value 4 in SharedMember,
  // reports 24.
  StoreProperty(security_, v, first_shared_dispid_ + kSharedSecurity);
  return kSOk;
}

void MailControl::SetVerifyCertificate(bool v) {
  StoreProperty(verify_certificate_, v, first_shared_dispid_ + kSharedVerifyCertificate);
}

void MailControl::SetTrustedCertificates(const std::string& v) {
  StoreProperty(trusted_certificates_, v, first_shared_dispid_ + kSharedTrustedCertificates);
}

HResult MailControl::SetAuthMechanism(const std::string& v) {
  std::string canonical;
  if (!CanonicalSaslMechanism(v, &canonical)) return kCtlEInvalidPropertyValue;
  StoreProperty(auth_mechanism_, canonical, first_shared_dispid_ + kSharedAuthMechanism);
  return kSOk;
}

void MailControl::ExchangeShared(PropExchange& px) {
  PX_Short(px, "Security", security_, kSecurityPlaintext);
  PX_Bool(px, "VerifyCertificate", verify_certificate_, true);
  PX_String(px, "TrustedCertificates", trusted_certificates_, std::string());
  PX_String(px, "AuthMechanism", auth_mechanism_, std::string());
  if (px.IsLoading()) {
    // A stored form is outside input: what a setter would refuse loads the default.
    if (security_ < kSecurityPlaintext || security_ > kSecurityImplicit) {
      security_ = kSecurityPlaintext;
    }
    std::string canonical;
    // A stored "plain" loads as "PLAIN".
    auth_mechanism_ =
        CanonicalSaslMechanism(auth_mechanism_, &canonical) ? canonical : std::string();
  }
}

TlsClientOptions MailControl::TlsOptions(const std::string& host_name,
                                         const std::string& host_address,
                                         int32_t timeout_ms) const {
  TlsClientOptions options;
  options.server_name = host_name.empty() ? host_address : host_name;
  options.verify = verify_certificate_;
  options.trusted_file = trusted_certificates_;
  options.timeout_ms = timeout_ms;
  return options;
}

}  // namespace qvmail
