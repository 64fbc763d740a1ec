// tessolink-app: the desktop program.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "entry.h"
#include "gui/theme/icons.h"

int main(int argc, char** argv) {
  // The icons are part of the program: without them it is incomplete and stops at once.
  if (auto err = tessolink::gui::theme::LoadIcons()) {
    std::cerr << err.text() << "\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = tessolink::appentry::run(args, std::cout, std::cerr, tessolink::appentry::realDrivers(std::cout));
  // Tasks of the store that did not finish within the wait the window mode allows must not hold up
  // the exit (nor run into destructed statics): flush and leave.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}
