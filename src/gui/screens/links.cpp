/*
 * Hands the onboarding and settings screens three link addresses that are fixed at compile time.
 */
#include "gui/screens/links.h"

#include "gui/screens/link_settings.h"

namespace tessolink::gui::screens {

const char* TermsURL() { return TL_LINK_TERMS_URL; }
const char* PrivacyURL() { return TL_LINK_PRIVACY_URL; }
const char* LicensesURL() { return TL_LINK_LICENSES_URL; }

}  // namespace tessolink::gui::screens
