// The reference of both controls (docs/reference.md) as Markdown, written from the dispatch,
// event and type-library tables: every member with its DISPID, type, default and help string,
// every event with its parameters, and the status codes the methods return. Whatever the tables
// gain appears in it; the tests compare the committed page with this text.
#ifndef QVMAIL_SHELL_REFERENCE_H_
#define QVMAIL_SHELL_REFERENCE_H_

#include <string>

namespace qvmail {

std::string ReferenceMarkdown();

// `text` for one cell of a Markdown table: "|" escaped, each line end (CR LF, CR or LF) as
// "<br>", and the characters that Markdown would read as markup (`*_<>[]\`) escaped.
std::string MarkdownCell(const std::string& text);

}  // namespace qvmail

#endif  // QVMAIL_SHELL_REFERENCE_H_
