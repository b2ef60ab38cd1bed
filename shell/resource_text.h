// The resource script of the module's user interface, generated from the layout and picture
// tables at build time: bitmaps 1 and 2, icon group 1, the string table and the six dialog
// templates.
#ifndef QVMAIL_SHELL_RESOURCE_TEXT_H_
#define QVMAIL_SHELL_RESOURCE_TEXT_H_

#include <string>

#include "shell/layouts.h"

namespace qvmail {
namespace ui {

// `text` as a quoted resource-script string: quotes doubled, backslashes escaped.
std::string RcQuote(const std::string& text);

// One DIALOG statement with its items in tab order, each item a CONTROL line with its
// complete style in hexadecimal.
std::string DialogScript(const DialogLayout& dialog);

// The whole script. The bitmap and icon statements name the given files as they are (absolute
// paths keep the script independent of the resource compiler's working directory).
std::string ResourceScript(const std::string& smtp_bitmap_file, const std::string& pop_bitmap_file,
                           const std::string& icon_file);

}  // namespace ui
}  // namespace qvmail

#endif  // QVMAIL_SHELL_RESOURCE_TEXT_H_
