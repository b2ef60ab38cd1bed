// Where a server's reply ends by the protocol, found as its bytes arrive: the completion test
// behind the controls' FastReply. Each shape is one protocol rule; kQuiet has none, so that only
// a quiet period ends such a reply.
#ifndef QVMAIL_TRANSPORT_REPLY_END_H_
#define QVMAIL_TRANSPORT_REPLY_END_H_

#include <cstddef>
#include <cstdint>

namespace qvmail {

enum class ReplyShape : uint8_t {
  kQuiet,     // no protocol end: the reply is over after a quiet period
  kPopLine,   // a POP3 single-line reply: ends with its first line feed (CR LF or bare LF)
  kPopMulti,  // a POP3 reply that is multi-line when it starts with "+OK": ends with the line
              // ".", the last thing its server sends, so only the last bytes received are
              // looked at; any other reply is a single line. After a status line that ends in
              // CR LF only "\r\n.\r\n" ends it (a bare-LF "\n.\n" may be a message's own
              // text); after one that ends in a bare LF, "\n.\n" and "\n.\r\n" do too
  kSmtp,      // an SMTP reply: ends with the first line whose code is followed by a blank, or
              // is the bare code, and that line's end
};

// Fed the bytes of one reply in the order they arrive, in pieces of any size; tells when they
// complete the reply. Looks at each new byte at most once (the body of a multi-line POP3 reply
// only at the last bytes of each piece) and carries a few bytes between pieces, so the cost is
// at most linear in the reply however it is cut.
class ReplyEndScanner {
 public:
  // Starts a new reply of `shape`.
  void Reset(ReplyShape shape);
  ReplyShape shape() const { return shape_; }

  // Takes the next `size` bytes. Returns true once the reply is complete (bytes after its end
  // in the same piece are not looked at); stays true until Reset. Always false for kQuiet.
  bool Feed(const char* data, size_t size);
  bool complete() const { return complete_; }

 private:
  void FeedPopMulti(const char* data, size_t size);
  void FeedSmtp(const char* data, size_t size);

  ReplyShape shape_ = ReplyShape::kQuiet;
  bool complete_ = false;
  bool first_line_ = true;   // kPopMulti: still in the status line
  bool bare_lf_ = false;     // kPopMulti: the status line ended in a bare LF
  char last_ = '\0';         // kPopMulti: the status line's last byte so far
  char head_[4] = {};        // the first bytes of the current line (status line or SMTP line)
  uint8_t line_length_ = 0;  // bytes of the current line so far, counted up to 5
  char tail_[5] = {};        // kPopMulti: the last bytes received, oldest first
  uint8_t tail_length_ = 0;
};

}  // namespace qvmail

#endif  // QVMAIL_TRANSPORT_REPLY_END_H_
