#pragma once

#include <string>
#include <vector>

namespace tessolink::mgmtserver {

// Writes a throw-away certificate authority and a server certificate signed by it into dir:
// ca.pem, ca.key, server.pem, server.key (keys mode 0600). The server certificate names
// 127.0.0.1, ::1 and localhost plus every entry of hosts (IP literals become IP names).
// Returns an empty text on success, else what failed.
std::string MakeCA(const std::string& dir, const std::vector<std::string>& hosts);

}  // namespace tessolink::mgmtserver
