// What the session targets share: the input split into the commands to run and the server's
// script, and the record of what the control announced.
#ifndef QVMAIL_FUZZ_SESSION_FUZZ_H_
#define QVMAIL_FUZZ_SESSION_FUZZ_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/control_base.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/scripted_socket.h"

namespace qvmail {
namespace fuzz {

// The input: a first line of words, the commands in order ("fast" turns FastReply on, "quiet"
// off; unknown words are skipped), then the server's script (see ScriptedSocketLayer).
struct Session {
  std::vector<std::string> words;
  std::string_view script;

  explicit Session(std::string_view input) {
    const size_t lf = input.find('\n');
    const std::string_view first = input.substr(0, lf);
    script = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    size_t start = 0;
    while (start < first.size() && words.size() < 24) {
      size_t end = first.find(' ', start);
      if (end == std::string_view::npos) end = first.size();
      if (end > start) words.emplace_back(first.substr(start, end - start));
      start = end + 1;
    }
  }
};

// Joins the text of every PacketReceived.
class Announced : public EventSink {
 public:
  explicit Announced(int32_t packet_received) : packet_received_(packet_received) {}
  void OnEvent(int32_t dispid, const std::vector<Value>& args) override {
    if (dispid == packet_received_ && args.size() == 1 && args[0].type() == VarType::kString) {
      text += args[0].string_value();
    }
  }
  std::string text;

 private:
  int32_t packet_received_;
};

// One word of the command line and what it does to the control; its status for a command.
template <class C>
struct Command {
  const char* word;
  int16_t (*run)(C&);
};

// Runs the session's words in order: "fast" and "quiet" switch FastReply, a command word runs
// its command and hands `after` the word and the status.
template <class C, size_t N, class After>
void RunWords(const Session& session, C& control, const Command<C> (&commands)[N], After after) {
  for (const std::string& word : session.words) {
    if (word == "fast" || word == "quiet") control.SetFastReply(word == "fast");
    for (const Command<C>& command : commands) {
      if (word == command.word) after(word, command.run(control));
    }
  }
}

// Whatever was announced is the server's data in order, its NUL bytes left out: nothing lost
// in the middle, nothing twice, nothing made up.
inline void CheckAnnounced(const std::string& announced, const std::string& data) {
  std::string text;
  for (char c : data) {
    if (c != '\0') text.push_back(c);
  }
  QV_FUZZ_CHECK(announced.size() <= text.size());
  QV_FUZZ_CHECK(text.compare(0, announced.size(), announced) == 0);
}

}  // namespace fuzz
}  // namespace qvmail

#endif  // QVMAIL_FUZZ_SESSION_FUZZ_H_
