// The `qvmail script` lexer and parser: any line tokenizes or is refused with a message, a
// quoted token round-trips, and whole scripts run against offline controls. Statements that
// would touch files, the clock or the speakers (save, load, sleep, sounds, a capture file)
// are left out of the run, so an input cannot reach outside the process.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/text_bag.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/offline_socket.h"
#include "host/script.h"
#include "host/script_lexer.h"

namespace {

using qvmail::host::Token;

bool Harmless(const std::vector<Token>& tokens) {
  if (tokens.empty()) return true;
  for (const char* verb : {"save", "load", "sleep", "sounds"}) {
    if (tokens[0].text == verb) return false;
  }
  for (const Token& token : tokens) {
    if (strcasecmp(token.text.c_str(), "LocalFileName") == 0) return false;
  }
  return true;
}

void CheckLine(const std::string& line) {
  std::vector<Token> tokens;
  std::string error;
  if (!qvmail::host::Tokenize(line, &tokens, &error)) {
    QV_FUZZ_CHECK(!error.empty());
    return;
  }
  // Written back with every token quoted, the line gives the same tokens.
  std::string quoted;
  for (const Token& token : tokens) quoted += qvmail::QuoteString(token.text) + " ";
  std::vector<Token> again;
  QV_FUZZ_CHECK(qvmail::host::Tokenize(quoted, &again, &error));
  QV_FUZZ_CHECK(again.size() == tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    QV_FUZZ_CHECK(again[i].text == tokens[i].text && again[i].quoted);
    int32_t number = 0;
    bool out_of_range = false;
    if (qvmail::host::ParseInt32(tokens[i].text, &number, &out_of_range)) {
      QV_FUZZ_CHECK(!out_of_range && std::to_string(number).size() <= tokens[i].text.size());
    }
    qvmail::host::IsIdentifier(tokens[i].text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string script = "sounds print\n";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    CheckLine(line);
    std::vector<Token> tokens;
    std::string error;
    if (!qvmail::host::Tokenize(line, &tokens, &error) || Harmless(tokens)) {
      script += line + "\n";
    }
  }

  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::FILE* in = fmemopen(script.data(), script.size(), "r");
  if (in == nullptr) return 0;
  {
    qvmail::host::ScriptHost host(sink, sink, qvmail::fuzz::OfflineSocketLayer());
    const int status = host.Run(in, "fuzz", true);
    QV_FUZZ_CHECK(status == qvmail::host::kScriptOk || status == qvmail::host::kScriptRefused ||
                  status == qvmail::host::kScriptBadLine);
  }
  std::fclose(in);
  return 0;
}
