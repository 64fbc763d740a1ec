// The answer of "ip route get" of any content: the parser alone, and Apply with a runner that gives
// those bytes as every route query's answer. What the parser accepts names one device field and a
// gateway that prints back to itself; Apply either configures the interface or, on its failure, takes
// away every host route it added and deletes the interface before returning.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "netcfg/netcfg.h"

using namespace tessolink;

namespace {

class answering final : public netcfg::Runner {
 public:
  explicit answering(std::string_view routeAnswer) : answer_(routeAnswer) {}
  netcfg::RunOutput Run(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back(args);
    calls.back().insert(calls.back().begin(), program);
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "route" && args[i + 1] == "get") return {answer_, {}};
    return {};
  }
  std::vector<std::vector<std::string>> calls;

 private:
  std::string answer_;
};

bool has(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == a && args[i + 1] == b) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto r = netcfg::ParseRouteGet(in)) {
    if (r->Dev.empty()) std::abort();
    for (char c : r->Dev)
      if (std::isspace(static_cast<unsigned char>(c))) std::abort();
    if (r->Gateway.valid()) {
      auto again = base::ParseAddr(r->Gateway.ToString());
      if (!again || !(*again == r->Gateway)) std::abort();
    }
  }

  static const netcfg::Config cfg = [] {
    netcfg::Config c;
    c.Iface = "tl0";
    c.Address = *base::ParsePrefix("10.64.0.2/24");
    c.Allowed = {*base::ParsePrefix("0.0.0.0/0")};
    c.Endpoints = {*base::ParseAddr("203.0.113.5"), *base::ParseAddr("2001:db8::5")};
    c.Logf = [](const std::string&) {};
    return c;
  }();
  auto runner = std::make_shared<answering>(in);
  auto undo = netcfg::Apply(runner, cfg);
  size_t replaced = 0, deleted = 0;
  for (const auto& c : runner->calls) {
    replaced += has(c, "route", "replace");
    deleted += has(c, "route", "del");
  }
  if (undo) {
    if (deleted != 0 || replaced != cfg.Endpoints.size()) std::abort();
    if ((*undo)()) std::abort();
    deleted = 0;
    for (const auto& c : runner->calls) deleted += has(c, "route", "del");
  }
  // Failed or undone: every host route is gone again and the interface was deleted last.
  if (deleted != replaced) std::abort();
  const auto& last = runner->calls.back();
  if (last != std::vector<std::string>{"ip", "link", "del", "tl0"}) std::abort();
  return 0;
}
