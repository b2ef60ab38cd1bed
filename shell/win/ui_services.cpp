/*
 * Builds the process-wide service table on first use and shares it by reference.
 */
#include "shell/win/ui_services.h"

namespace qvmail {
namespace win {

UiServices& Ui() {
  static UiServices services = {&PlatformSoundPlayer(), &WinHelpW, &GetOpenFileNameW};
  return services;
}

}  // namespace win
}  // namespace qvmail
