#pragma once
// The five small things the desktop program remembers per user, as the screens see them. The shell
// gets one object as DomainMemory and finds the others on it with dynamic_cast; a memory that is
// missing switches its feature off.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tessolink::gui::appconfig {

class DomainMemory {
 public:
  virtual ~DomainMemory() = default;
  virtual std::string LastDomain() = 0;
  virtual base::Error SaveLastDomain(const std::string& domain) = 0;
};

class TermsMemory {
 public:
  virtual ~TermsMemory() = default;
  virtual base::Error SaveTermsAccepted() = 0;
  virtual bool TermsAccepted() = 0;
};

class SeenMemory {
 public:
  virtual ~SeenMemory() = default;
  virtual int64_t NotificationsSeenID() = 0;
  virtual base::Error SaveNotificationsSeenID(int64_t id) = 0;
};

class PrivacyMemory {
 public:
  virtual ~PrivacyMemory() = default;
  virtual bool PrivacyNoticeShown() = 0;
  virtual base::Error SavePrivacyNoticeShown() = 0;
};

class PublicIPPref {
 public:
  virtual ~PublicIPPref() = default;
  virtual base::Error SaveShowPublicIP(bool show) = 0;
  virtual bool ShowPublicIP() = 0;
};

}  // namespace tessolink::gui::appconfig
