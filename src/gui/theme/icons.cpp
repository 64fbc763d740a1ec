/*
 * Loads the program's SVG icons into one shared table and draws them as pixmaps. A load builds a
 * complete new table first and replaces the shared one under a mutex only when no file was missing
 * or empty. The accessors return references into that table, so loading has to be finished before
 * other code starts reading.
 */
#include "gui/theme/icons.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <array>
#include <mutex>

// The resources are compiled into this static library: nothing references their initializer, so the
// linker would drop it unless it is called by name (and only from the global namespace).
static void initThemeIconResources() { Q_INIT_RESOURCE(theme_icons); }

namespace tessolink::gui::theme {
namespace {

// Indexed by Icon, so the order must follow the enum: IconBell is 5 and finds "bell.svg".
constexpr std::array<const char*, IconCount> kFiles = {
    "logo.svg", "tab_vpn.svg", "tab_profile.svg", "tab_settings.svg", "tab_content.svg", "bell.svg",
    "chevron_right.svg", "exit.svg", "key.svg", "lock.svg", "doc.svg", "check.svg",
};

std::mutex loadMu;
std::array<Resource, IconCount> icons;
bool loaded = false;
const Resource kEmpty;

}  // namespace

QString IconFileName(Icon icon) {
  if (icon < 0 || icon >= IconCount) return {};
  return QString::fromLatin1(kFiles[icon]);
}

base::Error LoadIcons() {
  initThemeIconResources();
  return LoadIconsFrom(QStringLiteral(":/tessolink/icons"));
}

base::Error LoadIconsFrom(const QString& dir) {
  std::array<Resource, IconCount> next;
  for (int i = 0; i < IconCount; ++i) {
    const QString name = QString::fromLatin1(kFiles[i]);
    QFile f(dir + QLatin1Char('/') + name);
    // Stays empty when the file cannot be opened, so one check covers both failures.
    QByteArray bytes;
    if (f.open(QIODevice::ReadOnly)) bytes = f.readAll();
    // An empty file is as incomplete a program as a missing one.
    if (bytes.isEmpty()) return base::New("assets: missing embedded file " + name.toStdString());
    next[i] = Resource{name, std::move(bytes)};
  }
  std::scoped_lock lock(loadMu);
  icons = std::move(next);
  loaded = true;
  return {};
}

bool IconsLoaded() {
  std::scoped_lock lock(loadMu);
  return loaded;
}

const Resource& IconResource(Icon icon) {
  if (icon < 0 || icon >= IconCount) return kEmpty;
  return icons[icon];
}

const std::array<Resource, IconCount>& IconResources() { return icons; }

QPixmap IconPixmap(Icon icon, QSize size, qreal dpr) {
  if (dpr <= 0) dpr = 1.0;
  // The pixmap is sized in device pixels while painting stays in logical units: 24 x 24 at dpr 2
  // holds 48 x 48 pixels.
  QPixmap pm(size * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QSvgRenderer renderer(IconResource(icon).content);
  if (!renderer.isValid() || size.isEmpty()) return pm;
  // A 24 x 24 drawing in a 48 x 32 area becomes 32 x 32 and starts at x = 8.
  const QSizeF fitted = QSizeF(renderer.defaultSize()).scaled(QSizeF(size), Qt::KeepAspectRatio);
  const QRectF target((size.width() - fitted.width()) / 2, (size.height() - fitted.height()) / 2,
                      fitted.width(), fitted.height());
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  renderer.render(&p, target);
  return pm;
}

QIcon IconQIcon(Icon icon) {
  QIcon out;
  for (int s : {16, 24, 32, 48, 64, 128, 256}) out.addPixmap(IconPixmap(icon, QSize(s, s)));
  return out;
}

}  // namespace tessolink::gui::theme
