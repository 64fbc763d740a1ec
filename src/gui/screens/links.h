#pragma once
// The maker's pages that the onboarding and settings screens link to, as the build sets them
// (CMake cache TL_LINK_TERMS_URL, TL_LINK_PRIVACY_URL, TL_LINK_LICENSES_URL); empty when unset.

namespace tessolink::gui::screens {

const char* TermsURL();
const char* PrivacyURL();
const char* LicensesURL();

}  // namespace tessolink::gui::screens
