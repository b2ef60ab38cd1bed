// The control base of both mail controls: the connection, and the members that both controls
// have beyond the specified ones (security, authentication, capabilities), defined once with
// their persistence. A control numbers these members from its own first DISPID in the order of
// SharedMember; the dispatch rows are in shell/shared_rows.h.
#ifndef QVMAIL_TRANSPORT_MAIL_CONTROL_H_
#define QVMAIL_TRANSPORT_MAIL_CONTROL_H_

#include <cstdint>
#include <string>

#include "framework/control_base.h"
#include "framework/prop_exchange.h"
#include "framework/value.h"
#include "transport/connection.h"
#include "transport/socket.h"
#include "transport/tls.h"

namespace qvmail {

// Security values.
constexpr int16_t kSecurityPlaintext = 0;  // as specified: no TLS
constexpr int16_t kSecurityUpgrade = 1;    // STLS / STARTTLS after the greeting, required
constexpr int16_t kSecurityImplicit = 2;   // TLS from the TCP connect on

// The first line of a server's reply as SecurityStatus shows it: without its line end, other
// control bytes as '?', at most 200 characters.
std::string StatusLineText(const std::string& reply);

class MailControl : public ControlBase {
 public:
  // The shared members in DISPID order, each numbered first_shared_dispid() + its value.
  enum SharedMember : int32_t {
    kSharedSecurity = 0,
    kSharedVerifyCertificate,
    kSharedTrustedCertificates,
    kSharedSecurityStatus,
    kSharedAuthMechanism,
    kSharedCapabilities,
  };

  // 0 plaintext (the default), 1 required upgrade after the greeting, 2 implicit TLS. Any other
  // value is refused with kCtlEInvalidPropertyValue and leaves the property unchanged.
  int16_t GetSecurity() const { return security_; }
  HResult SetSecurity(int16_t v);
  // True (the default): the server's certificate must chain to a trusted root, be valid now and
  // name the host. False skips all three (for tests only).
  bool GetVerifyCertificate() const { return verify_certificate_; }
  void SetVerifyCertificate(bool v);
  // A PEM file of roots trusted besides the platform's store; "" (the default) for none.
  const std::string& GetTrustedCertificates() const { return trusted_certificates_; }
  void SetTrustedCertificates(const std::string& v);
  // The last handshake's protocol and cipher, or why the last upgrade failed; "" after a
  // plaintext connect. Read-only: writes are ignored. Not persisted.
  const std::string& GetSecurityStatus() const { return connection_.security_status(); }
  void SetSecurityStatus(const std::string&) {}
  // "" (the default: PLAIN, else LOGIN, as the server offers), "PLAIN", "LOGIN" or "XOAUTH2",
  // letter case ignored and stored in upper case; any other text is refused like Security's.
  const std::string& GetAuthMechanism() const { return auth_mechanism_; }
  HResult SetAuthMechanism(const std::string& v);
  // The capability lines of the last CAPA / EHLO, joined by CR LF; "" until one in this
  // session, and again after an upgrade. Read-only: writes are ignored. Not persisted.
  const std::string& GetCapabilities() const { return capabilities_; }
  void SetCapabilities(const std::string&) {}

  // The whole text of the last reply any command collected (up to the reply cap), so a host
  // can show the server's own words. Read-only: writes are ignored. Not persisted. Each control
  // numbers it itself (it came after the shared block).
  const std::string& GetLastReply() const { return connection_.last_reply(); }
  void SetLastReply(const std::string&) {}

  int32_t first_shared_dispid() const { return first_shared_dispid_; }

 protected:
  MailControl(const ConnectionTraits& traits, ConnectionEvents& events, SocketLayer& sockets,
              int32_t first_shared_dispid);

  // The shared read/write members, after the control's own (FastReply last among those), in
  // DISPID order; a stored form without them loads the defaults, as does a value out of range.
  void ExchangeShared(PropExchange& px);

  // The handshake's options for the current HostName / HostAddress: the name checked is
  // HostName, or HostAddress when HostName is empty.
  TlsClientOptions TlsOptions(const std::string& host_name, const std::string& host_address,
                              int32_t timeout_ms) const;
  // True when credentials may be sent now: over TLS, or whenever Security is 0 (the host then
  // asked for plaintext).
  bool CredentialsAllowed() const {
    return security_ == kSecurityPlaintext || connection_.tls_active();
  }

  Connection connection_;
  std::string capabilities_;

 private:
  int32_t first_shared_dispid_;
  int16_t security_ = kSecurityPlaintext;
  bool verify_certificate_ = true;
  std::string trusted_certificates_;
  std::string auth_mechanism_;
};

}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_MAIL_CONTROL_H_
