#pragma once
// What the settings file's tests and its fuzz target share: the five values a Store answers, read at
// once so that they can be compared as one. Only tests and the fuzz target include this header.
#include <cstdint>
#include <ostream>
#include <string>

#include "gui/appconfig/appconfig.h"

namespace tessolink::gui::appconfig::testutil {

struct Values {
  std::string lastDomain;
  bool showPublicIP = true;
  bool termsAccepted = false;
  bool privacyNoticeShown = false;
  int64_t seenID = 0;
  bool operator==(const Values&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Values& v) {
  return os << "{domain=" << v.lastDomain << " showIP=" << v.showPublicIP << " terms=" << v.termsAccepted
            << " privacy=" << v.privacyNoticeShown << " seen=" << v.seenID << "}";
}

inline Values Read(Store& s) {
  return {s.LastDomain(), s.ShowPublicIP(), s.TermsAccepted(), s.PrivacyNoticeShown(), s.NotificationsSeenID()};
}

}  // namespace tessolink::gui::appconfig::testutil
