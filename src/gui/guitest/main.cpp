// Runs the Qt widget tests inside one QApplication on the offscreen platform, so they need no display,
// with the program's look installed and its icons loaded as the program itself does at start-up.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  namespace theme = tessolink::gui::theme;
  if (auto err = theme::LoadIcons()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  if (auto err = theme::Install(app)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
