// docs/reference.md is the text the tables give now, and that text lists every member and
// event of both controls with its DISPID and help string, and every POP3 failure status.
#include "shell/reference.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pop/pop_ctrl.h"
#include "pop/pop_text.h"
#include "shell/dispatch.h"
#include "smtp/smtp_ctrl.h"

namespace qvmail {
namespace {

// Checks the reference page generated from the control tables in two ways: the committed file must
// match ReferenceMarkdown() byte for byte, and the generated text must hold a row for each
// dispatch and event entry. ExpectControl cuts out one control's section and passes it with each
// table entry to ExpectRow. The last test pins the escaping of MarkdownCell, which ExpectRow also
// uses to build the help text it expects.
TEST(Reference, CommittedPageIsTheOneTheTablesGive) {
  std::ifstream in(QVMAIL_REFERENCE_FILE, std::ios::binary);
  ASSERT_TRUE(in) << QVMAIL_REFERENCE_FILE;
  std::ostringstream committed;
  committed << in.rdbuf();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole pages; the message
  // gives the command that regenerates the file.
  EXPECT_TRUE(committed.str() == ReferenceMarkdown())
      << "docs/reference.md is stale: cmake --build BUILD --target qvmail_reference_update";
}

// The row of a member or event starts with its DISPID and name and ends with its help string.
template <class Entry>
void ExpectRow(const std::string& page, const Entry& e, const std::string& name) {
  const std::string start = "| " + std::to_string(e.dispid) + " | `" + name + "` |";
  const size_t at = page.find(start);
  ASSERT_NE(at, std::string::npos) << start;
  const std::string row = page.substr(at, page.find('\n', at) - at);
  const std::string help = e.help_string != nullptr ? MarkdownCell(e.help_string) : "—";
  // The extra 2 covers the closing " |", so the help string must be the end of the row and not
  // merely occur in it.
  EXPECT_EQ(row.substr(row.size() - help.size() - 2), help + " |") << row;
}

template <class C>
void ExpectControl(const std::string& page, const ControlTables<C>& tables) {
  const std::string heading = "\n## " + std::string(tables.class_desc->name) + "\n";
  const size_t begin = page.find(heading);
  ASSERT_NE(begin, std::string::npos) << heading;
  // Searching from begin + 1 steps past this heading's own newline. In the last section find gives
  // npos and substr stops at the end of the page.
  const std::string section = page.substr(begin, page.find("\n## ", begin + 1) - begin);
  for (size_t i = 0; i < tables.dispatch_count; ++i) {
    const DispatchEntry<C>& e = tables.dispatch[i];
    // Methods are listed with "()" after the name, properties and events without.
    ExpectRow(section, e, e.kind == MemberKind::kMethod ? std::string(e.name) + "()" : e.name);
  }
  for (size_t i = 0; i < tables.event_count; ++i) {
    ExpectRow(section, tables.events[i], tables.events[i].name);
  }
}

TEST(Reference, ListsEveryMemberAndEventWithItsHelpString) {
  const std::string page = ReferenceMarkdown();
  ExpectControl(page, kQVPOPTables);
  ExpectControl(page, kQVSMTPTables);
  // Defaults as a new control has them.
  EXPECT_NE(page.find("| 6 | `MailPort` | `short` (Integer) | 110 |"), std::string::npos);
  EXPECT_NE(page.find("| 23 | `RecvTimeout` | `long` (Long) | -1 |"), std::string::npos);
  EXPECT_NE(page.find("| `STAT()` | 221 | STAT refused | 120000 |"), std::string::npos);
  EXPECT_NE(page.find("| 61 | 10061 | connection refused |"), std::string::npos);
  for (const PopCommand& command : kPopCommands) {
    EXPECT_NE(page.find("| `" + std::string(command.name) + "()` | "), std::string::npos)
        << command.name;
  }
  EXPECT_NE(page.find("is not provided"), std::string::npos);
}

TEST(MarkdownCell, EscapesMarkupAndTurnsLineEndsIntoBreaks) {
  struct Case {
    const char* text;
    const char* cell;
  } cases[] = {
      {"plain text.", "plain text."},
      {"Returns it.\r\nUnavailable at design time.", "Returns it.<br>Unavailable at design time."},
      {"a\nb\rc", "a<br>b<br>c"},
      {"x | y", "x \\| y"},
      {"<b>*bold*</b> _u_ [l] `c` \\", "\\<b\\>\\*bold\\*\\</b\\> \\_u\\_ \\[l\\] \\`c\\` \\\\"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MarkdownCell(c.text), c.cell) << c.text;
}

}  // namespace
}  // namespace qvmail
