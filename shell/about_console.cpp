// The About box of a console host: the box's text on standard output.
#include <cstdio>

#include "shell/about.h"

namespace qvmail {

void ShowAboutBox(const AboutInfo& info) {
  const std::string text = FormatAboutText(info);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qvmail
