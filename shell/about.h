// The About box of both controls: its fixed texts, and the seam that shows it (a modal dialog
// on Windows, the text on standard output on Linux).
#ifndef QVMAIL_SHELL_ABOUT_H_
#define QVMAIL_SHELL_ABOUT_H_

#include <string>

namespace qvmail {

// The texts of one control's About box; all point to static storage.
struct AboutInfo {
  int dialog_template;      // dialog resource number: 2 for QVPOP, 1 for QVSMTP
  const char* caption;      // "About Vornel Tavrel"
  const char* group;        // "ActiveX Control Information"
  const char* library;      // "QVMAIL.OCX"
  const char* control;      // "QVPOP" / "QVSMTP"
  const char* description;  // "Vornel POP ActiveX Control" / "Vornel SMTP Mail ActiveX Control"
  const char* version;      // "4.1"
};

// The labels beside the four values, in display order: "Library:", "Control:", ...
extern const char* const kAboutLabels[4];
extern const AboutInfo kQVPOPAbout;
extern const AboutInfo kQVSMTPAbout;

// The box as plain text: caption, group title, then one indented "label value" line per field,
// each line ending in '\n'.
std::string FormatAboutText(const AboutInfo& info);

// Shows the About box and returns when it is closed; reports nothing.
void ShowAboutBox(const AboutInfo& info);

}  // namespace qvmail

#endif  // QVMAIL_SHELL_ABOUT_H_
