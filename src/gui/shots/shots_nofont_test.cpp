// A whole run on a system whose font configuration has no DejaVu Sans: the program's family is
// rejected by a configuration of the test's own (over the system's) before any application exists,
// so the look falls back to the default sans font and every picture is still written.
#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "gui/shots/shots.h"
#include "gui/theme/theme.h"

namespace tessolink::gui::shots {
namespace {

namespace fs = std::filesystem;

constexpr char kMissingLine[] = "theme: font family DejaVu Sans not found";

TEST(ScreenshotsWithoutTheFontFamily, WritesAll48FilesInTheDefaultSansAndSaysSoOnce) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr) << "fontconfig must not have read its configuration yet";
  std::string t = (fs::temp_directory_path() / "shots-nofont-XXXXXX").string();
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  const fs::path dir(t);
  {
    std::ofstream conf(dir / "fonts.conf");
    conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
         << "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
         << "  <cachedir>" << (dir / "cache").string() << "</cachedir>\n"
         << "  <selectfont><rejectfont><pattern><patelt name=\"family\"><string>DejaVu Sans</string></patelt>"
         << "</pattern></rejectfont></selectfont>\n</fontconfig>\n";
    ASSERT_TRUE(conf.good());
  }
  setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  ::testing::internal::CaptureStderr();
  auto r = Screenshots((dir / "shots").string(), "0.1.0");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().text() << "\n" << log;
  EXPECT_EQ(r->size(), 48u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir / "shots")) {
    EXPECT_TRUE(e.path().extension() == ".png" && fs::file_size(e.path()) > 0) << e.path();
    ++files;
  }
  EXPECT_EQ(files, 48u);

  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(kMissingLine) != std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << log;
  const std::string used = theme::FontFamilyInUse().toStdString();
  EXPECT_NE(used, theme::FontFamily);
  EXPECT_FALSE(used.empty());
  EXPECT_TRUE(lines[0].ends_with("; using " + used)) << lines[0];

  unsetenv("FONTCONFIG_FILE");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessolink::gui::shots
