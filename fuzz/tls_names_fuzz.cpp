// The host-name rules of certificate verification, fed a host text and a certificate's names
// (first line the host, then one name a line: "d:" a dNSName, "i:" an iPAddress as text, "c:"
// the common name): address texts survive a round trip through their short form, and a match
// depends neither on case nor, for an address, on anything but the iPAddress entries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "transport/tls_names.h"

namespace qvmail {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace
}  // namespace qvmail

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvmail;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t end = input.find('\n');
  const std::string host = input.substr(0, end);
  CertificateNames names;
  while (end != std::string::npos) {
    const size_t start = end + 1;
    end = input.find('\n', start);
    const std::string line = input.substr(start, end == std::string::npos ? end : end - start);
    std::string bytes;
    if (line.compare(0, 2, "d:") == 0) names.dns_names.push_back(line.substr(2));
    if (line.compare(0, 2, "i:") == 0 && ParseIpAddress(line.substr(2), &bytes)) {
      names.ip_addresses.push_back(bytes);
    }
    if (line.compare(0, 2, "c:") == 0) names.common_name = line.substr(2);
  }

  std::string address;
  const bool is_address = ParseIpAddress(host, &address);
  if (is_address) {
    QV_FUZZ_CHECK(address.size() == 4 || address.size() == 16);
    std::string again;
    QV_FUZZ_CHECK(ParseIpAddress(FormatIpAddress(address), &again) && again == address);
    if (address.size() == 4) QV_FUZZ_CHECK(FormatIpAddress(address) == host);
  }
  const bool matches = CertificateNamesHost(names, host);
  QV_FUZZ_CHECK(CertificateNamesHost(names, Upper(host)) == matches);
  if (is_address) {
    bool listed = false;
    for (const std::string& entry : names.ip_addresses) listed = listed || entry == address;
    QV_FUZZ_CHECK(matches == listed);
  }
  QV_FUZZ_CHECK(!DescribeCertificateNames(names).empty());
  return 0;
}
