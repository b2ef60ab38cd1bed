// The controls' design-time appearance on Windows: their fixed extent and their picture.
#ifndef QVMAIL_SHELL_WIN_DRAW_H_
#define QVMAIL_SHELL_WIN_DRAW_H_

#include <windows.h>

namespace qvmail {
namespace win {

// 32 x 30 pixels of a display-compatible memory device context in its default mapping, in
// HIMETRIC units (847 x 794 at 96 pixels per inch). 96 pixels per inch is assumed when the
// device context cannot be made.
SIZEL ControlExtent();

// Draws bitmap resource `bitmap` of the module scaled to fill `bounds` of `dc`, each source
// pixel copied whole (no blending), so that an integer scale gives exact blocks of the
// picture's colours. Draws nothing when the bitmap cannot be loaded.
void DrawControlPicture(HDC dc, const RECTL& bounds, int bitmap);

}  // namespace win
}  // namespace qvmail

#endif  // QVMAIL_SHELL_WIN_DRAW_H_
