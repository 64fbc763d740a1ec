#pragma once
// Error values: a cheap, immutable value (null means success) with a text, an optional wrapped cause,
// an identity for sentinels and an optional category tag. Never thrown.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tessolink::base {

class Error {
 public:
  Error() = default;

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // Full text: "context: cause: ...". Empty for success.
  std::string text() const;
  // The wrapped cause (null when none).
  Error cause() const;
  // errno of a system error anywhere in the chain, else 0.
  int sysErrno() const;

  bool operator==(const Error& other) const = delete;  // compare with base::Is

 private:
  struct Impl {
    std::string msg;      // this level's own text
    std::shared_ptr<const Impl> cause;
    const Impl* identity = nullptr;  // sentinel this value is, or null
    std::shared_ptr<const Impl> category;  // category sentinel, or null
    int errnum = 0;
    bool wrapsOnly = false;  // text is "msg: cause"
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;

  friend Error New(std::string text);
  friend Error Sentinel(std::string text);
  friend Error Wrap(const Error& cause, std::string context);
  friend Error WrapAs(const Error& sentinel, const Error& cause);
  friend Error WithCategory(const Error& err, const Error& category);
  friend Error SysError(std::string op, int errnum);
  friend Error WithText(const Error& err, std::string text);
  friend bool Is(const Error& err, const Error& target);
};

// A plain error with the given text.
Error New(std::string text);

// A sentinel: a value with an identity of its own, compared with Is.
//   inline const Error ErrTunnelClosed = Sentinel("tunnel is closed");
Error Sentinel(std::string text);

// "context: <cause text>"; Is(result, x) holds whenever Is(cause, x). A null cause gives a null error.
Error Wrap(const Error& cause, std::string context);

// An error whose text is the sentinel's and that also wraps cause: Is matches both.
Error WrapAs(const Error& sentinel, const Error& cause);

// Tags err with a category (itself a sentinel): Is(result, category) holds, the text is err's.
Error WithCategory(const Error& err, const Error& category);

// Replaces the outermost text, keeping identity, cause chain and category.
Error WithText(const Error& err, std::string text);

// A system error: "<op>: <strerror in lower case>", e.g. "open /path: permission denied".
// op may be empty, then the text is just the reason.
Error SysError(std::string op, int errnum);
// SysError with the current errno.
Error Errno(std::string op);
// strerror in lower case, the way our messages print it.
std::string ErrnoText(int errnum);

// Walks the cause chain: true when any link is target's identity or carries target as category.
bool Is(const Error& err, const Error& target);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "read %s", path) reads as Wrap(cause, fmt::format(...)).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tessolink::base

template <>
struct fmt::formatter<tessolink::base::Error> : fmt::formatter<std::string> {
  auto format(const tessolink::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
