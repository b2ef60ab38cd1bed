// The system services behind the module's user interface that a test build of the module
// replaces (shell/win/test_seams.cpp): the sound player of the Test buttons, the window help
// engine of the pages' help, and the file-open dialog of the Browse buttons.
#ifndef QVMAIL_SHELL_WIN_UI_SERVICES_H_
#define QVMAIL_SHELL_WIN_UI_SERVICES_H_

#include <windows.h>
// <commdlg.h> needs the types of <windows.h>.
#include <commdlg.h>

#include "transport/sound.h"

namespace qvmail {
namespace win {

struct UiServices {
  SoundPlayer* player;  // never null; lives for the process
  BOOL(WINAPI* win_help)(HWND, LPCWSTR, UINT, ULONG_PTR);
  BOOL(WINAPI* get_open_file_name)(OPENFILENAMEW*);
};

// The services in use: the platform's own (PlatformSoundPlayer, WinHelpW, GetOpenFileNameW)
// unless a test build replaced them when the module was loaded.
UiServices& Ui();

}  // namespace win
}  // namespace qvmail

#endif  // QVMAIL_SHELL_WIN_UI_SERVICES_H_
