// The run as the program's entry makes it: no application exists yet and there is no display, so
// the generator makes its own headless application (and gives it up at the end).
#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gui/shots/shots.h"

namespace tessolink::gui::shots {
namespace {

namespace fs = std::filesystem;

TEST(ScreenshotsOwnApplication, RunsWithoutADisplayOnAnApplicationOfItsOwn) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("QT_QPA_PLATFORM", "xcb", 1);  // replaced by the offscreen platform
  std::string t = (fs::temp_directory_path() / "shots-app-XXXXXX").string();
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  auto r = Screenshots(t, "0.1.0");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->size(), 48u);
  EXPECT_EQ(r->front(), (fs::path(t) / "01-domain-480x820.png").string());
  EXPECT_EQ(r->back(), (fs::path(t) / "24-privacy-notice-400x640.png").string());
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(t)) {
    EXPECT_TRUE(e.path().filename().string().ends_with("x820.png") ||
                e.path().filename().string().ends_with("x640.png"))
        << e.path();
    ++files;
  }
  EXPECT_EQ(files, 48u);
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  // TL_SHOTS_KEEP names a directory that keeps the pictures (to compare runs of two processes).
  if (const char* keep = std::getenv("TL_SHOTS_KEEP"); keep && *keep) {
    fs::create_directories(keep);
    fs::copy(t, keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
  }
  fs::remove_all(t);
}

}  // namespace
}  // namespace tessolink::gui::shots
