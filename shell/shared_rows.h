// The dispatch rows of MailControl's shared members, defined once for both controls. Each
// control lists them in its table where its DISPIDs put them (from C::kDispSecurity on, in
// MailControl::SharedMember order); the rows carry their names, types and help strings.
#ifndef QVMAIL_SHELL_SHARED_ROWS_H_
#define QVMAIL_SHELL_SHARED_ROWS_H_

#include "shell/dispatch.h"
#include "shell/dispatch_bind.h"
#include "transport/mail_control.h"

namespace qvmail {

template <class C>
constexpr DispatchEntry<C> SharedRow(MailControl::SharedMember member) {
  const int32_t dispid = C::kDispSecurity + member;
  switch (member) {
    case MailControl::kSharedSecurity:
      return bind::BaseProperty<C, &MailControl::GetSecurity, &MailControl::SetSecurity>(
          "Security", dispid,
          "Sets/Returns the connection's security: 0 plaintext, 1 TLS upgrade after the greeting "
          "(STLS or STARTTLS), 2 implicit TLS");
    case MailControl::kSharedVerifyCertificate:
      return bind::BaseProperty<C, &MailControl::GetVerifyCertificate,
                                &MailControl::SetVerifyCertificate>(
          "VerifyCertificate", dispid,
          "Sets/Returns whether the server's certificate must lead to a trusted root, be valid "
          "now and name the host (False is for tests only)");
    case MailControl::kSharedTrustedCertificates:
      return bind::BaseProperty<C, &MailControl::GetTrustedCertificates,
                                &MailControl::SetTrustedCertificates>(
          "TrustedCertificates", dispid,
          "Sets/Returns the path of a PEM file of certificates trusted as roots besides the "
          "system's own");
    case MailControl::kSharedSecurityStatus:
      return bind::BaseProperty<C, &MailControl::GetSecurityStatus,
                                &MailControl::SetSecurityStatus>(
          "SecurityStatus", dispid,
          "Returns the TLS protocol and cipher of the connection, or why its upgrade failed");
    case MailControl::kSharedAuthMechanism:
      return bind::BaseProperty<C, &MailControl::GetAuthMechanism, &MailControl::SetAuthMechanism>(
          "AuthMechanism", dispid,
          "Sets/Returns the SASL mechanism of AUTH: PLAIN, LOGIN, XOAUTH2, or empty for one that "
          "the server offers");
    case MailControl::kSharedCapabilities:
      break;
  }
  return bind::BaseProperty<C, &MailControl::GetCapabilities, &MailControl::SetCapabilities>(
      "Capabilities", dispid,
      "Returns the capability lines of the server's last CAPA or EHLO reply");
}

// LastReply, shared by both controls, at the DISPID each control gives it.
template <class C>
constexpr DispatchEntry<C> LastReplyRow(int32_t dispid) {
  return bind::BaseProperty<C, &MailControl::GetLastReply, &MailControl::SetLastReply>(
      "LastReply", dispid, "Returns the whole text of the last reply from the server");
}

}  // namespace qvmail

#endif  // QVMAIL_SHELL_SHARED_ROWS_H_
