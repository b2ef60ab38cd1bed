// The libcurl anchor through its C API (pop3:// and smtp://), as an application would use it:
// one easy handle per session, the default options but for the ones each work needs.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace qvbench {
namespace {

const bool kGlobalInit = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();

class Easy {
 public:
  Easy() : handle_(curl_easy_init()) {
    if (handle_ == nullptr || !kGlobalInit) Fail("curl_easy_init failed");
    Set(CURLOPT_NOSIGNAL, 1L);
  }
  ~Easy() {
    curl_easy_cleanup(handle_);  // sends QUIT on a connection still open
    if (recipients_ != nullptr) curl_slist_free_all(recipients_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  template <class T>
  void Set(CURLoption option, T value) {
    if (curl_easy_setopt(handle_, option, value) != CURLE_OK) Fail("curl_easy_setopt failed");
  }
  void Recipients(const std::vector<const char*>& addresses) {
    for (const char* a : addresses) recipients_ = curl_slist_append(recipients_, a);
    Set(CURLOPT_MAIL_RCPT, recipients_);
  }
  void Perform(const char* what) {
    const CURLcode rc = curl_easy_perform(handle_);
    if (rc != CURLE_OK) Fail(std::string(what) + ": " + curl_easy_strerror(rc));
  }

 private:
  CURL* handle_;
  curl_slist* recipients_ = nullptr;
};

std::string Url(const char* scheme, uint16_t port, const std::string& path) {
  return std::string(scheme) + "://" + GetServers().host + ":" + std::to_string(port) + "/" + path;
}

size_t AppendToString(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void PopAccount(Easy& easy, const Account& account) {
  easy.Set(CURLOPT_USERNAME, account.user);
  easy.Set(CURLOPT_PASSWORD, account.password);
}

// The TLS works: libcurl's defaults already verify the peer and its name (CURLOPT_SSL_VERIFYPEER
// 1, CURLOPT_SSL_VERIFYHOST 2); the peers' CA is the only root given, as its documentation
// recommends for a private CA (CURLOPT_CAINFO).
void TrustPeersCa(Easy& easy) { easy.Set(CURLOPT_CAINFO, GetServers().ca_file.c_str()); }

// The POP3 URL scheme and port: pop3s:// (TLS from the connect) or plain pop3://.
const char* PopScheme(bool tls) { return tls ? "pop3s" : "pop3"; }
uint16_t PopPort(bool tls) { return tls ? GetServers().pop3s_port : GetServers().pop3_port; }

// STAT as a custom command without a body, on the session's connection.
void Stat(Easy& easy, const std::string& url) {
  easy.Set(CURLOPT_URL, url.c_str());
  easy.Set(CURLOPT_CUSTOMREQUEST, "STAT");
  easy.Set(CURLOPT_NOBODY, 1L);
  easy.Set(CURLOPT_WRITEFUNCTION, Discard);
  easy.Perform("STAT");
  easy.Set(CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
  easy.Set(CURLOPT_NOBODY, 0L);
}

void PopSession(benchmark::State& state, bool tls) {
  const std::string base = Url(PopScheme(tls), PopPort(tls), "");
  const std::string retr = Url(PopScheme(tls), PopPort(tls), "1");
  MemoryProbe probe;
  std::string message;
  for (auto _ : state) {
    Easy easy;
    if (tls) TrustPeersCa(easy);
    PopAccount(easy, kSessionAccount);
    Stat(easy, base);
    message.clear();
    easy.Set(CURLOPT_URL, retr.c_str());
    easy.Set(CURLOPT_WRITEFUNCTION, AppendToString);
    easy.Set(CURLOPT_WRITEDATA, &message);
    easy.Perform("RETR");
  }  // the handle's end sends QUIT
  Report(state, probe, static_cast<double>(message.size()), 1);
  CheckMessage(message, SeededMessage(kSessionAccount), false, "libcurl");  // after the peak
}

void PopRetr(benchmark::State& state, const Account& account, const char* capture_name,
             bool tls = false) {
  const std::string retr = Url(PopScheme(tls), PopPort(tls), "1");
  Easy easy;
  if (tls) TrustPeersCa(easy);
  PopAccount(easy, account);
  Stat(easy, Url(PopScheme(tls), PopPort(tls), ""));  // logs in
  easy.Set(CURLOPT_URL, retr.c_str());
  const std::string path = GetServers().work_dir + "/" + (capture_name ? capture_name : "");
  std::string message;
  FILE* file = nullptr;
  if (capture_name == nullptr) {
    easy.Set(CURLOPT_WRITEFUNCTION, AppendToString);
    easy.Set(CURLOPT_WRITEDATA, &message);
  } else {
    // libcurl's documented default: no write callback, its own fwrite into the FILE* given as
    // CURLOPT_WRITEDATA, so that stdio buffers the many small pieces into few writes.
    easy.Set(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(nullptr));
  }
  MemoryProbe probe;
  size_t bytes = 0;
  const auto retrieve = [&] {
    if (capture_name == nullptr) {
      message.clear();
      easy.Perform("RETR");
      bytes = message.size();
    } else {
      file = std::fopen(path.c_str(), "wb");
      if (file == nullptr) Fail("cannot create " + path);
      easy.Set(CURLOPT_WRITEDATA, file);
      easy.Perform("RETR");
      bytes = static_cast<size_t>(std::ftell(file));
      if (std::fclose(file) != 0) Fail("cannot write " + path);
    }
  };
  retrieve();  // the session's first retrieval: not timed, but its memory counts
  for (auto _ : state) retrieve();
  Report(state, probe, static_cast<double>(bytes), 1);
  // After the timing and the peak were taken.
  if (capture_name == nullptr) {
    CheckMessage(message, SeededMessage(account), false, "libcurl");
  } else {
    CheckMessageFile(path, SeededMessage(account), false, "libcurl");
  }
}

struct Upload {
  const std::string* text;
  size_t offset;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, upload->text->size() - upload->offset);
  std::memcpy(buffer, upload->text->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// One message on a connection of its own (closed with QUIT after the transfer). With `tls`, to
// exim's submission port: STARTTLS required (CURLOPT_USE_SSL CURLUSESSL_ALL), then AUTH.
void SendOne(const std::string& wire, const std::vector<const char*>& recipients,
             bool tls = false, uint16_t port = 0) {
  Easy easy;
  if (port == 0) port = tls ? GetServers().submission_port : GetServers().sink_port;
  const std::string url = Url("smtp", port, kDomain);
  easy.Set(CURLOPT_URL, url.c_str());
  if (tls) {
    easy.Set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    TrustPeersCa(easy);
    easy.Set(CURLOPT_USERNAME, kSessionAccount.user);
    easy.Set(CURLOPT_PASSWORD, kSessionAccount.password);
  }
  easy.Set(CURLOPT_MAIL_FROM, (std::string("<") + kSender + ">").c_str());
  easy.Recipients(recipients);
  Upload upload{&wire, 0};
  easy.Set(CURLOPT_READFUNCTION, ReadUpload);
  easy.Set(CURLOPT_READDATA, &upload);
  easy.Set(CURLOPT_UPLOAD, 1L);
  easy.Set(CURLOPT_FORBID_REUSE, 1L);
  easy.Perform("send");
}

void SmtpSend(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), kCc);
  MemoryProbe probe;
  for (auto _ : state) SendOne(wire, {kRecipient, kCc, kBc});
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

// (v): to exim, which offers PIPELINING. libcurl has no option for SMTP pipelining (its
// pipelining and multiplexing options are HTTP's): its documented use, the defaults, sends MAIL
// and each RCPT one at a time.
void SmtpSendPipelined(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), kCc);
  MemoryProbe probe;
  for (auto _ : state) SendOne(wire, {kRecipient, kCc, kBc}, false, GetServers().exim_port);
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

void SmtpSendTls(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), kCc);
  MemoryProbe probe;
  for (auto _ : state) SendOne(wire, {kRecipient, kCc, kBc}, true);
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

void SmtpBurst(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().session_message), "");
  const size_t count = GetSizes().burst_count;
  MemoryProbe probe;
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) SendOne(wire, {kRecipient});
  }
  Report(state, probe, static_cast<double>(count * wire.size()), static_cast<double>(count));
}

void SmtpData(benchmark::State& state) {
  const std::string wire = WireText(MessageBody(GetSizes().data_body), "");
  MemoryProbe probe;
  SendOne(wire, {kRecipient});  // the first send: not timed, but its memory counts
  for (auto _ : state) SendOne(wire, {kRecipient});
  Report(state, probe, static_cast<double>(wire.size()), 1);
}

void ExpnOptions(Easy& easy, std::string* reply) {
  static const std::string url = Url("smtp", GetServers().exim_port, kDomain);
  easy.Set(CURLOPT_URL, url.c_str());
  // In lower case: given "EXPN" exactly, libcurl appends " SMTPUTF8" when the server offers
  // it, and exim then refuses the list ("553 bigteam SMTPUTF8@... is undeliverable").
  easy.Set(CURLOPT_CUSTOMREQUEST, "expn");
  easy.Recipients({kListName});
  easy.Set(CURLOPT_WRITEFUNCTION, AppendToString);
  easy.Set(CURLOPT_WRITEDATA, reply);
}

size_t CountLines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

void SmtpExpand(benchmark::State& state) {
  MemoryProbe probe;
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    Easy easy;
    ExpnOptions(easy, &reply);
    easy.Set(CURLOPT_FORBID_REUSE, 1L);
    easy.Perform("EXPN");
  }
  if (CountLines(reply) != GetSizes().list_members) {
    Fail("EXPN did not list every member: " + std::to_string(CountLines(reply)) + " lines");
  }
  Report(state, probe, 0, static_cast<double>(GetSizes().list_members));
}

void SmtpExpn(benchmark::State& state) {
  Easy easy;
  std::string reply;
  ExpnOptions(easy, &reply);
  // Connects and greets, and exim reads the list on a connection's first EXPN: not timed.
  // Later transfers reuse the connection.
  easy.Perform("EXPN");
  MemoryProbe probe;
  for (auto _ : state) {
    reply.clear();
    easy.Perform("EXPN");
  }
  if (CountLines(reply) != GetSizes().list_members) {
    Fail("EXPN did not list every member: " + std::to_string(CountLines(reply)) + " lines");
  }
  Report(state, probe, 0, static_cast<double>(GetSizes().list_members));
}

const Registrar kCases[] = {
    {"a_pop_session", "curl", [](benchmark::State& s) { PopSession(s, false); }, 20, 5},
    {"b_pop_retr_900k", "curl", [](benchmark::State& s) { PopRetr(s, kMediumAccount, nullptr); }},
    {"c_pop_retr_20m_file", "curl",
     [](benchmark::State& s) { PopRetr(s, kLargeAccount, "capture-curl.eml"); }, 10},
    {"d_smtp_send_2k", "curl", SmtpSend, 20, 5},
    {"e_smtp_send_1000", "curl", SmtpBurst, 5},
    {"f_smtp_data_10m", "curl", SmtpData, 10},
    {"g_smtp_expand_1000", "curl", SmtpExpand, 10},
    {"g_smtp_expn_1000", "curl", SmtpExpn},
    {"p_pop_session_tls", "curl", [](benchmark::State& s) { PopSession(s, true); }, 20, 5},
    {"q_smtp_send_tls", "curl", SmtpSendTls, 20, 5},
    {"v_smtp_pipelined_2k", "curl", SmtpSendPipelined, 20, 5},
    {"r_pop_retr_20m_tls", "curl",
     [](benchmark::State& s) { PopRetr(s, kLargeAccount, "capture-curl-tls.eml", true); }, 10},
};

}  // namespace
}  // namespace qvbench
