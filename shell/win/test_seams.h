// The test build of the module (QVMAIL.OCX built with test_seams.cpp and qvmail_test.def):
// instead of playing the Test buttons' sounds, calling the window help engine and showing the
// file-open dialog, it records every call, and answers the file-open dialog as a test says.
// A test host reads the records through these exports (GetProcAddress on the loaded module).
// The production module has none of them.
#ifndef QVMAIL_SHELL_WIN_TEST_SEAMS_H_
#define QVMAIL_SHELL_WIN_TEST_SEAMS_H_

#include <windows.h>

extern "C" {

struct QvTestSound {
  char file[MAX_PATH];
  DWORD flags;
};

struct QvTestHelp {
  wchar_t file[MAX_PATH];
  UINT command;
  DWORD data;
  BOOL has_owner;
};

struct QvTestFileDialog {
  wchar_t filter[128];  // the NUL-separated filter up to its closing double NUL, NULs as '|'
  wchar_t default_extension[16];
  wchar_t initial_file[MAX_PATH];
  DWORD flags;
  BOOL has_owner;
};

// Clears every record and makes the file-open dialog answer "cancelled" (not the system's).
typedef void (*QvTestResetFn)();
// The number of calls recorded so far; the record of call `index` (false when out of range).
typedef UINT (*QvTestCountFn)();
typedef BOOL (*QvTestSoundFn)(UINT index, QvTestSound* out);
typedef BOOL (*QvTestHelpFn)(UINT index, QvTestHelp* out);
typedef BOOL (*QvTestFileDialogFn)(UINT index, QvTestFileDialog* out);
// The path that the next file-open dialogs choose; null or "" makes them answer "cancelled".
typedef void (*QvTestChooseFileFn)(const wchar_t* path);
// True: the next file-open dialogs are the system's own (still recorded), for a test that
// drives the real dialog; false: they answer as QvTestChooseFile said.
typedef void (*QvTestUseSystemFileDialogFn)(BOOL use);

}  // extern "C"

#endif  // QVMAIL_SHELL_WIN_TEST_SEAMS_H_
