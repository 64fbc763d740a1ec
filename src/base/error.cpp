/*
 * Builds errors as shared nodes linked through their cause and matches them against sentinels.
 * Functions that alter an error copy its top node first, so other holders of the same error see no
 * change. text gives the readable message, while Is and sysErrno walk the cause chain, which can
 * hold more than the message shows. A null Error means success and stays null through Wrap,
 * WithCategory and WithText.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>
#include <cerrno>

namespace tessolink::base {

std::string Error::text() const {
  if (!impl_) return {};
  // A wrapper puts its context in front: "open" over "no such file" reads "open: no such file". An
  // empty context adds no separator.
  if (impl_->wrapsOnly && impl_->cause) {
    Error c(impl_->cause);
    if (impl_->msg.empty()) return c.text();
    return impl_->msg + ": " + c.text();
  }
  return impl_->msg;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

int Error::sysErrno() const {
  // The outermost node with an error number wins.
  for (const Impl* p = impl_.get(); p; p = p->cause.get())
    if (p->errnum) return p->errnum;
  return 0;
}

Error New(std::string text) {
  auto impl = std::make_shared<Error::Impl>();
  impl->msg = std::move(text);
  return Error(std::move(impl));
}

Error Sentinel(std::string text) {
  auto impl = std::make_shared<Error::Impl>();
  impl->msg = std::move(text);
  // Pointing at itself lets copies made by WithCategory or WithText still match the sentinel.
  impl->identity = impl.get();
  return Error(std::move(impl));
}

Error Wrap(const Error& cause, std::string context) {
  if (!cause) return {};
  auto impl = std::make_shared<Error::Impl>();
  impl->msg = std::move(context);
  impl->cause = cause.impl_;
  impl->wrapsOnly = true;
  return Error(std::move(impl));
}

Error WrapAs(const Error& sentinel, const Error& cause) {
  if (!sentinel) return cause;
  auto impl = std::make_shared<Error::Impl>();
  impl->msg = sentinel.text();
  // Falls back to the node's own address for an error that has no identity.
  impl->identity = sentinel.impl_->identity ? sentinel.impl_->identity : sentinel.impl_.get();
  // The text stays that of the sentinel, but Is and sysErrno still reach the cause.
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error WithCategory(const Error& err, const Error& category) {
  if (!err) return {};
  auto impl = std::make_shared<Error::Impl>(*err.impl_);
  impl->category = category.impl_;
  return Error(std::move(impl));
}

Error WithText(const Error& err, std::string text) {
  if (!err) return {};
  auto impl = std::make_shared<Error::Impl>(*err.impl_);
  impl->msg = std::move(text);
  // Otherwise text would append the cause to the new message.
  impl->wrapsOnly = false;
  return Error(std::move(impl));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Lowers the first letter so that the text reads well after a prefix, unless the second is a
  // capital too, as in an acronym.
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1]))))
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

Error SysError(std::string op, int errnum) {
  auto impl = std::make_shared<Error::Impl>();
  impl->msg = op.empty() ? ErrnoText(errnum) : op + ": " + ErrnoText(errnum);
  impl->errnum = errnum;
  return Error(std::move(impl));
}

// Reads errno here, so call it before another library call can overwrite the value.
Error Errno(std::string op) { return SysError(std::move(op), errno); }

bool Is(const Error& err, const Error& target) {
  // Null matches null and nothing else.
  if (!err || !target) return !err && !target;
  const Error::Impl* want = target.impl_->identity ? target.impl_->identity : target.impl_.get();
  for (const Error::Impl* p = err.impl_.get(); p; p = p->cause.get()) {
    if (p == want || p->identity == want) return true;
    // Categories are checked at each level of the cause chain, so wrapping an error does not hide
    // its category.
    for (const Error::Impl* c = p->category.get(); c; c = c->category.get())
      if (c == want || c->identity == want) return true;
  }
  return false;
}

}  // namespace tessolink::base
