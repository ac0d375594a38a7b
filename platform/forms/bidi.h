// Right-to-left presentation: the platform's window-style and menu-type bits that the form
// layer honours, so that code written against them (the translator's mirroring) reads as it
// does on the platform.
//
//   TWinControl::ExStyle      WS_EX_RIGHT        text right-aligned
//                             WS_EX_RTLREADING   read right to left (the toolkit widget is
//                                                laid out right to left)
//                             WS_EX_LEFTSCROLLBAR  the vertical scroll bar on the left
//   TWinControl::WindowStyle  BS_LEFTTEXT        check box or radio button: the box on the
//                                                right of its text
//                             BS_RIGHT           check box or radio button: text right-aligned
//                             ES_RIGHT           edit: text right-aligned
//   TMenuItem::TypeFlags      MFT_RIGHTORDER     on the first item of a main menu: the items
//                                                run from right to left
//                             MFT_RIGHTJUSTIFY   ... and stand at the right end of the bar
#pragma once

namespace platform::forms {

inline constexpr unsigned WS_EX_RIGHT = 0x1000, WS_EX_RTLREADING = 0x2000,
                          WS_EX_LEFTSCROLLBAR = 0x4000;
inline constexpr unsigned BS_LEFTTEXT = 0x20, BS_RIGHT = 0x200, ES_RIGHT = 0x2;
inline constexpr unsigned MFT_RIGHTORDER = 0x2000, MFT_RIGHTJUSTIFY = 0x4000;

}  // namespace platform::forms
