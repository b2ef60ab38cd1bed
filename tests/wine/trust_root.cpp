// Adds a CA to, or removes it from, the current user's "ROOT" store of a throw-away Wine prefix,
// so that the tests can check trust through the system's own store:
//
//   qvmail_trust_root add|remove CA.pem
//
// Refuses to run outside Wine: on Windows it would change the trust of a real user.
#include <windows.h>
// windows.h first.
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

int Fail(const char* what) {
  std::fprintf(stderr, "qvmail_trust_root: %s (error %lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "add") != 0 && std::strcmp(argv[1], "remove") != 0)) {
    std::fprintf(stderr, "usage: qvmail_trust_root add|remove CA.pem\n");
    return 2;
  }
  if (!UnderWine()) {
    std::fprintf(stderr, "qvmail_trust_root: runs only in a Wine prefix\n");
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return Fail("no PEM certificate in the file");
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  const CERT_CONTEXT* ca = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  if (ca == nullptr) return Fail("not a certificate");

  int rc = 0;
  if (std::strcmp(argv[1], "add") == 0) {
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    if (root == nullptr ||
        !CertAddCertificateContextToStore(root, ca, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      rc = Fail("cannot add to the ROOT store");
    }
    if (root != nullptr) CertCloseStore(root, 0);
  } else {
    // Through the registry store itself: a deletion through the ROOT view leaves it in place.
    HCERTSTORE registry = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                        CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    const CERT_CONTEXT* found = registry == nullptr
                                    ? nullptr
                                    : CertFindCertificateInStore(registry, X509_ASN_ENCODING, 0,
                                                                 CERT_FIND_EXISTING, ca, nullptr);
    if (found == nullptr || !CertDeleteCertificateFromStore(found)) {
      rc = Fail("cannot remove from the ROOT store");
    }
    if (registry != nullptr) CertCloseStore(registry, 0);
  }
  CertFreeCertificateContext(ca);
  return rc;
}
