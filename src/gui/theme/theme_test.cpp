#include "gui/theme/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QImage>
#include <QStyle>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/theme/icons.h"

// Lets failing checks print Qt texts.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }

namespace tessolink::gui::theme {
namespace {

TEST(ThemeColour, AnswersTheTwentySixNamesInEitherVariant) {
  const struct {
    const char* name;
    QColor want;
  } cases[] = {
      {"primary", QColor(0x17, 0x33, 0x71)},      {"hyperlink", QColor(0x17, 0x33, 0x71)},
      {"background", QColor(0xF2, 0xF2, 0xF7)},   {"headerBackground", QColor(0xF2, 0xF2, 0xF7)},
      {"button", Qt::white},                      {"menuBackground", Qt::white},
      {"inputBackground", Qt::white},             {"overlayBackground", Qt::white},
      {"foregroundOnPrimary", Qt::white},         {"foregroundOnSuccess", Qt::white},
      {"foregroundOnError", Qt::white},           {"separator", QColor(0xE6, 0xE6, 0xE6)},
      {"inputBorder", QColor(0xE6, 0xE6, 0xE6)},  {"disabledButton", QColor(0xE4, 0xE3, 0xE8)},
      {"foreground", Qt::black},                  {"foregroundOnWarning", Qt::black},
      {"disabled", QColor(0x66, 0x66, 0x66)},     {"placeholder", QColor(0x66, 0x66, 0x66)},
      {"warning", QColor(0xFF, 0xC2, 0x00)},      {"error", QColor(0xCD, 0x3D, 0x50)},
      {"success", QColor(0x00, 0xB0, 0x31)},      {"focus", QColor(0x17, 0x33, 0x71, 85)},
      {"hover", QColor(0x17, 0x33, 0x71, 20)},    {"pressed", QColor(0x17, 0x33, 0x71, 46)},
      {"selection", QColor(0x17, 0x33, 0x71, 51)}, {"shadow", QColor(0, 0, 0, 38)},
  };
  for (const auto& c : cases) {
    for (Variant v : {Variant::Light, Variant::Dark}) {
      // rgba() packs alpha with the three channels, so "focus" has to match alpha 85 as well as
      // its blue. Entries written with three numbers or a Qt colour name expect alpha 255.
      EXPECT_EQ(Colour(c.name, v).rgba(), c.want.rgba()) << c.name;
    }
  }
}

TEST(ThemeColour, OtherNamesComeFromTheLightBaseTheme) {
  // Case matters: "Primary" is no palette name and gets the base theme's answer.
  EXPECT_NE(Colour("Primary").rgba(), ColorPrimary.rgba());
  EXPECT_EQ(Colour("Primary", Variant::Dark).rgba(), BaseColour("Primary").rgba());
  EXPECT_EQ(Colour("scrollBar", Variant::Dark).rgba(), BaseColour("scrollBar").rgba());

  // The base is Fusion's light palette, not the one this theme installed.
  const QPalette fusionLight = QApplication::style()->standardPalette();
  // Asked with Dark, the base must still give the light palette's colour; a variant that leaked
  // through to the base would show up here.
  EXPECT_EQ(Colour("Window", Variant::Dark).rgba(), fusionLight.color(QPalette::Active, QPalette::Window).rgba());
  EXPECT_NE(Colour("Window").rgba(), ColorBackground.rgba());
  EXPECT_EQ(Colour("Highlight").rgba(), fusionLight.color(QPalette::Active, QPalette::Highlight).rgba());
  // lightness() runs from 0 to 255, so this accepts only a window colour in the brighter half.
  EXPECT_GT(Colour("Window").lightness(), 128) << "the base must be the light variant";
}

TEST(ThemeSize, FiveOwnSizesOthersFromTheBase) {
  EXPECT_EQ(Size("text"), 14);
  EXPECT_EQ(Size("padding"), 8);
  EXPECT_EQ(Size("helperText"), 12);
  EXPECT_EQ(Size("headingText"), 20);
  EXPECT_EQ(Size("innerPadding"), 10);
  // Case counts for sizes too: "Text" is neither one of the five names nor a PM_ name, so it ends
  // at 0.
  EXPECT_EQ(Size("Text"), 0);
  EXPECT_EQ(Size("PM_ButtonMargin"), QApplication::style()->pixelMetric(QStyle::PM_ButtonMargin));
}

TEST(ThemeInstall, FusionPaletteAndDejaVuAtPixelSizes) {
  EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
  const QPalette p = QApplication::palette();
  // Asked by role alone, a palette answers for its current group, which is Active unless set
  // otherwise. The disabled group therefore has to be named, as in the last palette check.
  EXPECT_EQ(p.color(QPalette::Window), ColorBackground);
  EXPECT_EQ(p.color(QPalette::Base), ColorSurface);
  EXPECT_EQ(p.color(QPalette::WindowText), ColorForeground);
  EXPECT_EQ(p.color(QPalette::Link), ColorPrimary);
  EXPECT_EQ(p.color(QPalette::PlaceholderText), ColorMuted);
  EXPECT_EQ(p.color(QPalette::Disabled, QPalette::Text), ColorMuted);

  const QFont appFont = QApplication::font();
  // pixelSize() is -1 for a font sized in points, so this also proves that the default font was
  // set in pixels.
  EXPECT_EQ(appFont.pixelSize(), SizeText);
  // The family must be the one actually drawn, not a fallback that merely carries its name.
  EXPECT_EQ(QFontInfo(appFont).family(), "DejaVu Sans");
  EXPECT_EQ(QFontInfo(Font(20, true)).family(), "DejaVu Sans");
  EXPECT_TRUE(QFontInfo(Font(20, true)).bold());
  EXPECT_EQ(QFontInfo(Font(12)).pixelSize(), 12);
}

// Puts the application into a foreign look, so that an Install that leaves anything out shows.
class ThemeInstallWithoutFamily : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QStyleFactory::keys().contains("Windows"));
    qApp->setStyle(QStyleFactory::create("Windows"));
    qApp->setPalette(QPalette(Qt::red));
    qApp->setFont(QFont("DejaVu Serif", 30));
  }
  // The look as the test program installed it for the other tests.
  void TearDown() override {
    EXPECT_FALSE(Install(*qApp));
    EXPECT_EQ(FontFamilyInUse(), "DejaVu Sans");
  }
};

TEST_F(ThemeInstallWithoutFamily, StillSetsStylePaletteAndSizeAndLogsOneLine) {
  std::vector<QString> asked;
  std::vector<std::string> lines;
  base::Error err = Install(*qApp, {WithFontLookup([&](const QString& family) {
                                      asked.push_back(family);
                                      return false;
                                    }),
                                    WithLog([&](const std::string& line) { lines.push_back(line); })});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(asked, std::vector<QString>{"DejaVu Sans"});

  EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
  const QPalette p = QApplication::palette();
  EXPECT_EQ(p.color(QPalette::Window), ColorBackground);
  EXPECT_EQ(p.color(QPalette::Base), ColorSurface);
  EXPECT_EQ(p.color(QPalette::Button), ColorSurface);
  EXPECT_EQ(p.color(QPalette::Link), ColorPrimary);
  EXPECT_EQ(p.color(QPalette::Disabled, QPalette::Text), ColorMuted);

  // Every text is drawn in the default sans font at the theme's sizes.
  const QString fallback = FontFamilyInUse();
  EXPECT_FALSE(fallback.isEmpty());
  EXPECT_EQ(QApplication::font().family(), fallback);
  EXPECT_EQ(QApplication::font().pixelSize(), SizeText);
  EXPECT_EQ(Font(SizeHeadingText, true).family(), fallback);
  EXPECT_EQ(Font(SizeHeadingText, true).pixelSize(), SizeHeadingText);
  EXPECT_EQ(Font(SizeHeadingText, true).styleHint(), QFont::SansSerif);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "theme: font family DejaVu Sans not found (package fonts-dejavu-core); using " +
                          fallback.toStdString());
}

TEST_F(ThemeInstallWithoutFamily, AFoundFamilyIsUsedWithoutALogLine) {
  std::vector<std::string> lines;
  ASSERT_FALSE(Install(*qApp, {WithFontLookup([](const QString&) { return true; }),
                               WithLog([&](const std::string& line) { lines.push_back(line); })}));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(FontFamilyInUse(), "DejaVu Sans");
  EXPECT_EQ(QApplication::font().family(), "DejaVu Sans");
  EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), ColorBackground);
}

TEST(ThemeIcons, TwelveNamedNonEmptySvgResourcesInOrder) {
  // Fatal on failure, because the loop below indexes straight into the resource table.
  ASSERT_TRUE(IconsLoaded());
  const char* names[IconCount] = {"logo.svg", "tab_vpn.svg",  "tab_profile.svg", "tab_settings.svg",
                                  "tab_content.svg", "bell.svg", "chevron_right.svg", "exit.svg",
                                  "key.svg", "lock.svg", "doc.svg", "check.svg"};
  // One index serves both the table and the Icon enum, so reordering only one of them fails here.
  for (int i = 0; i < IconCount; ++i) {
    const Resource& r = IconResources()[i];
    EXPECT_EQ(r.name, names[i]);
    EXPECT_EQ(IconFileName(static_cast<Icon>(i)), names[i]);
    EXPECT_FALSE(r.content.isEmpty()) << names[i];
    EXPECT_LT(r.content.size(), 600) << names[i] << " should stay a small drawing";
    EXPECT_TRUE(r.content.contains("#173371")) << names[i];
    QSvgRenderer svg(r.content);
    ASSERT_TRUE(svg.isValid()) << names[i];
    EXPECT_EQ(svg.defaultSize(), i == IconLogo ? QSize(256, 256) : QSize(24, 24)) << names[i];
  }
  EXPECT_TRUE(IconResource(IconChevronRight).content.contains("stroke-width=\"2.2\""));
  EXPECT_TRUE(IconResource(IconCheck).content.contains("stroke-width=\"2.4\""));
}

// Share of pixels that are drawn at all, and whether any is near the given colour.
struct Ink {
  int drawn = 0;
  // Stops at the first nearly opaque pixel whose channels each differ by at most 11 from the
  // wanted ones. For the primary colour, with red 23, red values 12 to 34 pass. The alpha limit
  // leaves out the faint pixels of antialiased edges.
  bool has(const QImage& img, QColor c) const {
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor p = img.pixelColor(x, y);
        if (p.alpha() > 200 && std::abs(p.red() - c.red()) < 12 && std::abs(p.green() - c.green()) < 12 &&
            std::abs(p.blue() - c.blue()) < 12)
          return true;
      }
    return false;
  }
};

TEST(ThemeIcons, DrawInTheirColours) {
  for (int i = 0; i < IconCount; ++i) {
    const QImage img = IconPixmap(static_cast<Icon>(i), QSize(48, 48)).toImage();
    int drawn = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) drawn += img.pixelColor(x, y).alpha() > 0;
    // A 48 by 48 picture has 2304 pixels, so between 41 and 2303 of them must be drawn: neither
    // blank nor filled to the corners.
    EXPECT_GT(drawn, 40) << IconFileName(static_cast<Icon>(i));
    EXPECT_LT(drawn, 48 * 48) << IconFileName(static_cast<Icon>(i)) << " must be transparent around the drawing";
    EXPECT_TRUE(Ink{}.has(img, ColorPrimary)) << IconFileName(static_cast<Icon>(i));
  }
  const QImage logo = IconPixmap(IconLogo, QSize(64, 64)).toImage();
  EXPECT_TRUE(Ink{}.has(logo, ColorWarning)) << "the logo's check mark";
  EXPECT_TRUE(Ink{}.has(IconPixmap(IconTabSettings, QSize(48, 48)).toImage(), Qt::white)) << "slider knobs";

  // A wide target keeps the aspect ratio: the drawing is centred, the sides stay empty.
  const QImage wide = IconPixmap(IconLogo, QSize(96, 32)).toImage();
  // The logo is square, so in a 96 by 32 target it takes 32 by 32 in the middle, columns 32 to 63.
  // Column 5 lies in the empty left part and column 48 inside the drawing.
  EXPECT_EQ(wide.pixelColor(5, 16).alpha(), 0);
  EXPECT_GT(wide.pixelColor(48, 16).alpha(), 0);
  EXPECT_FALSE(IconQIcon(IconBell).isNull());
  EXPECT_FALSE(IconQIcon(IconBell).pixmap(24, 24).isNull());
}

TEST(ThemeIcons, MissingFileStopsWithItsName) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (int i = 0; i < IconCount; ++i) {
    // Only key.svg is left out, so the name in the error can come from no other gap.
    if (i == IconKey) continue;
    QFile f(dir.filePath(IconFileName(static_cast<Icon>(i))));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(IconResource(static_cast<Icon>(i)).content);
  }
  // Held by value: a reference into the table would compare the table with itself after the load.
  const QByteArray before = IconResource(IconLogo).content;
  base::Error err = LoadIconsFrom(dir.path());
  // An Error converts to true when it holds a failure, which is why a successful load is checked
  // with EXPECT_FALSE.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "assets: missing embedded file key.svg");
  EXPECT_EQ(IconResource(IconLogo).content, before) << "a failed load leaves the icons as they were";

  // An empty file counts as missing too.
  QFile empty(dir.filePath("key.svg"));
  // Opening for writing creates the file, and closing it with nothing written leaves it at zero
  // bytes.
  ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
  empty.close();
  err = LoadIconsFrom(dir.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "assets: missing embedded file key.svg");

  // The embedded set loads again from the resources.
  EXPECT_FALSE(LoadIcons());
  EXPECT_EQ(IconResource(IconKey).name, "key.svg");
}

}  // namespace
}  // namespace tessolink::gui::theme
