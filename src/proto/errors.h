/*
 * Gives each protocol failure one shared object, which the service returns directly or puts in
 * place of a lower-level error. The variables are inline so that every translation unit refers to
 * the same object; plain const ones would be a separate copy in each, and comparison by identity
 * would fail.
 */
#pragma once
// The protocol's error values. Each is compared by identity; its text is its wire text.
#include "base/error.h"

namespace tessolink::proto {

inline const base::Error ErrLoginRequired = base::Sentinel("login_required");
inline const base::Error ErrInUseByOtherUser = base::Sentinel("in_use_by_other_user");
inline const base::Error ErrNotOwner = base::Sentinel("not_owner");
inline const base::Error ErrPasswordChangeRequired = base::Sentinel("password_change_required");
// Service::configErr folds three causes into this one: no stored configuration, an invalid one and
// an incomplete one.
inline const base::Error ErrReconfigureNeeded = base::Sentinel("reconfigure_needed");
inline const base::Error ErrInvalidCredentials = base::Sentinel("invalid username or password");
inline const base::Error ErrAlreadySignedIn =
    base::Sentinel("already signed in to another server: run \"tessolink logout\" first");
inline const base::Error ErrUnknownSignInProvider = base::Sentinel("unknown sign-in provider");
inline const base::Error ErrIDTokenTooLarge = base::Sentinel("id token too large");
inline const base::Error ErrInvalidIDToken = base::Sentinel("invalid id token");
// The single sign-in counterpart of ErrInvalidCredentials: the same server rejection becomes one
// or the other depending on the login method.
inline const base::Error ErrAccountRejected = base::Sentinel("the server did not accept this account");
// Returned by LoginSSO before anything is saved, so no session results.
inline const base::Error ErrPasswordSignInRequired =
    base::Sentinel("the server requires a password change for this account: sign in with your password");
inline const base::Error ErrCannotIdentifyCaller = base::Sentinel("cannot identify caller");
inline const base::Error ErrTooManyConnections = base::Sentinel("too many connections");
inline const base::Error ErrDaemonNotReachable = base::Sentinel("daemon not reachable");
inline const base::Error ErrPermissionDenied = base::Sentinel("permission denied");
inline const base::Error ErrLineTooLong = base::Sentinel("line too long");

// The management-server client's page error travels under the same rules.
inline const base::Error ErrPageOutOfRange = base::Sentinel("page out of range");

}  // namespace tessolink::proto
