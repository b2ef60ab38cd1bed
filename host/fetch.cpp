
/*
 * Runs one POP3 session that copies a mailbox into a Maildir or an mbox and, with --delete,
 * removes from the server what the store holds. RunPopFetch checks the options, opens the store,
 * logs in, and joins the LIST sizes with the UIDL identifiers to choose the messages.
 * RetrieveBatch then drives a FetchHandler, which begins, commits or aborts one store entry per
 * message while a CountingSink counts the bytes for the Progress line. The order at the end
 * matters: the store's Finish comes before QUIT, because the server carries out deletions only at
 * QUIT.
 */
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "framework/value.h"
#include "host/cli.h"
#include "host/deadline_socket.h"
#include "host/password.h"
#include "host/script_lexer.h"
#include "host/tracing_socket.h"
#include "pop/pop_ctrl.h"
#include "store/mail_store.h"
#include "transport/sound.h"

namespace qvmail {
namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// Replies kept for the control's results while the messages themselves stream to the store.
constexpr int32_t kFetchReplyCap = 65536;
// Commands sent ahead of their replies when the server announces PIPELINING.
constexpr size_t kPipelineWindow = 32;

// Each unit is kept up to 10 of the next one, so small sizes stay exact: 10239 gives "10239 B",
// 10240 gives "10.0 KB", and 10 * 1024 * 1024 gives "10.0 MB".
std::string Bytes(uint64_t n) {
  char text[32];
  if (n < 10 * 1024) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", n);
  } else if (n < 10 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(n) / 1024);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(n) / (1024 * 1024));
  }
  return text;
}

// The progress line on a terminal: messages and bytes done, rate and time left.
class Progress {
 public:
  Progress(bool shown, size_t messages, uint64_t bytes)
      : shown_(shown), messages_(messages), bytes_(bytes), start_(Clock::now()) {}
  // Redraws at most once in 100 ms unless forced. With 1000000 bytes expected and 250000 done
  // after 10 s, the rate is 25000 bytes/s, the bar shows 6 of 24 marks and the time left reads
  // 0:30.
  void Update(size_t messages_done, uint64_t bytes_done, bool force = false) {
    if (!shown_) return;
    const auto now = Clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0;
    // Without a byte total the share of messages is used instead, and with no messages either the
    // bar is full, which also avoids a division by zero.
    const double fraction =
        bytes_ > 0 ? static_cast<double>(bytes_done) / static_cast<double>(bytes_)
                   : (messages_ > 0 ? static_cast<double>(messages_done) / messages_ : 1);
    const int width = 24;
    const int filled = static_cast<int>(std::min(1.0, fraction) * width);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(width, '.');
    std::string eta = "--:--";
    // The total is the sum of the sizes the server listed, so the bytes received can exceed it.
    // The test keeps the unsigned subtraction from wrapping round, and the estimate then stays
    // "--:--".
    if (rate > 0 && bytes_ >= bytes_done) {
      const int64_t left = static_cast<int64_t>(static_cast<double>(bytes_ - bytes_done) / rate);
      char text[48];
      std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, left / 60, left % 60);
      eta = text;
    }
    // The carriage return redraws the line in place, and the trailing blanks cover what is left of
    // a slightly longer one before it.
    std::fprintf(stderr, "\r[%s] %zu/%zu messages, %s/%s, %s/s, ETA %s  ", bar.c_str(),
                 messages_done, messages_, Bytes(bytes_done).c_str(), Bytes(bytes_).c_str(),
                 Bytes(static_cast<uint64_t>(rate)).c_str(), eta.c_str());
    std::fflush(stderr);
  }
  void Done() {
    if (shown_) std::fprintf(stderr, "\n");
  }

 private:
  bool shown_;
  size_t messages_;
  uint64_t bytes_;
  Clock::time_point start_;
  Clock::time_point last_{};
};

// Passes a message on to the store, counting its bytes.
class CountingSink : public ByteSink {
 public:
  CountingSink(ByteSink& inner, uint64_t* count) : inner_(inner), count_(count) {}
  bool Write(const char* data, size_t size) override {
    *count_ += size;
    return inner_.Write(data, size);
  }

 private:
  ByteSink& inner_;
  uint64_t* count_;
};

// Connects the batch retrieval to the store. A message goes through OpenMessage, writes to the
// returned sink, then CloseMessage, which commits or aborts it; Deleted reports on its removal.
// open_ says whether a store entry is pending, and failed_ is never reset once set.
class FetchHandler : public PopBatchHandler {
 public:
  FetchHandler(store::MailStore& store, const std::map<int32_t, std::string>& uids, bool remove,
               Progress& progress)
      : store_(store),
        uids_(uids),
        remove_(remove),
        progress_(progress),
        counter_(store, &bytes_) {}

  ByteSink* OpenMessage(int32_t number) override {
    auto uid = uids_.find(number);
    // A message the server gave no identifier for is begun with an empty one. When Begin fails,
    // open_ stays false, so a CloseMessage that follows leaves the store alone.
    if (!store_.Begin(uid == uids_.end() ? std::string() : uid->second, &error_)) {
      failed_ = true;
      return nullptr;
    }
    open_ = true;
    return &counter_;
  }

  // Returns true only for a message that has been committed, and only with --delete. An incomplete
  // or uncommitted message yields false, so it is not offered for deletion.
  bool CloseMessage(int32_t number, int16_t status) override {
    if (!open_) return false;
    open_ = false;
    if (status != 0) {
      store_.Abort();
      // An earlier error is kept, since it is the likelier cause of this one.
      if (!failed_) {
        error_ = "message " + std::to_string(number) + " did not come whole (status " +
                 std::to_string(status) + "): not stored";
      }
      failed_ = true;
      return false;
    }
    if (!store_.Commit(&error_)) {
      failed_ = true;
      return false;
    }
    ++stored_;
    progress_.Update(stored_, bytes_);
    return remove_;
  }

  void Deleted(int32_t number, int16_t status) override {
    if (status == 0) {
      ++deleted_;
    } else if (!failed_) {
      error_ = "the server refused to delete message " + std::to_string(number);
    }
  }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  size_t stored() const { return stored_; }
  size_t deleted() const { return deleted_; }
  uint64_t bytes() const { return bytes_; }

 private:
  store::MailStore& store_;
  const std::map<int32_t, std::string>& uids_;
  bool remove_;
  Progress& progress_;
  uint64_t bytes_ = 0;
  // Holds the address of bytes_ and a reference to the store, so both must live as long as the
  // handler.
  CountingSink counter_;
  bool open_ = false;
  bool failed_ = false;
  std::string error_;
  size_t stored_ = 0;
  size_t deleted_ = 0;
};

// Returns the status it is given, so that a caller can report and leave in one statement.
int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "qvmail pop fetch: %s\n", message.c_str());
  return status;
}

// "n rest" lines of a listing, after its status line, into a map.
std::map<int32_t, std::string> ListingLines(const std::string& lines, bool listing_reply) {
  std::map<int32_t, std::string> out;
  std::vector<std::string> entries;
  // With listing_reply the text still begins with the status line, which is cut off at the first
  // line feed; a reply without one gives no entries. Otherwise every line is an entry, and a
  // trailing carriage return is removed.
  if (listing_reply) {
    const size_t first = lines.find('\n');
    entries = SplitListing(first == std::string::npos ? std::string_view()
                                                      : std::string_view(lines).substr(first + 1));
  } else {
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      entries.push_back(line);
    }
  }
  for (const std::string& entry : entries) {
    int32_t number = 0;
    std::string rest;
    if (ParseUidlEntry(entry, &number, &rest)) out[number] = rest;
  }
  return out;
}

}  // namespace

int RunPopFetch(const Invocation& parsed) {
  const std::string& program = parsed.program;
  std::string error;
  if (!parsed.positional.empty()) return UsageError(program, "unexpected " + parsed.positional[0]);
  const std::string maildir = parsed.Value("--maildir"), mbox = parsed.Value("--mbox");
  // Equal means that both destinations were given or neither was; exactly one is allowed.
  if (maildir.empty() == mbox.empty()) {
    return UsageError(program, "name one destination: --maildir DIR or --mbox FILE");
  }
  ServerOptions server;
  if (!TakeServerOptions(parsed, 110, 995, &server, &error)) return UsageError(program, error);
  const std::string& host = server.host;
  const int port = server.port;
  const std::string user = parsed.Value("--user");
  if (user.empty()) return UsageError(program, "--user USER is required");
  // -1 stands for no limit. A limit of 0 is valid: nothing is retrieved, but the login, the
  // listing and the deletion of messages stored before still take place.
  int32_t limit = -1;
  if (parsed.Has("--limit") && (!ParseInt32(parsed.Value("--limit"), &limit) || limit < 0)) {
    return UsageError(program, "--limit takes a number of messages (0 or more)");
  }
  const bool only_new = parsed.Has("--new");
  const bool remove = parsed.Has("--delete");

  std::string password;
  // The password and the store come before any network traffic, so an unusable local file ends the
  // run without contacting the server.
  if (!ObtainPassword(parsed.Value("--password-file"), user, host, &password, &error)) {
    return Fail(error, kExitUsage);
  }

  const std::string account = user + "@" + host + ":" + std::to_string(port);
  std::unique_ptr<store::MailStore> store =
      maildir.empty() ? store::MailStore::OpenMbox(mbox, account, &error)
                      : store::MailStore::OpenMaildir(maildir, account, &error);
  if (!store) return Fail(error, kExitUsage);
  const std::string destination = maildir.empty() ? mbox : maildir;

  // The layers are stacked: the control talks to the tracing layer, that to the deadline layer,
  // and that to the platform. Each is declared before its user and so outlives it. The time limit
  // starts here, after the password has been obtained, and includes connecting.
  DeadlineSocketLayer deadline(PlatformSocketLayer());
  if (server.max_time_ms != 0) deadline.SetTimeLimit(server.max_time_ms);
  TracingSocketLayer sockets(deadline, server.verbose ? stderr : nullptr);
  SilentSoundPlayer silent;
  CQVPOPCtrl pop(sockets, &silent);
  pop.SetHostName(host);
  pop.SetMailPort(static_cast<int16_t>(port));
  pop.SetUserName(user);
  pop.SetPassword(password);
  if (server.insecure && server.security != 0) {
    std::fprintf(stderr,
                 "%s: warning: --insecure: the server's certificate is not checked, so anyone on "
                 "the way can read and change this session\n",
                 program.c_str());
  }
  pop.SetSecurity(server.security);
  pop.SetVerifyCertificate(!server.insecure);
  if (!server.ca_file.empty()) pop.SetTrustedCertificates(server.ca_file);
  const std::string mechanism = parsed.Value("--auth");
  if (!mechanism.empty() && Failed(pop.SetAuthMechanism(mechanism))) {
    return UsageError(program, "--auth takes PLAIN, LOGIN or XOAUTH2");
  }
  pop.SetFastReply(!server.quiet_rule);
  pop.SetMessageSizeLimit(kFetchReplyCap);
  if (server.timeout_ms > 0) pop.SetRecvTimeout(server.timeout_ms);

  const auto started = Clock::now();
  if (pop.ConnectToPOPServer() == 0 || pop.GetLastReply().empty()) {
    return Fail("cannot connect to " + host + " port " + std::to_string(port), kExitTempFail);
  }
  // A refused step: the server's words, and the status a queue can act on.
  auto refused = [&](const char* step, int otherwise) {
    std::string reply = pop.GetLastReply();
    reply = reply.substr(0, reply.find_first_of("\r\n"));
    pop.CleanupConnection();  // without QUIT: nothing is deleted
    if (deadline.expired()) return Fail("gave up after --max-time: nothing deleted", kExitTempFail);
    if (reply.empty()) {
      return Fail(std::string(step) + " failed: no reply from the server", kExitTempFail);
    }
    return Fail(std::string(step) + " failed: the server replied: " + reply,
                PopRefusalStatus(reply, otherwise));
  };
  if (pop.greeting_status() != 0) return refused("the greeting", kExitUnavailable);
  if (!mechanism.empty()) {
    if (pop.AUTH() != 0) return refused("AUTH", kExitAuthRefused);
  } else {
    if (pop.USER() != 0) return refused("USER", kExitAuthRefused);
    if (pop.PASS() != 0) return refused("PASS", kExitAuthRefused);
  }

  bool pipelining = false;
  // CAPA is an optional command, so a refusal is no error: the session goes on with one command at
  // a time.
  if (!parsed.flags.count("--no-pipelining") && pop.CAPA() == 0) {
    for (const std::string& c : SplitListing(pop.GetCapabilities())) {
      pipelining = pipelining || c == "PIPELINING";
    }
  }

  // An empty number makes LIST and UIDL cover the whole mailbox instead of one message.
  pop.SetMessageNumber("");
  if (pop.LIST() != 0) return refused("LIST", kExitFailed);
  const std::map<int32_t, std::string> sizes = ListingLines(pop.GetLastReply(), true);
  std::map<int32_t, std::string> uids;
  // UIDL is optional in POP3 too. Without it no message can be recognised as stored, so only
  // --new, which depends on that, has to give up; otherwise everything is fetched.
  if (pop.UIDL() == 0) {
    uids = ListingLines(pop.GetUniqueID(), false);
  } else if (only_new) {
    return refused("UIDL (needed by --new)", kExitUnavailable);
  }

  // What to fetch, and which stored ones are still on the server (an interrupted --delete).
  std::vector<int32_t> wanted, stored_before;
  uint64_t total_bytes = 0;
  // Sorts the listing in two. With --new --limit 2, messages 1 to 5 and number 2 already stored,
  // stored_before gets 2 and wanted gets 1 and 3. A known message is fetched again when neither
  // --new nor --delete is given.
  for (const auto& entry : sizes) {
    auto uid = uids.find(entry.first);
    const bool known = uid != uids.end() && store->Contains(uid->second);
    if (known && (only_new || remove)) {
      stored_before.push_back(entry.first);
      continue;
    }
    // Goes on instead of leaving the loop, so that stored messages beyond the limit are still
    // found for --delete. They do not count towards the limit.
    if (limit >= 0 && wanted.size() >= static_cast<size_t>(limit)) continue;
    wanted.push_back(entry.first);
    total_bytes += std::strtoull(entry.second.c_str(), nullptr, 10);
  }

  size_t deleted = 0;
  // Messages an earlier run stored but did not get deleted are marked now. DELE only marks them,
  // and a session that ends without QUIT drops the marks.
  if (remove) {
    for (int32_t number : stored_before) {
      pop.SetMessageNumber(std::to_string(number));
      if (pop.DELE() == 0) ++deleted;
    }
  }

  Progress progress(isatty(STDERR_FILENO) != 0, wanted.size(), total_bytes);
  FetchHandler handler(*store, uids, remove, progress);
  // A window of 1 means each command waits for its reply. An empty list skips the retrieval and
  // counts as success.
  const int16_t status =
      wanted.empty() ? 0 : pop.RetrieveBatch(wanted, pipelining ? kPipelineWindow : 1, handler);
  // Forced, because the last message may have fallen within the 100 ms pause and would be missing
  // from the final line.
  progress.Update(handler.stored(), handler.bytes(), true);
  progress.Done();
  deleted += handler.deleted();

  // The state first: the server deletes only at QUIT, and only what the state records.
  if (!store->Finish(&error)) {
    pop.CleanupConnection();
    return Fail(error + "; nothing was deleted on the server", kExitFailed);
  }
  const bool quit = pop.QUIT() == 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("fetched %zu message%s (%s) into %s in %.1f s", handler.stored(),
              handler.stored() == 1 ? "" : "s", Bytes(handler.bytes()).c_str(), destination.c_str(),
              seconds);
  // Without a successful QUIT the marked deletions are not confirmed, so 0 is reported however
  // many DELE commands were accepted.
  if (remove) std::printf(", deleted %zu on the server", quit ? deleted : 0);
  if (!stored_before.empty() && only_new) std::printf(", %zu stored before", stored_before.size());
  std::printf("%s\n", pipelining ? ", pipelined" : "");
  std::fflush(stdout);
  // The summary is printed in any case; the status then follows the most telling cause. The
  // deadline goes first because it also makes the transfers fail, then the handler's message,
  // which is more specific than the bare batch status. A failed QUIT matters only with --delete.
  if (deadline.expired()) return Fail("gave up after --max-time", kExitTempFail);
  if (handler.failed()) return Fail(handler.error(), kExitTempFail);
  if (status != 0) {
    return Fail("the retrieval ended early (status " + std::to_string(status) + ")", kExitTempFail);
  }
  if (remove && !quit) {
    return Fail("QUIT failed: the server may not have deleted the messages", kExitTempFail);
  }
  return kExitOk;
}

}  // namespace host
}  // namespace qvmail
