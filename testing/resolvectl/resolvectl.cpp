// A recording stand-in for resolvectl, for tests that run where no resolver service does.
// Every call appends one line to the file named by TL_RESOLVECTL_LOG: the arguments, each as a
// double-quoted string with escapes, separated by single spaces. When TL_RESOLVECTL_FAIL names the
// first argument (or is "*"), the call is still recorded and then fails with status 1 and a message.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/strings.h"

int main(int argc, char** argv) {
  const char* log = std::getenv("TL_RESOLVECTL_LOG");
  if (!log || !*log) {
    std::fprintf(stderr, "resolvectl stand-in: TL_RESOLVECTL_LOG is not set\n");
    return 2;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += tessolink::base::Quote(argv[i]);
  }
  line += '\n';
  FILE* f = std::fopen(log, "a");
  if (!f || std::fwrite(line.data(), 1, line.size(), f) != line.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "resolvectl stand-in: cannot append to %s\n", log);
    return 2;
  }
  const char* fail = std::getenv("TL_RESOLVECTL_FAIL");
  if (fail && *fail && (std::strcmp(fail, "*") == 0 || (argc > 1 && std::strcmp(fail, argv[1]) == 0))) {
    std::fprintf(stderr, "Failed to set DNS configuration: stand-in asked to fail\n");
    return 1;
  }
  return 0;
}
