#include "host/tracing_socket.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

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

bool TracingSocketLayer::Connect(SocketHandle socket, const std::string& address,
                                 uint16_t port) {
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
  if (sent > 0) {
    const size_t count = static_cast<size_t>(sent);
    if (out_) {
      std::string shown = Mask(std::string(data, count));
      if (!shown.empty()) TraceLines(out_, "C: ", shown);
    }
    KeepLastLine(data, count);
  }
  return sent;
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
  AppendLimited(&current_line_, last_lf + 1, static_cast<size_t>(end - last_lf - 1));
}

void TracingSocketLayer::AppendLimited(std::string* line, const char* data, size_t size) {
  if (line->size() < kLineLimit) line->append(data, std::min(size, kLineLimit - line->size()));
}

std::string TracingSocketLayer::Mask(const std::string& text) {
  static const char kPass[] = "PASS ";
  constexpr size_t kPassLen = sizeof kPass - 1;
  std::string in = pending_ + text;
  pending_.clear();
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (masking_) {
      if (in[i] == '\n') {
        masking_ = false;
        at_line_start_ = true;
        out += "\r\n";
      }
      ++i;
      continue;
    }
    if (at_line_start_) {
      size_t rest = in.size() - i;
      if (rest < kPassLen && strncasecmp(in.c_str() + i, kPass, rest) == 0) {
        pending_ = in.substr(i);  // decided by the next block
        break;
      }
      if (strncasecmp(in.c_str() + i, kPass, kPassLen) == 0) {
        out.append(in, i, kPassLen);
        out += "****";
        i += kPassLen;
        masking_ = true;
        at_line_start_ = false;
        continue;
      }
    }
    at_line_start_ = in[i] == '\n';
    out.push_back(in[i]);
    ++i;
  }
  return out;
}

}  // namespace host
}  // namespace qvmail
