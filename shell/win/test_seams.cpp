// The test build's replacements of the UI services (see test_seams.h): installed when the
// module is loaded, before any page exists.
#include "shell/win/test_seams.h"

#include <commdlg.h>

#include <mutex>
#include <string>
#include <vector>

#include "shell/win/ui_services.h"

namespace qvmail {
namespace win {
namespace {

// The mutex guards all the other fields. Sound calls are kept apart, in Player(). An empty
// `chosen` means the dialog answers as cancelled.
struct Records {
  std::mutex mutex;
  std::vector<QvTestHelp> help;
  std::vector<QvTestFileDialog> dialogs;
  std::wstring chosen;
  bool system_dialog = false;
};

Records& State() {
  static Records* records = new Records();  // lives for the process, like the module's users
  return *records;
}

// Created on first use, so it is ready when the initialiser of kInstalled asks for it during load.
RecordingSoundPlayer& Player() {
  static RecordingSoundPlayer* player = new RecordingSoundPlayer();
  return *player;
}

BOOL WINAPI RecordHelp(HWND owner, LPCWSTR file, UINT command, ULONG_PTR data) {
  QvTestHelp call = {};
  lstrcpynW(call.file, file != nullptr ? file : L"", MAX_PATH);
  call.command = command;
  // The record keeps only the low 32 bits of `data` where ULONG_PTR is wider.
  call.data = static_cast<DWORD>(data);
  call.has_owner = owner != nullptr;
  std::lock_guard<std::mutex> lock(State().mutex);
  State().help.push_back(call);
  return TRUE;
}

BOOL WINAPI AnswerFileDialog(OPENFILENAMEW* ofn) {
  QvTestFileDialog call = {};
  if (const wchar_t* f = ofn->lpstrFilter) {
    size_t n = 0;
    // Stops at the double NUL, or after 126 characters so that the zeroed array stays terminated.
    // "A\0*.a\0\0" is recorded as "A|*.a": the NUL at index 1 becomes '|', and those at 5 and 6
    // end the loop.
    while (n + 1 < 127 && !(f[n] == L'\0' && f[n + 1] == L'\0')) {
      call.filter[n] = f[n] == L'\0' ? L'|' : f[n];
      ++n;
    }
  }
  lstrcpynW(call.default_extension, ofn->lpstrDefExt != nullptr ? ofn->lpstrDefExt : L"", 16);
  // Recorded before anything below writes to lpstrFile, which is both the input and the output
  // buffer.
  lstrcpynW(call.initial_file, ofn->lpstrFile != nullptr ? ofn->lpstrFile : L"", MAX_PATH);
  call.flags = ofn->Flags;
  call.has_owner = ofn->hwndOwner != nullptr;
  std::wstring chosen;
  bool system_dialog = false;
  {
    // The settings are copied out so that the lock is free while the system dialog is open;
    // otherwise the exports would block until it closed.
    std::lock_guard<std::mutex> lock(State().mutex);
    State().dialogs.push_back(call);
    chosen = State().chosen;
    system_dialog = State().system_dialog;
  }
  if (system_dialog) return GetOpenFileNameW(ofn);
  // nMaxFile counts the terminator: with 260, a path of 259 characters fits, while one of 260 is
  // answered as cancelled.
  if (chosen.empty() || ofn->lpstrFile == nullptr || chosen.size() >= ofn->nMaxFile) {
    if (ofn->lpstrFile != nullptr && ofn->nMaxFile > 0) ofn->lpstrFile[0] = L'\0';
    return FALSE;
  }
  lstrcpynW(ofn->lpstrFile, chosen.c_str(), static_cast<int>(ofn->nMaxFile));
  return TRUE;
}

// The value is of no interest; its initialiser runs when the module is loaded and puts the three
// replacements in place.
const bool kInstalled = [] {
  Ui() = UiServices{&Player(), &RecordHelp, &AnswerFileDialog};
  return true;
}();

}  // namespace
}  // namespace win
}  // namespace qvmail

using qvmail::win::State;

extern "C" {

void QvTestReset() {
  // The player is cleared outside the lock because State().mutex doesn't cover its calls.
  qvmail::win::Player().clear();
  std::lock_guard<std::mutex> lock(State().mutex);
  State().help.clear();
  State().dialogs.clear();
  State().chosen.clear();
  State().system_dialog = false;
}

UINT QvTestSoundCount() { return static_cast<UINT>(qvmail::win::Player().calls().size()); }

BOOL QvTestSoundCall(UINT index, QvTestSound* out) {
  // Takes one copy of the list, so the range check and both reads see the same calls.
  const auto calls = qvmail::win::Player().calls();
  if (out == nullptr || index >= calls.size()) return FALSE;
  lstrcpynA(out->file, calls[index].first.c_str(), MAX_PATH);
  out->flags = calls[index].second;
  return TRUE;
}

UINT QvTestHelpCount() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return static_cast<UINT>(State().help.size());
}

BOOL QvTestHelpCall(UINT index, QvTestHelp* out) {
  // The lock spans the check and the copy, so a reset in between can't invalidate the index. With
  // two records, 0 and 1 are valid.
  std::lock_guard<std::mutex> lock(State().mutex);
  if (out == nullptr || index >= State().help.size()) return FALSE;
  *out = State().help[index];
  return TRUE;
}

UINT QvTestFileDialogCount() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return static_cast<UINT>(State().dialogs.size());
}

BOOL QvTestFileDialogCall(UINT index, QvTestFileDialog* out) {
  std::lock_guard<std::mutex> lock(State().mutex);
  if (out == nullptr || index >= State().dialogs.size()) return FALSE;
  *out = State().dialogs[index];
  return TRUE;
}

void QvTestChooseFile(const wchar_t* path) {
  std::lock_guard<std::mutex> lock(State().mutex);
  // The path isn't used up by a dialog; it answers each one until it is replaced or reset.
  State().chosen = path != nullptr ? path : L"";
}

}  // extern "C"

extern "C" void QvTestUseSystemFileDialog(BOOL use) {
  std::lock_guard<std::mutex> lock(State().mutex);
  // `chosen` is left alone, so switching back to false brings the earlier answer back.
  State().system_dialog = use != FALSE;
}
