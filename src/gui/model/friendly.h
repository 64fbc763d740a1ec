#pragma once
// Pure functions that turn errors and snapshots into the short texts the desktop program shows, and
// make any outside text safe to show. None of them keeps state or fails.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/timeutil.h"
#include "gui/model/snapshot.h"

namespace tessolink::gui::model {

// An action refused because another one runs.
inline const base::Error ErrBusy = base::Sentinel("another action is running");

// Texts the store itself sets; the screens compare LastError with the first two.
inline constexpr std::string_view kRefusalText = "Please wait for the current action to finish.";
inline constexpr std::string_view kUnknownOutcomeText = "The service did not answer. Checking the current state...";

// Texts of Friendly's fallbacks.
inline constexpr std::string_view kSSOIncompleteText = "Sign-in in the browser did not complete. Please try again.";
inline constexpr std::string_view kRemoteGenericText = "The VPN service reported an error.";
inline constexpr std::string_view kNoAnswerText = "The VPN service did not answer.";

// Sentences of the friendly table, each for its error value.
inline constexpr std::string_view kBusyText = kRefusalText;
inline constexpr std::string_view kPermissionDeniedText =
    "You are not allowed to use the VPN service. Add your user to the tessolink group and log in again.";
inline constexpr std::string_view kDaemonNotReachableText =
    "The VPN service is not running. Start it with: sudo systemctl start tessolinkd";
inline constexpr std::string_view kLoginRequiredText = "Please sign in again.";
inline constexpr std::string_view kInvalidCredentialsText = "Incorrect username or password.";
inline constexpr std::string_view kInUseByOtherUserText = "The VPN is in use by another user on this computer.";
inline constexpr std::string_view kNotOwnerText =
    "Only the user who connected (or an administrator) can disconnect the VPN.";
inline constexpr std::string_view kPasswordChangeRequiredText = "You must change your password before connecting.";
inline constexpr std::string_view kReconfigureNeededText =
    "The stored VPN settings are no longer valid. Press Connect to fetch them again.";
inline constexpr std::string_view kAlreadySignedInText =
    "You are already signed in to another server. Sign out first.";
inline constexpr std::string_view kTooManyConnectionsText = "The VPN service is busy. Please try again.";
inline constexpr std::string_view kAccountRejectedText = "This account is not allowed to sign in to this server.";
inline constexpr std::string_view kPasswordSignInRequiredText =
    "This account must sign in with a username and password.";
inline constexpr std::string_view kSignInCancelledText = "Sign-in was cancelled.";
inline constexpr std::string_view kSignInTimedOutText = "Sign-in timed out. Please try again.";
inline constexpr std::string_view kAccessDeniedText = "Access was denied on the sign-in page.";
inline constexpr std::string_view kBrowserText = "The browser could not be opened.";
inline constexpr std::string_view kAlreadyWaitingText = "Another sign-in is already waiting for the browser.";
inline constexpr std::string_view kNotConfiguredText = "This sign-in method is not available in this build.";
inline constexpr std::string_view kDeadlineText = "The VPN service took too long to answer.";

// The labels of StatusLabel's kinds.
inline constexpr std::string_view kLabelDisconnected = "VPN:Disconnected";
inline constexpr std::string_view kLabelConnecting = "VPN:Connecting";
inline constexpr std::string_view kLabelConnected = "VPN:Connected";
inline constexpr std::string_view kLabelReconnecting = "VPN:Reconnecting";
inline constexpr std::string_view kLabelFailed = "VPN:Connection failed";

// The sentence for an error: empty for no error and for a cancellation.
std::string Friendly(const base::Error& err);

// The failure detail of the tunnel state shown on the VPN screen (sanitized), or empty.
std::string FailureText(const Snapshot& s);

// How long a starting or started tunnel has been up at now; zero otherwise and never negative.
std::chrono::nanoseconds Elapsed(const base::Time& now, const Snapshot& s);

// The connection indicator's kind and label.
std::pair<Kind, std::string> StatusLabel(const Snapshot& s);

// Display-safe text: escape sequences, control, bidirectional and zero-width characters removed, runs
// of line breaks made one space, trimmed, capped to maxChars code points (below 1 means 200) with "…".
std::string Sanitize(std::string_view text, int maxChars);

// The error of a failed browser-sign-in step: text and identity tests are those of the wrapped error,
// and isSSOError tells it apart from failures the daemon reported.
base::Error ssoError(const base::Error& wrapped);
bool isSSOError(const base::Error& err);

}  // namespace tessolink::gui::model
