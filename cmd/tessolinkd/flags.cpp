/*
 * Turns the daemon's arguments into an options value and produces its usage text. One table of
 * flags drives both: parseFlags looks each name up there, then stores text through setText and
 * booleans directly. Problems come back as a ParseOutcome, so printing and exiting stay with the
 * caller. A separate helper reads the system's display name from an os-release file.
 */
#include "flags.h"

#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "api/api.h"
#include "base/strings.h"

namespace tessolink::daemon {
namespace {

struct flagDef {
  const char* name;
  bool isBool;
  const char* help;
  // Shown in the usage text only. The values in force come from the initializers in options, so a
  // changed default must be changed in both places.
  std::string def;
};

// A new text flag also needs a branch in setText, which ignores names it does not know. A new
// boolean needs its own case in parseFlags, where every boolean but "version" sets insecureHTTP.
const std::vector<flagDef>& flagDefs() {
  static const std::vector<flagDef> defs = {
      {"allow-insecure-http", true,
       "DEVELOPMENT ONLY: accept http:// backend URLs at login (credentials and tokens travel in clear text)", ""},
      {"group", false, "group allowed to use the control socket", "tessolink"},
      {"iface", false, "tunnel interface name", "tl0"},
      {"proxy", false,
       "send backend requests through this http:// or https:// proxy (default: no proxy; "
       "HTTPS_PROXY/HTTP_PROXY/ALL_PROXY are ignored)",
       ""},
      {"socket", false, "control socket path", "/run/tessolink/ctl.sock"},
      {"state-dir", false, "state directory", "/var/lib/tessolink"},
      {"version", true, "print the version and exit", ""},
  };
  return defs;
}

// Matches these twelve spellings exactly, so "yes" or "tRUE" fails. On failure out keeps its
// value.
bool parseBool(const std::string& v, bool& out) {
  static const std::map<std::string, bool> table = {
      {"1", true},      {"t", true},      {"T", true},      {"TRUE", true},  {"true", true},   {"True", true},
      {"0", false},     {"f", false},     {"F", false},     {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = table.find(v);
  if (it == table.end()) return false;
  out = it->second;
  return true;
}

// A repeated flag overwrites the earlier value, so the last one counts. proxyGiven records that
// the flag was present, so even "-proxy=" gets checked.
void setText(options& o, const std::string& name, const std::string& v) {
  if (name == "state-dir") o.stateDir = v;
  else if (name == "socket") o.socket = v;
  else if (name == "iface") o.iface = v;
  else if (name == "group") o.group = v;
  else if (name == "proxy") {
    o.proxy = v;
    o.proxyGiven = true;
  }
}

}  // namespace

std::string UsageText() {
  std::string out = "Usage of tessolinkd:\n";
  for (const auto& f : flagDefs()) {
    out += "  -";
    out += f.name;
    if (!f.isBool) out += " string";
    out += "\n    \t";
    out += f.help;
    if (!f.def.empty()) out += " (default " + base::Quote(f.def) + ")";
    out += "\n";
  }
  return out;
}

// Fills opts as it goes, so after a usage error it may hold the flags read before the bad one.
ParseOutcome parseFlags(const std::vector<std::string>& args, options& opts) {
  // Prints the message twice, above the usage text and again as the last line, where it is still
  // visible after the long list.
  auto fail = [](const std::string& msg) {
    return ParseOutcome{ParseOutcome::kUsageError, msg + "\n" + UsageText() + "tessolinkd: " + msg + "\n"};
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" stops here too and is then reported below as an unexpected argument.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        ++i;  // "--" ends the flags and is consumed
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only: "-group=a=b" gives the name "group" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const flagDef* def = nullptr;
    for (const auto& f : flagDefs())
      if (name == f.name) def = &f;
    if (!def) {
      // Reached because neither name is in the table; defining a flag called "h" or "help" would
      // switch this off.
      if (name == "help" || name == "h") return ParseOutcome{ParseOutcome::kHelp, UsageText()};
      return fail("flag provided but not defined: -" + name);
    }
    if (def->isBool) {
      // A bare boolean means true and does not take the next argument: "-version false" sets the
      // flag, then fails on "false" as an unexpected argument.
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
      (name == "version" ? opts.showVersion : opts.insecureHTTP) = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Takes the next argument even if it starts with a dash: "-group -iface" sets the group to
      // "-iface".
      value = args[++i];
    }
    setText(opts, name, value);
  }
  if (i < args.size())
    return ParseOutcome{ParseOutcome::kUsageError, "tessolinkd: unexpected argument " + base::Quote(args[i]) + "\n"};
  // Main dereferences its own ParseProxy result without a test and depends on this check.
  if (opts.proxyGiven) {
    if (auto p = api::ParseProxy(opts.proxy); !p)
      return ParseOutcome{ParseOutcome::kUsageError, "tessolinkd: --proxy: " + p.error().text() + "\n"};
  }
  return {};
}

std::string osPrettyName(const std::string& path) {
  std::ifstream f(path);
  if (!f) return "Linux";
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    constexpr std::string_view key = "PRETTY_NAME=";
    if (line.substr(0, key.size()) != key) continue;
    std::string_view v = line.substr(key.size());
    // Strips one pair of matching quotes; the length test keeps a single quote character from
    // counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    v = base::TrimSpace(v);
    // An empty value does not end the search, so a later PRETTY_NAME line can still supply the
    // name.
    if (!v.empty()) return std::string(v);
  }
  return "Linux";
}

}  // namespace tessolink::daemon
