#pragma once
// The program's one fixed look: a light theme with a dark-blue primary colour, whatever the
// desktop prefers. The palette is read directly by the custom widgets and screens; Install puts the
// same colours, the Fusion style and the DejaVu Sans family (Debian's fonts-dejavu-core, found through
// the system's font configuration) into the application. Everything here is immutable once installed
// and may be read from any thread; Install runs on the UI thread before any window exists.
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

class QApplication;

namespace tessolink::gui::theme {

// Opaque palette colours.
inline const QColor ColorPrimary{0x17, 0x33, 0x71, 255};
inline const QColor ColorBackground{0xF2, 0xF2, 0xF7, 255};
inline const QColor ColorSurface{0xFF, 0xFF, 0xFF, 255};
inline const QColor ColorSeparator{0xE6, 0xE6, 0xE6, 255};
inline const QColor ColorDisabledFill{0xE4, 0xE3, 0xE8, 255};
inline const QColor ColorForeground{0x00, 0x00, 0x00, 255};
inline const QColor ColorMuted{0x66, 0x66, 0x66, 255};
inline const QColor ColorWarning{0xFF, 0xC2, 0x00, 255};
inline const QColor ColorError{0xCD, 0x3D, 0x50, 255};
inline const QColor ColorSuccess{0x00, 0xB0, 0x31, 255};
// Translucent ones (alpha not premultiplied).
inline const QColor ColorFocusTint{0x17, 0x33, 0x71, 85};
inline const QColor ColorHoverTint{0x17, 0x33, 0x71, 20};
inline const QColor ColorPressedTint{0x17, 0x33, 0x71, 46};
inline const QColor ColorSelectionTint{0x17, 0x33, 0x71, 51};
inline const QColor ColorShadow{0x00, 0x00, 0x00, 38};

// The font family every text is drawn in when the system has it.
inline constexpr const char* FontFamily = "DejaVu Sans";

// Sizes in device-independent units (pixels at scale 1).
inline constexpr int SizeText = 14;
inline constexpr int SizePadding = 8;
inline constexpr int SizeHelperText = 12;
inline constexpr int SizeHeadingText = 20;
inline constexpr int SizeInnerPadding = 10;

// The variant the desktop asks for; the theme answers the light look for both.
enum class Variant { Light, Dark };

// The colour for a theme colour name ("primary", "background", "foregroundOnWarning", ... 26 names,
// compared exactly, case included). Any other name is answered by the base theme, Qt's Fusion style
// in its light variant: a QPalette role name ("Window", "Base", "Highlight", ...) gives that role's
// colour of Fusion's standard palette, any other name its window text colour. The base answers
// need a QApplication; after Install any thread may ask.
QColor Colour(std::string_view name, Variant variant = Variant::Light);

// The base theme's answer for a name (what Colour falls back to).
QColor BaseColour(std::string_view name);

// The size for a size name: "text" 14, "padding" 8, "helperText" 12, "headingText" 20,
// "innerPadding" 10. Any other name is answered by the base theme: a QStyle::PixelMetric name
// ("PM_ButtonMargin", ...) gives the Fusion style's value, anything else 0. Other names need a
// QApplication (the Fusion style is asked).
int Size(std::string_view name);

// The family in use at a pixel size (pixel sizes keep text the same size on every screen setting).
QFont Font(int pixelSize, bool bold = false);

// The family every Font is drawn in: FontFamily, or the default sans font when Install found the
// system without it.
QString FontFamilyInUse();

// The application palette built from the colours above (light, also in the disabled group).
QPalette Palette();

// Whether the system's font configuration offers a family (by default the font database's answer).
using FontLookup = std::function<bool(const QString& family)>;

struct InstallOptions {
  FontLookup hasFamily;
  base::LogFunc log;
};
using InstallOption = std::function<void(InstallOptions&)>;
// Replaces the font database's answer (an empty function keeps it).
InstallOption WithFontLookup(FontLookup fn);
// Replaces the program log for the line about a missing family (an empty function keeps it).
InstallOption WithLog(base::LogFunc fn);

// Installs the look in the application: the Fusion style, the palette and FontFamily at SizeText
// pixels as the default font. When the system has no FontFamily, the default sans font takes its
// place and one line says so in the log; the style, palette and sizes are installed all the same.
// Fails only when the Fusion style is missing.
base::Error Install(QApplication& app, std::vector<InstallOption> opts = {});

}  // namespace tessolink::gui::theme
