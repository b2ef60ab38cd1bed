#include "host/tracing_socket.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

namespace qvmail {
namespace host {

void TraceLines(std::FILE* out, const char* prefix, const std::string& text) {
  std::string line;
  auto flush_line = [&] {
    std::fprintf(out, "%s%s\n", prefix, line.c_str());
    line.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      flush_line();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;  // the LF ends the line
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      line += hex;
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (!line.empty()) flush_line();
  std::fflush(out);
}

bool TracingSocketLayer::Connect(SocketHandle socket, const std::string& address, uint16_t port) {
  if (out_) std::fprintf(out_, "* connecting to %s port %u\n", address.c_str(), port);
  bool ok = inner_.Connect(socket, address, port);
  if (out_ && !ok) {
    std::fprintf(out_, "* connection failed (socket error %d)\n", inner_.LastError());
  }
  if (out_) std::fflush(out_);
  return ok;
}

int64_t TracingSocketLayer::Send(SocketHandle socket, const char* data, size_t size) {
  int64_t sent = inner_.Send(socket, data, size);
  if (sent > 0 && tls_sockets_.count(socket) == 0) Sent(data, static_cast<size_t>(sent));
  return sent;
}

int64_t TracingSocketLayer::Recv(SocketHandle socket, char* buffer, size_t size) {
  const int64_t n = inner_.Recv(socket, buffer, size);
  if (n > 0 && tls_sockets_.count(socket) == 0) Received(buffer, static_cast<size_t>(n));
  return n;
}

int64_t TracingSocketLayer::RecvReady(SocketHandle socket, char* buffer, size_t size) {
  const int64_t n = inner_.RecvReady(socket, buffer, size);
  if (n > 0 && tls_sockets_.count(socket) == 0) Received(buffer, static_cast<size_t>(n));
  return n;
}

void TracingSocketLayer::OnTlsBegin(SocketHandle socket) {
  inner_.OnTlsBegin(socket);
  tls_sockets_.insert(socket);  // the handshake's records are no protocol text
  // What was learnt of the plaintext lines does not carry over.
  at_line_start_ = true;
  masking_ = auth_line_ = sasl_ = false;
  pending_.clear();
}

void TracingSocketLayer::OnTlsHandshake(SocketHandle socket, bool ok, const std::string& status) {
  inner_.OnTlsHandshake(socket, ok, status);
  if (!ok) tls_sockets_.erase(socket);
  if (out_) {
    std::fprintf(out_, ok ? "* TLS: %s\n" : "* TLS failed: %s\n", status.c_str());
    std::fflush(out_);
  }
}

void TracingSocketLayer::OnTlsText(SocketHandle socket, bool sent, const char* data, size_t size) {
  inner_.OnTlsText(socket, sent, data, size);
  if (sent) {
    Sent(data, size);
  } else {
    Received(data, size);
  }
}

// Lines are traced and kept only as masked: the last line names a refused command without its
// secret. Untraced, only the last lines of a block are kept, so the masking follows the lines
// before them without writing them out (a message goes by blocks of 64 KB).
void TracingSocketLayer::Sent(const char* data, size_t size) {
  std::string_view text(data, size);
  if (out_ == nullptr) {
    const size_t last_lf = text.rfind('\n');
    const size_t prev_lf = last_lf == std::string_view::npos || last_lf == 0
                               ? std::string_view::npos
                               : text.rfind('\n', last_lf - 1);
    if (prev_lf != std::string_view::npos) {
      MaskInto(text.substr(0, prev_lf + 1), nullptr);
      current_line_.clear();  // the last complete line starts after prev_lf
      text.remove_prefix(prev_lf + 1);
    }
  }
  std::string shown;
  MaskInto(text, &shown);
  if (out_ && !shown.empty()) TraceLines(out_, "C: ", shown);
  KeepLastLine(shown.data(), shown.size());
}

// A SASL exchange goes on while the server answers with challenges ("+ ..." in POP3, 334 in
// SMTP); any other answer ends it.
void TracingSocketLayer::Received(const char* data, size_t size) {
  if (!sasl_ || size == 0) return;
  const bool challenge =
      (data[0] == '+' && (size == 1 || data[1] == ' ' || data[1] == '\r' || data[1] == '\n')) ||
      (size >= 3 && std::strncmp(data, "334", 3) == 0);
  if (!challenge) sasl_ = false;
}

void TracingSocketLayer::KeepLastLine(const char* data, size_t size) {
  const char* end = data + size;
  const char* last_lf = static_cast<const char*>(memrchr(data, '\n', size));
  if (last_lf == nullptr) {
    AppendLimited(&current_line_, data, size);
    return;
  }
  // The last complete line: what came before its start in this block, or the line kept so far.
  const char* prev_lf =
      last_lf == data ? nullptr : static_cast<const char*>(memrchr(data, '\n', last_lf - data));
  if (prev_lf != nullptr) current_line_.clear();
  const char* begin = prev_lf == nullptr ? data : prev_lf + 1;
  AppendLimited(&current_line_, begin, static_cast<size_t>(last_lf - begin));
  if (!current_line_.empty() && current_line_.back() == '\r') current_line_.pop_back();
  if (strncasecmp(current_line_.c_str(), "PASS ", 5) == 0)
    current_line_.replace(5, std::string::npos, "****");
  last_line_.swap(current_line_);
  current_line_.clear();
  if (strncasecmp(last_line_.c_str(), "AUTH ", 5) == 0) auth_command_ = last_line_;
  if (last_line_ == "****") last_line_ = auth_command_;
  AppendLimited(&current_line_, last_lf + 1, static_cast<size_t>(end - last_lf - 1));
}

void TracingSocketLayer::AppendLimited(std::string* line, const char* data, size_t size) {
  if (line->size() < kLineLimit) line->append(data, std::min(size, kLineLimit - line->size()));
}

std::string TracingSocketLayer::Mask(std::string_view text) {
  std::string out;
  MaskInto(text, &out);
  return out;
}

void TracingSocketLayer::MaskInto(std::string_view text, std::string* out) {
  struct Prefix {
    const char* text;
    bool masks_rest;
  };
  // Longest first: "AUTH PLAIN x" is decided before "AUTH ". Each starts with A or P.
  static const Prefix kPrefixes[] = {
      {"AUTH XOAUTH2 ", true}, {"AUTH PLAIN ", true}, {"PASS ", true}, {"AUTH ", false}};
  std::string joined;
  std::string_view in = text;
  if (!pending_.empty()) {
    joined = pending_;
    joined.append(text.data(), text.size());
    in = joined;
    pending_.clear();
  }
  const auto put = [out](std::string_view part) {
    if (out != nullptr) out->append(part.data(), part.size());
  };
  size_t i = 0;
  while (i < in.size()) {
    if (masking_) {
      if (in[i] == '\n') {
        masking_ = false;
        at_line_start_ = true;
        if (auth_line_) sasl_ = true;
        auth_line_ = false;
        put("\r\n");
      }
      ++i;
      continue;
    }
    if (at_line_start_) {
      if (sasl_) {  // a response of the exchange: all of it is secret
        put("****");
        masking_ = true;
        at_line_start_ = false;
        continue;
      }
      const char first = in[i];
      const Prefix* matched = nullptr;
      bool undecided = false;
      if (first == 'A' || first == 'a' || first == 'P' || first == 'p') {
        const size_t rest = in.size() - i;
        for (const Prefix& p : kPrefixes) {
          const size_t n = std::strlen(p.text);
          if (strncasecmp(in.data() + i, p.text, std::min(rest, n)) != 0) continue;
          if (rest < n) {
            undecided = true;  // the next block decides
            break;
          }
          matched = &p;
          break;
        }
      }
      if (undecided) {
        pending_.assign(in.data() + i, in.size() - i);
        break;
      }
      if (matched != nullptr) {
        const size_t n = std::strlen(matched->text);
        put(in.substr(i, n));
        i += n;
        auth_line_ = strncasecmp(matched->text, "AUTH ", 5) == 0;
        at_line_start_ = false;
        if (matched->masks_rest) {
          put("****");
          masking_ = true;
        }
        continue;
      }
    }
    // The rest of the line as it stands, through its line feed (a message's text goes by
    // whole lines, not byte by byte).
    const size_t lf = in.find('\n', i);
    const size_t stop = lf == std::string_view::npos ? in.size() : lf + 1;
    put(in.substr(i, stop - i));
    i = stop;
    at_line_start_ = lf != std::string_view::npos;
    if (at_line_start_) {
      if (auth_line_) sasl_ = true;
      auth_line_ = false;
    }
  }
}

}  // namespace host
}  // namespace qvmail
