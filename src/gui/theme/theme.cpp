#include "gui/theme/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMetaEnum>
#include <QStyle>
#include <QStyleFactory>
#include <array>
#include <mutex>
#include <string>
#include <utility>

namespace tessolink::gui::theme {
namespace {

// The family Font draws in; Install changes it once, before any window exists.
std::mutex familyMu;
QString& familyLocked() {
  static QString family = QString::fromLatin1(FontFamily);
  return family;
}

void setFamily(const QString& family) {
  std::scoped_lock l(familyMu);
  familyLocked() = family;
}

// The font configuration's own sans-serif choice, by the name it answers for the generic family.
QString defaultSans() {
  QFont probe(QStringLiteral("sans-serif"));
  probe.setStyleHint(QFont::SansSerif);
  const QString resolved = QFontInfo(probe).family();
  return resolved.isEmpty() ? probe.family() : resolved;
}

struct NamedColour {
  std::string_view name;
  const QColor* colour;
};

// Several names share a colour, so changing one constant changes all names that point to it.
const std::array<NamedColour, 26> kColours = {{
    {"primary", &ColorPrimary},
    {"hyperlink", &ColorPrimary},
    {"background", &ColorBackground},
    {"headerBackground", &ColorBackground},
    {"button", &ColorSurface},
    {"menuBackground", &ColorSurface},
    {"inputBackground", &ColorSurface},
    {"overlayBackground", &ColorSurface},
    {"foregroundOnPrimary", &ColorSurface},
    {"foregroundOnSuccess", &ColorSurface},
    {"foregroundOnError", &ColorSurface},
    {"separator", &ColorSeparator},
    {"inputBorder", &ColorSeparator},
    {"disabledButton", &ColorDisabledFill},
    {"foreground", &ColorForeground},
    {"foregroundOnWarning", &ColorForeground},
    {"disabled", &ColorMuted},
    {"placeholder", &ColorMuted},
    {"warning", &ColorWarning},
    {"error", &ColorError},
    {"success", &ColorSuccess},
    {"focus", &ColorFocusTint},
    {"hover", &ColorHoverTint},
    {"pressed", &ColorPressedTint},
    {"selection", &ColorSelectionTint},
    {"shadow", &ColorShadow},
}};

constexpr std::array<std::pair<std::string_view, int>, 5> kSizes = {{
    {"text", SizeText},
    {"padding", SizePadding},
    {"helperText", SizeHelperText},
    {"headingText", SizeHeadingText},
    {"innerPadding", SizeInnerPadding},
}};

// Fusion's own style object, asked for the base theme's answers. Created once and kept: it must not
// be destroyed after the application object is gone.
QStyle* fusion() {
  static QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
  return style;
}

// Fusion's standard palette is its light one, whatever the desktop prefers.
const QPalette& basePalette() {
  static const QPalette palette = [] {
    QStyle* s = fusion();
    return s ? s->standardPalette() : QPalette();
  }();
  return palette;
}

}  // namespace

QColor BaseColour(std::string_view name) {
  const QMetaEnum roles = QMetaEnum::fromType<QPalette::ColorRole>();
  // keyToValue needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  bool ok = false;
  const int role = roles.keyToValue(key.c_str(), &ok);
  // The range check also rejects NColorRoles, which is a key of the enum but not a usable role.
  // Names that fail here get the ordinary text colour.
  if (ok && role >= 0 && role < QPalette::NColorRoles) {
    return basePalette().color(QPalette::Active, static_cast<QPalette::ColorRole>(role));
  }
  return basePalette().color(QPalette::Active, QPalette::WindowText);
}

QColor Colour(std::string_view name, Variant /*variant*/) {
  // The comparison is case-sensitive: "button" gives ColorSurface from the table, while "Button"
  // is not in it and gets the colour Fusion has for that role. The variant has no influence on the
  // result.
  for (const auto& c : kColours) {
    if (c.name == name) return *c.colour;
  }
  return BaseColour(name);
}

int Size(std::string_view name) {
  for (const auto& [n, v] : kSizes) {
    if (n == name) return v;
  }
  const QMetaEnum metrics = QMetaEnum::fromType<QStyle::PixelMetric>();
  const std::string key(name);
  bool ok = false;
  const int metric = metrics.keyToValue(key.c_str(), &ok);
  // An unknown name gives 0, and so does a missing Fusion style. A name such as "PM_ButtonMargin"
  // gets past this line and is answered by Fusion.
  if (!ok || !fusion()) return 0;
  return fusion()->pixelMetric(static_cast<QStyle::PixelMetric>(metric));
}

QString FontFamilyInUse() {
  std::scoped_lock l(familyMu);
  return familyLocked();
}

QFont Font(int pixelSize, bool bold) {
  QFont f(FontFamilyInUse());
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  return f;
}

QPalette Palette() {
  QPalette p;
  // Sets the active, inactive and disabled groups together.
  const auto all = [&p](QPalette::ColorRole role, const QColor& c) { p.setColor(QPalette::All, role, c); };
  // Selected text keeps its colour on the light selection tint; the tint is laid over the surface
  // so that widgets which paint the highlight opaque show the same colour.
  const QColor selection = QColor::fromRgbF(
      ColorSurface.redF() + (ColorPrimary.redF() - ColorSurface.redF()) * ColorSelectionTint.alphaF(),
      ColorSurface.greenF() + (ColorPrimary.greenF() - ColorSurface.greenF()) * ColorSelectionTint.alphaF(),
      ColorSurface.blueF() + (ColorPrimary.blueF() - ColorSurface.blueF()) * ColorSelectionTint.alphaF());
  all(QPalette::Window, ColorBackground);
  all(QPalette::WindowText, ColorForeground);
  all(QPalette::Base, ColorSurface);
  all(QPalette::AlternateBase, ColorBackground);
  all(QPalette::ToolTipBase, ColorSurface);
  all(QPalette::ToolTipText, ColorForeground);
  all(QPalette::PlaceholderText, ColorMuted);
  all(QPalette::Text, ColorForeground);
  all(QPalette::Button, ColorSurface);
  all(QPalette::ButtonText, ColorForeground);
  all(QPalette::BrightText, ColorSurface);
  all(QPalette::Light, ColorSurface);
  all(QPalette::Midlight, ColorSeparator);
  all(QPalette::Mid, ColorSeparator);
  all(QPalette::Dark, ColorMuted);
  all(QPalette::Shadow, ColorShadow);
  // The tint is mixed in per channel. With a surface value of 1.0, a primary value of 0.2 and an
  // alpha of 0.25, the result is 1.0 + (0.2 - 1.0) * 0.25 = 0.8.
  all(QPalette::Highlight, selection);
  all(QPalette::HighlightedText, ColorForeground);
  all(QPalette::Link, ColorPrimary);
  all(QPalette::LinkVisited, ColorPrimary);
  // The disabled colours must come after the calls above, which write to the disabled group too
  // and would overwrite them.
  p.setColor(QPalette::Disabled, QPalette::WindowText, ColorMuted);
  p.setColor(QPalette::Disabled, QPalette::Text, ColorMuted);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, ColorMuted);
  p.setColor(QPalette::Disabled, QPalette::Button, ColorDisabledFill);
  p.setColor(QPalette::Disabled, QPalette::Base, ColorDisabledFill);
  return p;
}

InstallOption WithFontLookup(FontLookup fn) {
  return [fn = std::move(fn)](InstallOptions& o) {
    if (fn) o.hasFamily = fn;
  };
}

InstallOption WithLog(base::LogFunc fn) {
  return [fn = std::move(fn)](InstallOptions& o) {
    if (fn) o.log = fn;
  };
}

base::Error Install(QApplication& app, std::vector<InstallOption> opts) {
  InstallOptions o;
  o.hasFamily = [](const QString& family) { return QFontDatabase::hasFamily(family); };
  o.log = base::StdLog();
  for (auto& opt : opts)
    if (opt) opt(o);

  // The family comes from the system's font configuration, wherever the distribution keeps its
  // files; without it the text is still drawn, in the default sans font.
  const QString wanted = QString::fromLatin1(FontFamily);
  if (o.hasFamily(wanted)) {
    setFamily(wanted);
  } else {
    const QString fallback = defaultSans();
    setFamily(fallback);
    o.log(fmt::format("theme: font family {} not found (package fonts-dejavu-core); using {}", FontFamily,
                      fallback.toStdString()));
  }

  QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"));
  if (!style) return base::New("theme: the Fusion style is missing");
  app.setStyle(style);  // the application owns it from here
  // Build the base theme's answers now, on the UI thread, so that later readers only read.
  (void)basePalette();
  app.setPalette(Palette());
  app.setFont(Font(SizeText));
  return {};
}

}  // namespace tessolink::gui::theme
