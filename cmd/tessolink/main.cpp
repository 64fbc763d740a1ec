// tessolink: the command-line client of tessolinkd.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tessolink::cli::Run(args, std::cout, std::cerr, tessolink::cli::DefaultCtlCall);
}
