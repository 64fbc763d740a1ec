#pragma once
// The twelve icons of the program, SVG files compiled into the library. LoadIcons reads them once at
// start-up, before anything else of the desktop program runs; afterwards they are immutable and
// every module may read them (the pixmap and QIcon helpers need a QGuiApplication).
#include <QByteArray>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <array>

#include "base/error.h"

namespace tessolink::gui::theme {

// In load order.
enum Icon : int {
  IconLogo = 0,      // "logo.svg", 256 x 256
  IconTabVPN,        // "tab_vpn.svg", the rest 24 x 24
  IconTabProfile,    // "tab_profile.svg"
  IconTabSettings,   // "tab_settings.svg"
  IconTabContent,    // "tab_content.svg"
  IconBell,          // "bell.svg"
  IconChevronRight,  // "chevron_right.svg"
  IconExit,          // "exit.svg"
  IconKey,           // "key.svg"
  IconLock,          // "lock.svg"
  IconDoc,           // "doc.svg"
  IconCheck,         // "check.svg"
};
inline constexpr int IconCount = 12;

// A named static resource: the file name and the file's bytes.
struct Resource {
  QString name;
  QByteArray content;
};

// The file name of an icon ("logo.svg").
QString IconFileName(Icon icon);

// Reads the twelve embedded files. A file that cannot be read gives the error
// "assets: missing embedded file <name>", which the program reports before it stops.
base::Error LoadIcons();
// The same from another resource or file directory (tests point it at an incomplete one).
// The icons stay unchanged when it fails.
base::Error LoadIconsFrom(const QString& dir);
bool IconsLoaded();

// The resource of an icon; empty name and content before LoadIcons succeeded.
const Resource& IconResource(Icon icon);
// All twelve in load order.
const std::array<Resource, IconCount>& IconResources();

// The icon drawn at a size in device-independent units (transparent outside the drawing),
// keeping its aspect ratio and centred; dpr > 1 gives a sharper pixmap of the same logical size.
QPixmap IconPixmap(Icon icon, QSize size, qreal dpr = 1.0);
// The icon as a QIcon (window and application icon, buttons).
QIcon IconQIcon(Icon icon);

}  // namespace tessolink::gui::theme
