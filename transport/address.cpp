// Address texts, judged by rule rather than by the platform, so that both platforms agree.
#include <string>

#include "transport/socket.h"
#include "transport/tls.h"
#include "transport/tls_names.h"

namespace qvmail {

AddressFamily FamilyOfAddress(const std::string& text) {
  return text.find(':') != std::string::npos ? AddressFamily::kIPv6 : AddressFamily::kIPv4;
}

bool IsIpLiteral(const std::string& text) {
  std::string bytes;
  return ParseIpAddress(text, &bytes);
}

}  // namespace qvmail
