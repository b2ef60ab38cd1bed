/*
 * Holds the fixed texts of the two About boxes and renders either one as aligned plain text, which
 * the console host's ShowAboutBox writes to standard output.
 */
#include "shell/about.h"

#include <cstring>

namespace qvmail {

const char* const kAboutLabels[4] = {"Library:", "Control:", "Description:", "Version:"};

const AboutInfo kQVPOPAbout = {2,
                               "About Vornel Tavrel",
                               "ActiveX Control Information",
                               "QVMAIL.OCX",
                               "QVPOP",
                               "Vornel POP ActiveX Control",
                               "4.1"};
const AboutInfo kQVSMTPAbout = {1,
                                "About Vornel Tavrel",
                                "ActiveX Control Information",
                                "QVMAIL.OCX",
                                "QVSMTP",
                                "Vornel SMTP Mail ActiveX Control",
                                "4.1"};

std::string FormatAboutText(const AboutInfo& info) {
  // Must keep the order of kAboutLabels, since the loop pairs label and value by index.
  const char* values[4] = {info.library, info.control, info.description, info.version};
  std::string text = std::string(info.caption) + "\n" + info.group + "\n";
  for (int i = 0; i < 4; ++i) {
    // Labels padded to the widest ("Description:") plus one blank, so the values line up.
    std::string label = kAboutLabels[i];
    // "Description:" has 12 characters, so each label becomes 13 wide and "Library:" gains five
    // blanks. A label longer than that would be cut here.
    label.resize(std::strlen("Description:") + 1, ' ');
    text += "  " + label + values[i] + "\n";
  }
  return text;
}

}  // namespace qvmail
