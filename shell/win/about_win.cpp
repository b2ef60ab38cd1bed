// The About box of the Windows module: the control's dialog template from the module's
// resources, run modally. Linked into the module ahead of the shell library, so it takes the
// place of the console About box there.
#include <windows.h>

#include "shell/about.h"
#include "shell/win/module.h"

namespace qvmail {
namespace {

INT_PTR CALLBACK AboutProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

void ShowAboutBox(const AboutInfo& info) {
  // Owned by the active window of the calling thread, if it has one; the result is not used.
  DialogBoxParamW(win::ModuleInstance(), MAKEINTRESOURCEW(info.dialog_template), GetActiveWindow(),
                  &AboutProc, 0);
}

}  // namespace qvmail
