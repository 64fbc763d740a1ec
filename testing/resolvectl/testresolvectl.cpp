#include "testresolvectl.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace tessolink::testresolvectl {

bool WriteWrapper(const std::string& dir, const std::string& log) {
  const std::string path = dir + "/resolvectl";
  {
    std::ofstream w(path);
    w << "#!/bin/sh\nTL_RESOLVECTL_LOG='" << log << "' exec '" << TL_RESOLVECTL_BIN << "' \"$@\"\n";
    w.close();
    if (!w) return false;
  }
  return chmod(path.c_str(), 0755) == 0;
}

std::string ReadLog(const std::string& log) {
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tessolink::testresolvectl
