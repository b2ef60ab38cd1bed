// The TLS seam on Windows: Schannel (secur32) for the protocol, the CryptoAPI chain engine
// (crypt32) for the server's certificate.
//
// Schannel is asked for manual validation and checks nothing itself; after the handshake the
// server's chain is built by the chain engine and refused on any chain error status and any
// SSL-policy error (the policy alone accepts a chain that stops at an unknown issuer). Host
// names and addresses are matched by our own rules (transport/tls_names.h): the SSL policy never
// matches an IP address, and some of its implementations compare dNSName entries literally.
// Certificates of the caller's trusted file join the chain engine as an additional store; a
// chain whose only fault is an untrusted root passes when that root is one of them.
//
// Records are cut out of the byte stream here rather than by Schannel, so that a reply that is
// not TLS at all (a plaintext greeting, garbage) is refused at its first bytes instead of being
// waited for as the start of a long record.
//
// The handshake bounds each of its reads by setting the socket's receive time-out to the time
// left; the caller sets its own time-out again afterwards.
#define SECURITY_WIN32
#include <windows.h>
// windows.h first.
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "transport/tls.h"
#include "transport/tls_names.h"

namespace qvmail {
namespace {

constexpr size_t kRecordHeaderSize = 5;
// The largest TLSCiphertext fragment (RFC 5246 6.2.3): 2^14 + 2048.
constexpr size_t kMaxRecordBody = 16384 + 2048;
constexpr size_t kReadSize = 2 * (kRecordHeaderSize + kMaxRecordBody);
constexpr size_t kMaxTrustedFileSize = 16 * 1024 * 1024;
constexpr int32_t kWsaETimedOut = 10060;
// fdwChecks of the SSL policy (wininet.h's value; the policy headers do not define it).
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// Words for the security-package and certificate statuses we may meet. FormatMessage has no
// text for most of them on every system.
struct StatusWords {
  uint32_t code;
  const char* words;
};
constexpr StatusWords kStatusWords[] = {
    {0x80090300, "not enough memory for TLS"},
    {0x80090301, "invalid TLS handle"},
    {0x80090302, "the TLS function is not supported"},
    {0x80090303, "the server name is not known to the TLS package"},
    {0x80090304,
     "internal TLS error (the server may offer no protocol version or cipher "
     "this client accepts)"},
    {0x80090305, "the TLS package is not available"},
    {0x80090308, "the server sent an invalid TLS token"},
    {0x8009030C, "the TLS logon was refused"},
    {0x8009030D, "the TLS credentials are not recognised"},
    {0x8009030E, "no TLS credentials are available"},
    {0x8009030F, "a TLS message was altered"},
    {0x80090310, "a TLS message arrived out of sequence"},
    {0x80090317, "the TLS session has expired"},
    {0x80090318, "the TLS message is incomplete"},
    {0x80090320, "the TLS handshake failed"},
    {0x80090321, "a TLS buffer is too small"},
    {0x80090322, "the server's certificate does not name the host"},
    {0x80090325, "the server's certificate chain leads to no trusted root"},
    {0x80090326, "the server sent an unexpected or malformed TLS message"},
    {0x80090327, "the server's certificate is not valid"},
    {0x80090328, "the server's certificate has expired"},
    {0x80090329, "a TLS message could not be encrypted"},
    {0x80090330, "a TLS message could not be decrypted"},
    {0x80090331, "the client and the server have no TLS protocol version or cipher in common"},
    {0x80090349, "the server's certificate is not valid for TLS"},
    {0x80090350, "the server refused the TLS renegotiation"},
    {0x80090351, "the client and the server have no signature algorithm in common"},
    {0x800B0101, "certificate has expired or is not yet valid"},
    {0x800B0102, "certificate validity periods do not nest"},
    {0x800B0104, "certificate path length constraint is violated"},
    {0x800B0105, "certificate has an unknown critical extension"},
    {0x800B0106, "certificate is not for this purpose"},
    {0x800B0107, "certificate's issuer is not valid"},
    {0x800B0108, "certificate is malformed"},
    {0x800B0109, "certificate chain ends in a root that is not trusted"},
    {0x800B010A, "certificate chain cannot be built to a trusted root"},
    {0x800B010C, "certificate has been revoked"},
    {0x800B010E, "certificate revocation could not be checked"},
    {0x800B010F, "certificate does not name the host"},
    {0x800B0110, "certificate is not valid for this usage"},
    {0x800B0111, "certificate was explicitly distrusted"},
    {0x800B0113, "certificate has an invalid policy"},
    {0x800B0114, "certificate has an invalid name"},
    {0x80092010, "certificate has been revoked"},
    {0x80092012, "certificate revocation could not be checked"},
    {0x80096004, "certificate signature is not valid"},
    {0x80096019, "certificate basic constraints are not valid"},
};

std::string Words(uint32_t code) {
  for (const StatusWords& entry : kStatusWords) {
    if (entry.code == code) return std::string(entry.words) + " (" + Hex32(code) + ")";
  }
  return "TLS error " + Hex32(code);
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  }
  return out;
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  }
  return out;
}

// --- RAII for the CryptoAPI objects -----------------------------------------------------------

struct CertDeleter {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertDeleter>;

struct ChainDeleter {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

class Store {
 public:
  explicit Store(HCERTSTORE store = nullptr) : store_(store) {}
  ~Store() { Reset(); }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  HCERTSTORE get() const { return store_; }
  void Reset(HCERTSTORE store = nullptr) {
    if (store_ != nullptr) CertCloseStore(store_, 0);
    store_ = store;
  }

 private:
  HCERTSTORE store_;
};

class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() {
    if (memory_ != nullptr) LocalFree(memory_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  void* get() const { return memory_; }
  void** out() { return &memory_; }

 private:
  void* memory_ = nullptr;
};

// --- The trusted file -------------------------------------------------------------------------

// The whole of a regular file of at most kMaxTrustedFileSize bytes.
bool ReadSmallFile(const std::string& path, std::string* content) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileType(file) == FILE_TYPE_DISK;
  char buffer[8192];
  while (ok) {
    DWORD n = 0;
    ok = ReadFile(file, buffer, sizeof buffer, &n, nullptr) &&
         content->size() + n <= kMaxTrustedFileSize;
    if (!ok || n == 0) break;
    content->append(buffer, n);
  }
  CloseHandle(file);
  return ok;
}

// Fills `store` with every certificate of a PEM file (a DER file of one certificate is taken
// too). False when the file cannot be read or holds no certificate.
bool LoadTrustedFile(const std::string& path, HCERTSTORE store) {
  std::string content;
  if (!ReadSmallFile(path, &content)) return false;
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  int added = 0;
  auto add = [&](const BYTE* der, DWORD size) {
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, size,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      ++added;
    }
  };
  size_t pos = 0;
  bool pem = false;
  while ((pos = content.find(kBegin, pos)) != std::string::npos) {
    pem = true;
    const size_t body = pos + sizeof kBegin - 1;
    const size_t end = content.find(kEnd, body);
    if (end == std::string::npos) break;
    const std::string base64 = content.substr(body, end - body);
    DWORD size = 0;
    if (CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                             nullptr, &size, nullptr, nullptr) &&
        size > 0) {
      std::vector<BYTE> der(size);
      if (CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()),
                               CRYPT_STRING_BASE64, der.data(), &size, nullptr, nullptr)) {
        add(der.data(), size);
      }
    }
    pos = end + sizeof kEnd - 1;
  }
  if (!pem && !content.empty()) {
    add(reinterpret_cast<const BYTE*>(content.data()), static_cast<DWORD>(content.size()));
  }
  return added > 0;
}

bool StoreHoldsCertificate(HCERTSTORE store, const CERT_CONTEXT* cert) {
  if (store == nullptr) return false;
  const CERT_CONTEXT* found = nullptr;
  while ((found = CertEnumCertificatesInStore(store, found)) != nullptr) {
    if (found->cbCertEncoded == cert->cbCertEncoded &&
        std::memcmp(found->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) == 0) {
      CertFreeCertificateContext(found);
      return true;
    }
  }
  return false;
}

// --- The certificate's names ------------------------------------------------------------------

std::string SubjectName(const CERT_CONTEXT* cert) {
  wchar_t name[256];
  if (CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256) <= 1) {
    return "an unnamed certificate";
  }
  return Narrow(name);
}

CertificateNames ReadNames(const CERT_CONTEXT* cert) {
  CertificateNames names;
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext == nullptr) {
    ext = CertFindExtension(szOID_SUBJECT_ALT_NAME, info->cExtension, info->rgExtension);
  }
  if (ext != nullptr) {
    LocalMemory decoded;
    DWORD size = 0;
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                            ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, decoded.out(),
                            &size)) {
      const auto* alt = static_cast<const CERT_ALT_NAME_INFO*>(decoded.get());
      for (DWORD i = 0; i < alt->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = alt->rgAltEntry[i];
        if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
          names.dns_names.push_back(Narrow(entry.pwszDNSName));
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                   (entry.IPAddress.cbData == 4 || entry.IPAddress.cbData == 16)) {
          names.ip_addresses.emplace_back(reinterpret_cast<const char*>(entry.IPAddress.pbData),
                                          entry.IPAddress.cbData);
        }
      }
    }
  }
  wchar_t common_name[256];
  if (CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME),
                         common_name, 256) > 1) {
    names.common_name = Narrow(common_name);
  }
  return names;
}

// --- Chain checks -----------------------------------------------------------------------------

// The first element of the chain whose own status has one of `bits`, or null.
const CERT_CHAIN_ELEMENT* ElementWith(const CERT_SIMPLE_CHAIN* chain, DWORD bits) {
  for (DWORD i = 0; i < chain->cElement; ++i) {
    if ((chain->rgpElement[i]->TrustStatus.dwErrorStatus & bits) != 0) return chain->rgpElement[i];
  }
  return nullptr;
}

TlsResult ChainFault(const CERT_SIMPLE_CHAIN* chain, DWORD errors, std::string* status) {
  struct Fault {
    DWORD bit;
    const char* words;
  };
  static const Fault kFaults[] = {
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "certificate signature is invalid"},
      {CERT_TRUST_IS_REVOKED, "certificate is revoked"},
      {CERT_TRUST_IS_EXPLICIT_DISTRUST, "certificate is rejected"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "certificate is not for a server"},
      {CERT_TRUST_IS_CYCLIC, "certificate chain is cyclic"},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "certificate is issued by an invalid authority"},
      {CERT_TRUST_INVALID_NAME_CONSTRAINTS, "certificate violates a name constraint of its issuer"},
      {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT,
       "certificate chain has an unsupported critical extension"},
  };
  if ((errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
    // The words the OpenSSL channel uses for the same faults.
    *status = chain->cElement == 1 && (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0
                  ? "certificate is self-signed and not trusted"
                  : "certificate is not issued by a trusted authority";
  } else {
    const DWORD time_bits = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_CTL_IS_NOT_TIME_VALID;
    if ((errors & ~time_bits) == 0) {
      const CERT_CHAIN_ELEMENT* element = ElementWith(chain, CERT_TRUST_IS_NOT_TIME_VALID);
      const CERT_CONTEXT* cert =
          element != nullptr ? element->pCertContext : chain->rgpElement[0]->pCertContext;
      const LONG when = CertVerifyTimeValidity(nullptr, cert->pCertInfo);
      const std::string what = cert == chain->rgpElement[0]->pCertContext
                                   ? std::string("certificate")
                                   : "certificate of " + SubjectName(cert) + " in the chain";
      *status = what + (when < 0 ? " is not yet valid" : " has expired");
      return TlsResult::kNotValidNow;
    }
    *status = "certificate chain is not valid (status " + Hex32(errors) + ")";
    for (const Fault& fault : kFaults) {
      if ((errors & fault.bit) != 0) {
        *status = fault.words;
        break;
      }
    }
  }
  return TlsResult::kUntrusted;
}

// The checks of the server's certificate after a handshake (the verify option on).
TlsResult VerifyServer(const CERT_CONTEXT* leaf, HCERTSTORE trusted, const std::string& host,
                       std::string* status) {
  // The engine may use the certificates the server sent and those of the trusted file.
  Store extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (extra.get() == nullptr) {
    *status = "cannot check the server's certificate: " + Words(GetLastError());
    return TlsResult::kUntrusted;
  }
  if (leaf->hCertStore != nullptr) CertAddStoreToCollection(extra.get(), leaf->hCertStore, 0, 0);
  if (trusted != nullptr) CertAddStoreToCollection(extra.get(), trusted, 0, 0);

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf, nullptr, extra.get(), &para, 0, nullptr,
                               &raw_chain)) {
    *status = "cannot build the server's certificate chain: " + Words(GetLastError());
    return TlsResult::kUntrusted;
  }
  ChainPtr chain(raw_chain);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    *status = "the server's certificate chain is empty";
    return TlsResult::kUntrusted;
  }
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  DWORD errors = chain->TrustStatus.dwErrorStatus;
  // A root of the trusted file is trusted although the system does not know it (any other
  // fault of the chain still counts).
  const bool root_from_file = (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0 && chain->cChain == 1 &&
                              StoreHoldsCertificate(trusted, root);
  if (root_from_file) errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  if (errors != 0) return ChainFault(simple, errors, status);

  HTTPSPolicyCallbackData ssl{};
  ssl.cbStruct = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = root_from_file ? kIgnoreUnknownCa : 0;
  ssl.pwszServerName = nullptr;  // the name is matched below
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = root_from_file ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
    *status = "cannot check the server's certificate: " + Words(GetLastError());
    return TlsResult::kUntrusted;
  }
  DWORD policy_error = verdict.dwError;
  // Some policies ignore the flags above; the root was accepted already.
  if (root_from_file && static_cast<HRESULT>(policy_error) == CERT_E_UNTRUSTEDROOT) {
    policy_error = 0;
  }
  if (policy_error != 0) {
    *status = Words(policy_error);
    return static_cast<HRESULT>(policy_error) == CERT_E_EXPIRED ? TlsResult::kNotValidNow
                                                                : TlsResult::kUntrusted;
  }

  const CertificateNames names = ReadNames(leaf);
  if (!CertificateNamesHost(names, host)) {
    *status = "certificate is for " + DescribeCertificateNames(names) + ", not " + host;
    return TlsResult::kNameMismatch;
  }
  return TlsResult::kOk;
}

// --- The channel ------------------------------------------------------------------------------

// A TLS record header that cannot start a record: an unknown content type, a major version
// other than 3, or a length beyond the largest record. Checks the bytes present only.
bool BadRecordStart(const char* bytes, size_t size) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  if (size >= 1 && (b[0] < 20 || b[0] > 23)) return true;
  if (size >= 2 && b[1] != 3) return true;
  if (size >= 5 && ((size_t{b[3]} << 8) | b[4]) > kMaxRecordBody) return true;
  return false;
}

// The length of the complete record at `bytes`, or 0 when it is not all there.
size_t CompleteRecord(const char* bytes, size_t size) {
  if (size < kRecordHeaderSize) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  const size_t length = kRecordHeaderSize + ((size_t{b[3]} << 8) | b[4]);
  return size >= length ? length : 0;
}

const char* ProtocolName(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3_CLIENT) return "TLSv1.3";
  if (protocol & SP_PROT_TLS1_2_CLIENT) return "TLSv1.2";
  if (protocol & SP_PROT_TLS1_1_CLIENT) return "TLSv1.1";
  if (protocol & SP_PROT_TLS1_0_CLIENT) return "TLSv1";
  return "TLS";
}

const char* AlgorithmName(ALG_ID id) {
  switch (id) {
    case CALG_AES_128:
      return "AES_128";
    case CALG_AES_192:
      return "AES_192";
    case CALG_AES_256:
      return "AES_256";
    case CALG_3DES:
      return "3DES";
    case CALG_RC4:
      return "RC4";
    case CALG_SHA1:
      return "SHA";
    case CALG_SHA_256:
      return "SHA256";
    case CALG_SHA_384:
      return "SHA384";
    case CALG_SHA_512:
      return "SHA512";
    case CALG_MD5:
      return "MD5";
    case CALG_ECDH_EPHEM:
      return "ECDHE";
    case CALG_ECDH:
      return "ECDH";
    case CALG_DH_EPHEM:
      return "DHE";
    case CALG_RSA_KEYX:
      return "RSA";
    default:
      return nullptr;
  }
}

class SchannelChannel final : public TlsChannel {
 public:
  ~SchannelChannel() override {
    if (have_context_) DeleteSecurityContext(&context_);
    if (have_credentials_) FreeCredentialsHandle(&credentials_);
  }

  TlsResult Handshake(SocketLayer& sockets, SocketHandle socket, const TlsClientOptions& options,
                      std::string* status) override;
  int64_t Send(const char* data, size_t size) override;
  int64_t Recv(char* buffer, size_t size) override;
  size_t Pending() const override { return plain_.size() - plain_pos_; }
  void Shutdown() override;

 private:
  enum class State { kNew, kOpen, kClosed, kBroken };
  static constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                    ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                    ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                    ISC_REQ_MANUAL_CRED_VALIDATION;

  // The token loop from the current state of the context, reading when Schannel needs more.
  // `deadline_ms` 0: reads keep the socket's own time-out. Without `read_first` Schannel is
  // asked once with what is held (possibly nothing) before any read.
  TlsResult Negotiate(bool first, uint64_t deadline_ms, std::string* status,
                      bool read_first = true);
  bool SendAll(const char* data, size_t size);
  // Reads once into in_: >0 bytes, 0 closed, -1 failed.
  int64_t ReadMore();
  // Decrypts every complete record held into plain_; stops at a close or a fault (state_).
  void DecryptHeld();
  std::string ConnectionText();
  size_t Held() const { return in_.size() - in_pos_; }
  void Consume(size_t n) {
    in_pos_ += n;
    if (in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    }
  }

  SocketLayer* sockets_ = nullptr;
  SocketHandle socket_ = kNoSocket;
  std::wstring target_;
  CredHandle credentials_{};
  bool have_credentials_ = false;
  CtxtHandle context_{};
  bool have_context_ = false;
  SecPkgContext_StreamSizes sizes_{};
  State state_ = State::kNew;
  std::string in_;  // ciphertext received, not yet consumed, from in_pos_
  size_t in_pos_ = 0;
  std::string plain_;  // decrypted, not yet handed out, from plain_pos_
  size_t plain_pos_ = 0;
  std::vector<char> record_;  // the record being encrypted
};

bool SchannelChannel::SendAll(const char* data, size_t size) {
  while (size > 0) {
    const int64_t n = sockets_->Send(socket_, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t SchannelChannel::ReadMore() {
  if (in_pos_ > 0) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  const size_t old_size = in_.size();
  in_.resize(old_size + kReadSize);
  const int64_t n = sockets_->Recv(socket_, &in_[old_size], kReadSize);
  in_.resize(old_size + static_cast<size_t>(n > 0 ? n : 0));
  return n;
}

TlsResult SchannelChannel::Negotiate(bool first, uint64_t deadline_ms, std::string* status,
                                     bool read_first) {
  bool need_read = read_first && !first && Held() == 0;
  for (;;) {
    if (need_read) {
      if (deadline_ms != 0) {
        const uint64_t now = sockets_->NowMs();
        if (now >= deadline_ms) {
          *status = "TLS handshake timed out";
          return TlsResult::kHandshakeFailed;
        }
        sockets_->SetRecvTimeout(socket_, static_cast<uint32_t>(deadline_ms - now));
      }
      const int64_t n = ReadMore();
      if (n == 0) {
        *status = "server closed the connection during the TLS handshake";
        return TlsResult::kHandshakeFailed;
      }
      if (n < 0) {
        const int32_t error = sockets_->LastError();
        *status = error == kWsaETimedOut ? std::string("TLS handshake timed out")
                                         : "connection failed during the TLS handshake (error " +
                                               std::to_string(error) + ")";
        return TlsResult::kHandshakeFailed;
      }
      need_read = false;
    }
    // Every record start must look like TLS, so that garbage fails now, not at the time-out.
    for (size_t pos = in_pos_; pos < in_.size();) {
      if (BadRecordStart(&in_[pos], in_.size() - pos)) {
        *status = "server did not answer with TLS";
        return TlsResult::kHandshakeFailed;
      }
      const size_t record = CompleteRecord(&in_[pos], in_.size() - pos);
      if (record == 0) break;
      pos += record;
    }

    SecBuffer in_buffers[2] = {{static_cast<unsigned long>(Held()), SECBUFFER_TOKEN,
                                const_cast<char*>(in_.data()) + in_pos_},
                               {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 2, in_buffers};
    SecBuffer out_buffers[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out_buffers};
    ULONG attributes = 0;
    SECURITY_STATUS result = InitializeSecurityContextW(
        &credentials_, first ? nullptr : &context_,
        target_.empty() ? nullptr : const_cast<wchar_t*>(target_.c_str()), kRequest, 0, 0,
        first ? nullptr : &in_desc, 0, first ? &context_ : nullptr, &out_desc, &attributes,
        nullptr);
    if (first) have_context_ = true;
    first = false;

    if (out_buffers[0].pvBuffer != nullptr) {
      const bool sent =
          out_buffers[0].cbBuffer == 0 ||
          SendAll(static_cast<const char*>(out_buffers[0].pvBuffer), out_buffers[0].cbBuffer);
      FreeContextBuffer(out_buffers[0].pvBuffer);
      if (!sent && result != SEC_E_OK && result != SEC_I_CONTINUE_NEEDED) {
        // An alert after a failure; the failure is what counts.
      } else if (!sent) {
        *status = "connection failed during the TLS handshake (error " +
                  std::to_string(sockets_->LastError()) + ")";
        return TlsResult::kHandshakeFailed;
      }
    }
    if (result == SEC_E_INCOMPLETE_MESSAGE) {
      need_read = true;
      continue;
    }
    if (result == SEC_E_OK || result == SEC_I_CONTINUE_NEEDED) {
      if (in_buffers[1].BufferType == SECBUFFER_EXTRA && in_buffers[1].cbBuffer <= Held()) {
        Consume(Held() - in_buffers[1].cbBuffer);
      } else {
        Consume(Held());
      }
      if (result == SEC_E_OK) return TlsResult::kOk;
      need_read = Held() == 0;
      continue;
    }
    if (result == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // no client certificate: go on
    *status = "TLS handshake failed: " + Words(static_cast<uint32_t>(result));
    return TlsResult::kHandshakeFailed;
  }
}

std::string SchannelChannel::ConnectionText() {
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
    return "TLS";
  }
  std::string text = ProtocolName(info.dwProtocol);
  SecPkgContext_CipherInfo cipher{};
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK) {
    std::string name = Narrow(cipher.szCipherSuite);
    // Some implementations name the hash of an AEAD suite "<unknown>"; the hash algorithm of
    // the connection is the suite's.
    const size_t unknown = name.find("<unknown>");
    if (unknown != std::string::npos) {
      const char* hash = AlgorithmName(info.aiHash);
      if (hash != nullptr && std::strncmp(hash, "SHA", 3) == 0) {
        name.replace(unknown, 9, hash);
      } else {
        name.clear();
      }
    }
    if (!name.empty()) return text + " " + name;
  }
  // Without the suite's name: its parts, as far as they are known.
  std::string suite;
  for (ALG_ID id : {info.aiExch, info.aiCipher, info.aiHash}) {
    const char* name = AlgorithmName(id);
    if (name == nullptr) continue;
    if (!suite.empty()) suite += "_";
    suite += name;
  }
  return suite.empty() ? text : text + " " + suite;
}

TlsResult SchannelChannel::Handshake(SocketLayer& sockets, SocketHandle socket,
                                     const TlsClientOptions& options, std::string* status) {
  std::string ignored;
  if (status == nullptr) status = &ignored;
  if (state_ != State::kNew) {
    *status = "a TLS channel carries one session only";
    return TlsResult::kHandshakeFailed;
  }
  state_ = State::kBroken;  // until the handshake succeeds
  sockets_ = &sockets;
  socket_ = socket;
  const uint64_t deadline =
      sockets.NowMs() + static_cast<uint64_t>(options.timeout_ms > 0 ? options.timeout_ms : 1);

  Store trusted;
  if (options.verify && !options.trusted_file.empty()) {
    trusted.Reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (trusted.get() == nullptr || !LoadTrustedFile(options.trusted_file, trusted.get())) {
      *status = "cannot read the trusted certificates in " + options.trusted_file;
      return TlsResult::kUntrusted;
    }
  }

  SCHANNEL_CRED credentials{};
  credentials.dwVersion = SCHANNEL_CRED_VERSION;
  credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  credentials.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
  SECURITY_STATUS result =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &credentials, nullptr, nullptr, &credentials_, nullptr);
  if (result != SEC_E_OK) {
    // Systems without TLS 1.3 refuse the pair; TLS 1.2 alone is the floor.
    credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    result =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &credentials, nullptr, nullptr, &credentials_, nullptr);
  }
  if (result != SEC_E_OK) {
    *status = "TLS is not available: " + Words(static_cast<uint32_t>(result));
    return TlsResult::kHandshakeFailed;
  }
  have_credentials_ = true;

  // The name is sent for SNI; an address never is (RFC 6066 3).
  std::string address;
  if (!ParseIpAddress(options.server_name, &address)) target_ = Widen(options.server_name);

  const TlsResult negotiated = Negotiate(true, deadline, status);
  if (negotiated != TlsResult::kOk) return negotiated;

  if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK ||
      sizes_.cbMaximumMessage == 0) {
    *status = "TLS handshake failed: the session reports no record sizes";
    return TlsResult::kHandshakeFailed;
  }
  if (options.verify) {
    const CERT_CONTEXT* raw_leaf = nullptr;
    result = QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw_leaf);
    CertPtr leaf(raw_leaf);
    if (result != SEC_E_OK || leaf == nullptr) {
      *status = "the server sent no certificate";
      return TlsResult::kUntrusted;
    }
    const TlsResult verified = VerifyServer(leaf.get(), trusted.get(), options.server_name, status);
    if (verified != TlsResult::kOk) return verified;
  }
  state_ = State::kOpen;
  *status = ConnectionText();
  // Application data that came with the last handshake message is ready at once.
  DecryptHeld();
  return TlsResult::kOk;
}

int64_t SchannelChannel::Send(const char* data, size_t size) {
  if (state_ != State::kOpen) return -1;
  size_t sent = 0;
  while (sent < size) {
    const size_t chunk = std::min<size_t>(size - sent, sizes_.cbMaximumMessage);
    record_.resize(sizes_.cbHeader + chunk + sizes_.cbTrailer);
    std::memcpy(record_.data() + sizes_.cbHeader, data + sent, chunk);
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record_.data()},
        {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record_.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record_.data() + sizes_.cbHeader + chunk},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) {
      state_ = State::kBroken;
      return sent > 0 ? static_cast<int64_t>(sent) : -1;
    }
    const size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (!SendAll(record_.data(), total)) {
      // Part of a record may be out: nothing can follow it.
      state_ = State::kBroken;
      return sent > 0 ? static_cast<int64_t>(sent) : -1;
    }
    sent += chunk;
  }
  return static_cast<int64_t>(sent);
}

void SchannelChannel::DecryptHeld() {
  while (state_ == State::kOpen && Held() > 0) {
    char* start = &in_[in_pos_];
    if (BadRecordStart(start, Held())) {
      state_ = State::kBroken;
      return;
    }
    const size_t record = CompleteRecord(start, Held());
    if (record == 0) return;
    SecBuffer buffers[4] = {{static_cast<unsigned long>(record), SECBUFFER_DATA, start},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS result = DecryptMessage(&context_, &desc, 0, nullptr);
    if (result == SEC_I_CONTEXT_EXPIRED) {  // close_notify
      Consume(record);
      state_ = State::kClosed;
      return;
    }
    if (result != SEC_E_OK && result != SEC_I_RENEGOTIATE) {
      state_ = State::kBroken;
      return;
    }
    size_t consumed = record;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
        if (plain_pos_ == plain_.size()) {
          plain_.clear();
          plain_pos_ = 0;
        }
        plain_.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
      } else if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer <= record) {
        consumed = record - buffer.cbBuffer;
      }
    }
    Consume(consumed);
    if (result == SEC_I_RENEGOTIATE) {
      // The server started a new handshake (or, in TLS 1.3, sent a post-handshake message
      // such as a session ticket): continue the token loop with what is held, asking Schannel
      // before reading, since after a ticket the server may send nothing until asked; reads
      // keep the socket's own time-out.
      std::string ignored;
      if (Negotiate(false, 0, &ignored, false) != TlsResult::kOk) {
        state_ = State::kBroken;
        return;
      }
    }
  }
}

int64_t SchannelChannel::Recv(char* buffer, size_t size) {
  if (state_ == State::kNew) return -1;
  for (;;) {
    DecryptHeld();
    if (Pending() > 0) {
      const size_t n = std::min(size, Pending());
      std::memcpy(buffer, plain_.data() + plain_pos_, n);
      plain_pos_ += n;
      return static_cast<int64_t>(n);
    }
    // Nothing more can come after a close, a fault or a bad record: like a closed connection.
    if (state_ != State::kOpen) return 0;
    const int64_t n = ReadMore();
    if (n < 0) return -1;  // a time-out leaves the channel as it was
    if (n == 0) {
      // Closed without close_notify: a partial record held is dropped, never handed out.
      state_ = State::kClosed;
      return 0;
    }
  }
}

void SchannelChannel::Shutdown() {
  if (state_ != State::kOpen && state_ != State::kClosed) return;
  state_ = State::kClosed;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control = {sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc control_desc = {SECBUFFER_VERSION, 1, &control};
  if (ApplyControlToken(&context_, &control_desc) != SEC_E_OK) return;
  SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  const SECURITY_STATUS result =
      InitializeSecurityContextW(&credentials_, &context_, nullptr, kRequest, 0, 0, nullptr, 0,
                                 nullptr, &out_desc, &attributes, nullptr);
  if (out.pvBuffer != nullptr) {
    if ((result == SEC_E_OK || result == SEC_I_CONTEXT_EXPIRED) && out.cbBuffer > 0) {
      sockets_->Send(socket_, static_cast<const char*>(out.pvBuffer), out.cbBuffer);
    }
    FreeContextBuffer(out.pvBuffer);
  }
}

}  // namespace

std::unique_ptr<TlsChannel> CreateTlsChannel() { return std::make_unique<SchannelChannel>(); }

}  // namespace qvmail
