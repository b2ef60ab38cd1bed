// The TLS seam on Linux: OpenSSL 3, its I/O through the socket seam by a BIO of our own, so that
// every byte passes SocketLayer::Send (MSG_NOSIGNAL: no SIGPIPE) and Recv, and the library never
// touches the socket or the process's signal handling.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transport/tls.h"
#include "transport/tls_names.h"
#include "transport/wsa_errors.h"

namespace qvmail {
namespace {

// Where the BIO reads and writes, and what the last socket call said.
struct SocketLink {
  SocketLayer* sockets = nullptr;
  SocketHandle socket = kNoSocket;
  bool eof = false;        // Recv returned 0
  bool timed_out = false;  // the last Recv or Send failed by its time-out
  bool failed = false;     // the last call failed otherwise
  int32_t error = 0;       // its socket error then
  bool no_wait = false;    // reads take only what is there already (SocketLayer::RecvReady)
};

// A reset is the peer closing too, only more abruptly.
bool ClosedByPeer(const SocketLink& link) {
  return link.eof || link.error == kWsaEConnReset || link.error == kWsaEConnAborted;
}

int LinkWrite(BIO* bio, const char* data, int size) {
  auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int64_t n = link->sockets->Send(link->socket, data, static_cast<size_t>(size));
  if (n >= 0) return static_cast<int>(n);
  link->error = link->sockets->LastError();
  link->timed_out = link->error == kWsaETimedOut;
  link->failed = !link->timed_out;
  if (link->timed_out) BIO_set_retry_write(bio);
  return -1;
}

int LinkRead(BIO* bio, char* buffer, int size) {
  auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  link->timed_out = false;
  const int64_t n = link->no_wait
                        ? link->sockets->RecvReady(link->socket, buffer, static_cast<size_t>(size))
                        : link->sockets->Recv(link->socket, buffer, static_cast<size_t>(size));
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && link->no_wait && link->sockets->LastError() == kWsaEWouldBlock) {
    BIO_set_retry_read(bio);  // nothing there yet: not a failure
    return -1;
  }
  if (n == 0) {
    link->eof = true;
    return 0;
  }
  link->error = link->sockets->LastError();
  link->timed_out = link->error == kWsaETimedOut;
  link->failed = !link->timed_out;
  // A time-out is a retry: the session stays usable, as it does over a plain socket.
  if (link->timed_out) BIO_set_retry_read(bio);
  return -1;
}

long LinkCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // every write went to the socket at once
    case BIO_CTRL_EOF:
      return static_cast<SocketLink*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int LinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* LinkMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qvmail socket");
    BIO_meth_set_write(m, LinkWrite);
    BIO_meth_set_read(m, LinkRead);
    BIO_meth_set_ctrl(m, LinkCtrl);
    BIO_meth_set_create(m, LinkCreate);
    return m;
  }();
  return method;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The words of a certificate check's failure, from our own table (the library's texts are
// not the controls' to show).
struct VerifyWords {
  int code;
  TlsResult result;
  const char* words;
};
constexpr VerifyWords kVerifyWords[] = {
    {X509_V_ERR_CERT_HAS_EXPIRED, TlsResult::kNotValidNow, "certificate has expired"},
    {X509_V_ERR_CERT_NOT_YET_VALID, TlsResult::kNotValidNow, "certificate is not yet valid"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, TlsResult::kUntrusted,
     "certificate is not issued by a trusted authority"},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, TlsResult::kUntrusted,
     "certificate is not issued by a trusted authority"},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, TlsResult::kUntrusted,
     "certificate is not issued by a trusted authority"},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, TlsResult::kUntrusted,
     "certificate is self-signed, not issued by a trusted authority"},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, TlsResult::kUntrusted,
     "certificate is not issued by a trusted authority (its chain ends in an untrusted root)"},
    {X509_V_ERR_CERT_UNTRUSTED, TlsResult::kUntrusted, "certificate is not trusted"},
    {X509_V_ERR_CERT_REJECTED, TlsResult::kUntrusted, "certificate is rejected"},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, TlsResult::kUntrusted, "certificate signature is invalid"},
    {X509_V_ERR_INVALID_CA, TlsResult::kUntrusted, "certificate is issued by an invalid authority"},
    {X509_V_ERR_INVALID_PURPOSE, TlsResult::kUntrusted, "certificate is not for a server"},
    {X509_V_ERR_CERT_REVOKED, TlsResult::kUntrusted, "certificate is revoked"},
    {X509_V_ERR_PATH_LENGTH_EXCEEDED, TlsResult::kUntrusted, "certificate chain is too long"},
    {X509_V_ERR_CA_KEY_TOO_SMALL, TlsResult::kUntrusted, "certificate authority's key is too weak"},
    {X509_V_ERR_EE_KEY_TOO_SMALL, TlsResult::kUntrusted, "certificate's key is too weak"},
    {X509_V_ERR_CA_MD_TOO_WEAK, TlsResult::kUntrusted, "certificate's signature is too weak"},
};

// The certificate's names, for the words of a name mismatch (in the words of tls_names.h).
std::string NamesOf(X509* cert) {
  CertificateNames names;
  GENERAL_NAMES* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
      const ASN1_STRING* value = name->type == GEN_DNS     ? name->d.dNSName
                                 : name->type == GEN_IPADD ? name->d.iPAddress
                                                           : nullptr;
      if (value == nullptr) continue;
      std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<size_t>(ASN1_STRING_length(value)));
      (name->type == GEN_DNS ? names.dns_names : names.ip_addresses).push_back(std::move(bytes));
    }
    GENERAL_NAMES_free(sans);
  }
  char cn[256];
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
    names.common_name = cn;
  }
  std::string words = DescribeCertificateNames(names);
  // Names are outside input: keep the words printable.
  for (char& c : words) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  return words;
}

// What the verification callback saw: the first fault of each kind, reported in the order
// trust, dates, name (a certificate that fails several checks is named by the weightiest).
struct VerifyOutcome {
  int trust_error = X509_V_OK;
  int date_error = X509_V_OK;
  int name_error = X509_V_OK;
  std::string leaf_names;
  bool failed() const {
    return trust_error != X509_V_OK || date_error != X509_V_OK || name_error != X509_V_OK;
  }
  int error() const {
    return trust_error != X509_V_OK ? trust_error
           : date_error != X509_V_OK ? date_error
                                     : name_error;
  }
};

int VerifyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int OnVerify(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  SSL* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* outcome = static_cast<VerifyOutcome*>(SSL_get_ex_data(ssl, VerifyIndex()));
  if (outcome == nullptr) return 0;
  const int error = X509_STORE_CTX_get_error(store);
  int* slot = &outcome->trust_error;
  if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
    slot = &outcome->date_error;
  } else if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    slot = &outcome->name_error;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0)
                                                           : X509_STORE_CTX_get_current_cert(store);
    if (leaf != nullptr) outcome->leaf_names = NamesOf(leaf);
  }
  if (*slot == X509_V_OK) *slot = error;
  // Go on, so that every check runs and the weightiest fault is reported; the handshake fails
  // all the same once the chain is built (Handshake refuses any fault seen).
  return 1;
}

// The words of a handshake that failed outside the certificate check, from the first error on
// the library's queue.
std::string HandshakeWords(unsigned long error) {
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return "TLS handshake failed";
  // The words of every other failure begin so; the reason follows.
  const int reason = ERR_GET_REASON(error);
  // Alerts received from the server are numbered 1000 + the alert.
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
    switch (reason - SSL_AD_REASON_OFFSET) {
      case SSL_AD_PROTOCOL_VERSION:
        return "TLS handshake failed: the server refused TLS 1.2 and 1.3";
      case SSL_AD_HANDSHAKE_FAILURE:
      case SSL_AD_INSUFFICIENT_SECURITY:
        return "TLS handshake failed: the server and the client share no cipher";
      case SSL_AD_UNRECOGNIZED_NAME:
        return "TLS handshake failed: the server does not know the host name sent";
      default:
        return "TLS handshake failed: the server sent alert " +
               std::to_string(reason - SSL_AD_REASON_OFFSET);
    }
  }
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
      return "server did not answer with TLS";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return "TLS handshake failed: the server offers no TLS version of 1.2 or later";
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
      return "TLS handshake failed: the server and the client share no cipher";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return "server closed the connection during the TLS handshake";
    case SSL_R_UNEXPECTED_MESSAGE:
    case SSL_R_UNEXPECTED_RECORD:
      return "TLS handshake failed: the server sent an unexpected message";
    default:
      return "TLS handshake failed (library reason " + std::to_string(reason) + ")";
  }
}

class OpenSslChannel : public TlsChannel {
 public:
  ~OpenSslChannel() override = default;

  TlsResult Handshake(SocketLayer& sockets, SocketHandle socket, const TlsClientOptions& options,
                      std::string* status) override {
    ERR_clear_error();
    link_ = SocketLink{&sockets, socket};
    outcome_ = VerifyOutcome{};
    established_ = broken_ = false;
    plain_.clear();
    plain_begin_ = 0;
    ssl_.reset();
    std::string words;
    switch (SharedContext(options, &ctx_, &words)) {
      case ContextFault::kNone:
        break;
      case ContextFault::kNoLibrary:
        return Fail(status, words);
      case ContextFault::kTrustedFile:
        return Untrusted(status, words);
    }

    ssl_.reset(SSL_new(ctx_.get()));
    if (ssl_ == nullptr) return Fail(status, "TLS is not available (no session)");
    BIO* bio = BIO_new(LinkMethod());
    if (bio == nullptr) return Fail(status, "TLS is not available (no I/O)");
    BIO_set_data(bio, &link_);
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_ex_data(ssl_.get(), VerifyIndex(), &outcome_);

    const std::string& name = options.server_name;
    const bool ip = IsIpLiteral(name);
    // A DNS name is one with or without its final dot.
    std::string dns = name;
    if (!ip && dns.size() > 1 && dns.back() == '.') dns.pop_back();
    if (!ip && !dns.empty()) SSL_set_tlsext_host_name(ssl_.get(), dns.c_str());
    if (options.verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, dns.c_str(), dns.size());
      if (set != 1 || name.empty()) {
        return Fail(status, "cannot check a certificate against the host name \"" + name + "\"");
      }
    }

    // The whole handshake under one deadline, in receive waits of what is left of it.
    const uint64_t deadline = sockets.NowMs() + static_cast<uint64_t>(std::max(options.timeout_ms, 1));
    for (;;) {
      const uint64_t now = sockets.NowMs();
      if (now >= deadline) return Fail(status, "TLS handshake timed out");
      sockets.SetRecvTimeout(socket, static_cast<uint32_t>(std::min<uint64_t>(deadline - now, INT_MAX)));
      const int rc = SSL_connect(ssl_.get());
      if (rc == 1) {
        if (outcome_.failed()) return VerifyFailure(status, name);
        break;
      }
      const int error = SSL_get_error(ssl_.get(), rc);
      if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && link_.timed_out) {
        continue;  // the deadline decides
      }
      if (outcome_.failed()) return VerifyFailure(status, name);
      const unsigned long queued = ERR_peek_error();
      ERR_clear_error();
      if (ClosedByPeer(link_) || (error == SSL_ERROR_SYSCALL && queued == 0 && !link_.failed)) {
        return Fail(status, "server closed the connection during the TLS handshake");
      }
      if (link_.failed) {
        return Fail(status, "connection failed during the TLS handshake (socket error " +
                                std::to_string(link_.error) + ")");
      }
      return Fail(status, HandshakeWords(queued));
    }
    const char* cipher = SSL_get_cipher_name(ssl_.get());
    *status = std::string(SSL_get_version(ssl_.get())) + " " + (cipher != nullptr ? cipher : "");
    established_ = true;
    DrainBuffered();  // what came behind the server's last handshake message
    return TlsResult::kOk;
  }

  int64_t Send(const char* data, size_t size) override {
    if (!established_ || broken_) return -1;
    size_t sent = 0;
    while (sent < size) {
      ERR_clear_error();
      const size_t piece = std::min<size_t>(size - sent, INT_MAX);
      const int rc = SSL_write(ssl_.get(), data + sent, static_cast<int>(piece));
      if (rc <= 0) {
        // Only a time-out leaves the session usable; the socket layer's error says which.
        if (!link_.timed_out) broken_ = true;
        ERR_clear_error();
        break;
      }
      sent += static_cast<size_t>(rc);
    }
    return sent > 0 || size == 0 ? static_cast<int64_t>(sent) : -1;
  }

  int64_t Recv(char* buffer, size_t size) override {
    if (!established_) return -1;
    if (size == 0) return 0;
    if (plain_begin_ < plain_.size()) {
      const size_t n = std::min(size, plain_.size() - plain_begin_);
      std::memcpy(buffer, plain_.data() + plain_begin_, n);
      plain_begin_ += n;
      if (plain_begin_ == plain_.size()) plain_.clear(), plain_begin_ = 0;
      return static_cast<int64_t>(n);
    }
    if (broken_) return 0;
    ERR_clear_error();
    const int rc = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (rc > 0) {
      DrainBuffered();
      return rc;
    }
    const int error = SSL_get_error(ssl_.get(), rc);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ && link_.timed_out) return -1;
    // close_notify, a close without it, a bad record: the end of the stream, never bytes that
    // did not pass the record check.
    broken_ = true;
    return 0;
  }

  size_t Pending() const override {
    if (!established_) return 0;
    return plain_.size() - plain_begin_ + (broken_ ? 0 : static_cast<size_t>(SSL_pending(ssl_.get())));
  }

  void Shutdown() override {
    if (established_ && !broken_) {
      // One close_notify, without waiting for the server's.
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    broken_ = true;
  }

 private:
  static constexpr int kReadAheadBytes = 65536;

  enum class ContextFault { kNone, kNoLibrary, kTrustedFile };

  // A configured library context for `options` into *out. Making one is costly (the default
  // verification paths read the platform's whole certificate bundle), so one is kept per trust
  // setting for the life of the process and shared by the sessions that use it: a context is
  // never changed once configured, and each session holds a reference of its own. The trusted
  // file is looked at on every call: one that went away fails as before, and one that changed
  // (another file, size or time) gets a new context.
  static ContextFault SharedContext(const TlsClientOptions& options,
                                    std::unique_ptr<SSL_CTX, SslCtxFree>* out, std::string* words) {
    std::string key = options.verify ? "verify|" : "none|";
    bool shareable = true;
    if (options.verify && !options.trusted_file.empty()) {
      std::FILE* file = std::fopen(options.trusted_file.c_str(), "rb");
      if (file == nullptr) {
        *words = "cannot read the trusted certificates in " + options.trusted_file;
        return ContextFault::kTrustedFile;
      }
      struct stat st {};
      shareable = fstat(fileno(file), &st) == 0;
      std::fclose(file);
      key += options.trusted_file + "|" + std::to_string(st.st_dev) + ":" +
             std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    // Deliberately never freed: the contexts live as long as the process, and a cache reachable
    // from here is not a leak, nor does it race the library's own clean-up at exit.
    static ContextCache* const cache = new ContextCache;
    std::lock_guard<std::mutex> lock(cache->mutex);
    if (shareable) {
      for (const auto& entry : cache->entries) {
        if (entry.first == key) {
          SSL_CTX_up_ref(entry.second);
          out->reset(entry.second);
          return ContextFault::kNone;
        }
      }
    }
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (ctx == nullptr) {
      *words = "TLS is not available (no library context)";
      return ContextFault::kNoLibrary;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Partial writes: Send reports what went out, like a socket; the retry after a time-out
    // may come with the buffer elsewhere.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Every receive takes what the socket has (several records at once), and the records it
    // brought are decrypted before the socket is read again (DrainBuffered).
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), kReadAheadBytes);
    if (options.verify) {
      if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
      if (!options.trusted_file.empty() &&
          SSL_CTX_load_verify_locations(ctx.get(), options.trusted_file.c_str(), nullptr) != 1) {
        ERR_clear_error();
        *words = "cannot read the trusted certificates in " + options.trusted_file +
                 " (no certificate in it)";
        return ContextFault::kTrustedFile;
      }
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, OnVerify);
    } else {
      SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    if (shareable) {
      if (cache->entries.size() >= kMaxSharedContexts) {
        SSL_CTX_free(cache->entries.front().second);
        cache->entries.erase(cache->entries.begin());
      }
      SSL_CTX_up_ref(ctx.get());
      cache->entries.emplace_back(std::move(key), ctx.get());
    }
    *out = std::move(ctx);
    return ContextFault::kNone;
  }

  struct ContextCache {
    std::mutex mutex;
    std::vector<std::pair<std::string, SSL_CTX*>> entries;  // each holds one reference
  };
  static constexpr size_t kMaxSharedContexts = 16;

  // Decrypts the records that the library read ahead into plain_, without waiting for more: a
  // receive never leaves decrypted text behind a socket read. A fault among them ends the
  // stream after the text before it.
  void DrainBuffered() {
    link_.no_wait = true;
    char chunk[16384];
    while (!broken_ && SSL_has_pending(ssl_.get())) {
      const int rc = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (rc > 0) {
        if (plain_begin_ == plain_.size()) plain_.clear(), plain_begin_ = 0;
        plain_.append(chunk, static_cast<size_t>(rc));
        continue;
      }
      if (SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ) broken_ = true;
      break;
    }
    ERR_clear_error();
    link_.no_wait = false;
  }

  TlsResult Untrusted(std::string* status, const std::string& words) {
    *status = words;
    broken_ = true;
    return TlsResult::kUntrusted;
  }

  TlsResult Fail(std::string* status, const std::string& words) {
    *status = words;
    broken_ = true;
    return TlsResult::kHandshakeFailed;
  }

  TlsResult VerifyFailure(std::string* status, const std::string& name) {
    ERR_clear_error();
    broken_ = true;
    const int code = outcome_.error();
    if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      *status = "certificate is for " + outcome_.leaf_names + ", not " + name;
      return TlsResult::kNameMismatch;
    }
    for (const VerifyWords& w : kVerifyWords) {
      if (w.code == code) {
        *status = w.words;
        return w.result;
      }
    }
    *status = "certificate cannot be verified (check " + std::to_string(code) + ")";
    return TlsResult::kUntrusted;
  }

  SocketLink link_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  VerifyOutcome outcome_;
  bool established_ = false;
  bool broken_ = false;
  std::string plain_;  // decrypted text not yet handed out, from plain_begin_ on
  size_t plain_begin_ = 0;
};

}  // namespace

std::unique_ptr<TlsChannel> CreateTlsChannel() { return std::make_unique<OpenSslChannel>(); }

}  // namespace qvmail
