/*
 * Turns fixed pixel sizes into HIMETRIC at the screen's resolution, and stretches a module bitmap
 * onto a caller's device context; both functions make and free their own GDI objects, so no state
 * is kept between calls.
 */
#include "shell/win/draw.h"

#include "shell/pictures.h"
#include "shell/win/module.h"

namespace qvmail {
namespace win {

SIZEL ControlExtent() {
  int dpi_x = 96;
  int dpi_y = 96;
  if (HDC dc = CreateCompatibleDC(nullptr)) {
    dpi_x = GetDeviceCaps(dc, LOGPIXELSX);
    dpi_y = GetDeviceCaps(dc, LOGPIXELSY);
    DeleteDC(dc);
  }
  if (dpi_x <= 0) dpi_x = 96;
  if (dpi_y <= 0) dpi_y = 96;
  return SIZEL{ui::PixelsToHimetric(ui::kControlWidthPixels, dpi_x),
               ui::PixelsToHimetric(ui::kControlHeightPixels, dpi_y)};
}

void DrawControlPicture(HDC dc, const RECTL& bounds, int bitmap_id) {
  HBITMAP bitmap = LoadBitmapW(ModuleInstance(), MAKEINTRESOURCEW(bitmap_id));
  if (bitmap == nullptr) return;
  if (HDC memory = CreateCompatibleDC(dc)) {
    HGDIOBJ old_bitmap = SelectObject(memory, bitmap);
    BITMAP info = {};
    GetObjectW(bitmap, sizeof(info), &info);
    const int old_mode = SetStretchBltMode(dc, COLORONCOLOR);
    StretchBlt(dc, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
               memory, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    if (old_mode != 0) SetStretchBltMode(dc, old_mode);
    // The bitmap must leave the memory context before the deletes below, because GDI does not
    // delete a bitmap that is still selected into one.
    SelectObject(memory, old_bitmap);
    DeleteDC(memory);
  }
  DeleteObject(bitmap);
}

}  // namespace win
}  // namespace qvmail
