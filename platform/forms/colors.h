// Colours as the programs write them: 0x00BBGGRR, plus the system colours (0x800000nn, nn the
// platform's colour index).  The system colours come from one fixed Windows 9x scheme
// ("Windows Standard"), never from the desktop, so that every drawing is the same everywhere.
#pragma once
#include <cstdint>

#include "platform/forms/types.h"

namespace platform::forms {

inline constexpr TColor clBlack = 0x000000, clMaroon = 0x000080, clGreen = 0x008000,
                        clOlive = 0x008080, clNavy = 0x800000, clPurple = 0x800080,
                        clTeal = 0x808000, clGray = 0x808080, clSilver = 0xC0C0C0,
                        clRed = 0x0000FF, clLime = 0x00FF00, clYellow = 0x00FFFF,
                        clBlue = 0xFF0000, clFuchsia = 0xFF00FF, clAqua = 0xFFFF00,
                        clWhite = 0xFFFFFF, clNone = 0x1FFFFFFF, clDefault = 0x20000000;

inline constexpr TColor kSystemColorFlag = 0x80000000;
inline constexpr TColor clScrollBar = 0x80000000, clBackground = 0x80000001,
                        clActiveCaption = 0x80000002, clInactiveCaption = 0x80000003,
                        clMenu = 0x80000004, clWindow = 0x80000005, clWindowFrame = 0x80000006,
                        clMenuText = 0x80000007, clWindowText = 0x80000008,
                        clCaptionText = 0x80000009, clActiveBorder = 0x8000000A,
                        clInactiveBorder = 0x8000000B, clAppWorkSpace = 0x8000000C,
                        clHighlight = 0x8000000D, clHighlightText = 0x8000000E,
                        clBtnFace = 0x8000000F, clBtnShadow = 0x80000010,
                        clGrayText = 0x80000011, clBtnText = 0x80000012,
                        clInactiveCaptionText = 0x80000013, clBtnHighlight = 0x80000014,
                        cl3DDkShadow = 0x80000015, cl3DLight = 0x80000016,
                        clInfoText = 0x80000017, clInfoBk = 0x80000018;

// The real 0x00BBGGRR value of a colour: system colours resolved through the fixed scheme;
// plain colours keep their low 24 bits.  An unknown system index gives black.
TColor ColorToRGB(TColor color);

inline uint8_t GetRValue(TColor c) { return c & 0xFF; }
inline uint8_t GetGValue(TColor c) { return (c >> 8) & 0xFF; }
inline uint8_t GetBValue(TColor c) { return (c >> 16) & 0xFF; }
inline TColor RGB(uint8_t r, uint8_t g, uint8_t b) { return r | (g << 8) | (b << 16); }

// Pixel values of TBitmap: 0xFFRRGGBB (the toolkit's 32-bit layout), to and from colours.
inline uint32_t ColorToPixel(TColor c) {
  TColor v = ColorToRGB(c);
  return 0xFF000000u | (GetRValue(v) << 16) | (GetGValue(v) << 8) | GetBValue(v);
}
inline TColor PixelToColor(uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }

}  // namespace platform::forms
