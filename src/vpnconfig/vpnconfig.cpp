#include "vpnconfig/vpnconfig.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace tessolink::vpnconfig {
namespace {

using base::Error;
using base::Unexpected;

// Tags an error so that base::Is matches ErrInvalidConfig, by which a caller recognises refused
// input. Parse passes each of its errors through here.
Error invalid(Error e) { return base::WithCategory(e, ErrInvalidConfig); }

using T = base::JsonShape::Type;
const base::JsonShape kEntryShape = base::JsonShape::Typed({{"name", T::kString}, {"public_key_hex", T::kString}});

// The members that decode, DecodeGateway and awg::DecodeParams read, each with the JSON type that its
// reader takes: nothing else of an imported file is built, nor more than kMaxGateways gateways. The
// entries are checked as they stream past and kept as their text (EntryList).
const base::JsonShape kConfigShape = base::JsonShape::Object({
    {"DNS", base::JsonShape::Of(T::kString)},
    {"device_internal_ip", base::JsonShape::Of(T::kString)},
    {"vpn_gateways", base::JsonShape::List(base::JsonShape::Typed({{"server_name", T::kString},
                                                                   {"server_public_key", T::kString},
                                                                   {"server_uri", T::kString},
                                                                   {"allowed_ips", T::kString}}),
                                           kMaxGateways)},
    {"awg", base::JsonShape::Typed({{"jc", T::kInt},
                                    {"jmin", T::kInt},
                                    {"jmax", T::kInt},
                                    {"s1", T::kInt},
                                    {"s2", T::kInt},
                                    {"h1", T::kUint},
                                    {"h2", T::kUint},
                                    {"h3", T::kUint},
                                    {"h4", T::kUint}})},
    {"keepalive", base::JsonShape::Of(T::kInt)},
    {"strict", base::JsonShape::Of(T::kBool)},
    {"entries", base::JsonShape::CheckedList(kEntryShape)},
});

// Only the first JSON value counts; whatever follows it is not looked at.
base::Result<base::Json> decodeFirstValue(std::string_view data) {
  base::JsonParseOptions opts;
  opts.keep = &kConfigShape;
  opts.allowTrailing = true;
  // The file is the value alone, as it always was: a byte-order mark before it is no JSON.
  opts.byteOrderMark = false;
  return base::ParseJson(data, opts);
}

// A null entry is accepted and leaves en as it was. Errors are true when set, so each step returns
// at the first failure.
Error readEntry(const base::Json& v, Entry& en) {
  if (v.is_null()) return {};
  if (Error e = base::RequireObject(v, "vpnconfig.Entry")) return e;
  if (Error e = base::ReadString(v, "name", en.Name)) return e;
  return base::ReadString(v, "public_key_hex", en.PublicKeyHex);
}

base::Result<ServerConfig> decode(std::string_view data) {
  auto j = decodeFirstValue(data);
  if (!j) return Unexpected(j.error());
  const base::Json& obj = *j;
  if (Error e = base::RequireObject(obj, "vpnconfig.ServerConfig", /*allowNull=*/true)) return Unexpected(e);
  ServerConfig c;
  if (obj.is_null()) return c;
  if (Error e = base::ReadString(obj, "DNS", c.DNS)) return Unexpected(e);
  if (Error e = base::ReadString(obj, "device_internal_ip", c.DeviceInternalIP)) return Unexpected(e);
  bool present = false;
  Error e = base::ReadList(obj, "vpn_gateways", present, [&](const base::Json& v) {
    Gateway gw;
    if (Error ge = DecodeGateway(v, gw)) return ge;
    c.VpnGateways.push_back(std::move(gw));
    return Error{};
  });
  if (e) return Unexpected(e);
  if (const base::Json* a = base::FindMember(obj, "awg"); a && !a->is_null()) {
    auto p = awg::DecodeParams(*a);
    if (!p) return Unexpected(base::Wrap(p.error(), "member awg"));
    c.Awg = *p;
  }
  if (Error ke = base::ReadInt(obj, "keepalive", c.Keepalive)) return Unexpected(ke);
  if (Error se = base::ReadBool(obj, "strict", c.Strict)) return Unexpected(se);
  // The parse has checked every entry and kept none; their text is all that is kept of them.
  if (const base::Json* en = base::FindMember(obj, "entries"); en && !en->is_null()) {
    if (!en->is_array()) return Unexpected(base::Errorf("json: cannot unmarshal {} into member entries of type list",
                                                        en->type_name()));
    auto raw = base::FindRawMember(data, "entries");
    if (!raw) return Unexpected(raw.error());
    if (*raw) c.Entries = EntryList::FromText(std::string(**raw));
  }
  return c;
}

// Accepts decimal digits with a value from 1 to 65535. The limit is tested after each digit, so v
// is at most 65535 before the next step and 10 * v + 9 cannot overflow: "65536" stops at its last
// digit, and so does any longer number once it passes the limit. Leading zeros are allowed, so
// "080" is 80.
bool validPort(std::string_view p) {
  if (p.empty()) return false;
  uint32_t v = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

// Any split failure and an empty host, as in ":51820", get the same message. The port is only
// separated here; Parse checks its range with validPort.
Error splitHostPort(std::string_view uri, std::string& host, std::string& port) {
  if (base::SplitHostPort(uri, host, port) || host.empty()) return base::New("server_uri must be host:port");
  return {};
}

base::Result<std::vector<base::Prefix>> splitAllowedIPs(std::string_view text) {
  std::vector<base::Prefix> out;
  for (std::string_view piece : base::Split(text, ',')) {
    piece = base::TrimSpace(piece);
    if (piece.empty()) continue;
    auto p = base::ParsePrefix(piece);
    if (!p) return Unexpected(base::New("invalid allowed_ips entry"));
    out.push_back(*p);
  }
  if (out.empty()) return Unexpected(base::New("allowed_ips is empty"));
  return out;
}

// Each prefix masked to its length, later duplicates dropped, order kept.
base::Result<std::vector<base::Prefix>> maskedPrefixes(std::string_view text) {
  auto split = splitAllowedIPs(text);
  if (!split) return split;
  std::vector<base::Prefix> out;
  for (const base::Prefix& p : *split) {
    base::Prefix m = p.Masked();
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

// The first IPv4 address wins over earlier IPv6 ones, since IPv4 is the path that works on most
// networks; a host with only IPv6 addresses gets its first one.
base::Result<base::Addr> resolveEndpoint(const std::string& host, const LookupFunc& lookup) {
  if (auto lit = base::ParseAddr(host)) return lit->Unmap();
  if (!lookup) return Unexpected(base::Errorf("resolve {}: no resolver", base::Quote(host)));
  auto addrs = lookup(host);
  if (!addrs) return Unexpected(base::Wrapf(addrs.error(), "resolve {}", base::Quote(host)));
  std::optional<base::Addr> firstValid;
  for (const base::Addr& raw : *addrs) {
    if (!raw.valid()) continue;
    // Unmapped before the family test, so a mapped IPv4 address counts as IPv4. Invalid addresses
    // are skipped, and a list holding nothing else ends in the "no addresses" error.
    base::Addr a = raw.Unmap();
    if (a.is4()) return a;
    if (!firstValid) firstValid = a;
  }
  if (firstValid) return *firstValid;
  return Unexpected(base::Errorf("resolve {}: no addresses", base::Quote(host)));
}

// Looks at presence only, not at values, and names the first missing member in table order. It has
// to see the block as received, because awg::Resolve also takes an absent block and gives a value
// for each parameter, after which a gap no longer shows.
Error strictCheck(const std::optional<awg::ParamsDTO>& a) {
  if (!a) return base::New("strict config: awg block missing");
  const std::pair<const char*, bool> members[] = {
      {"jc", a->Jc.has_value()}, {"jmin", a->Jmin.has_value()}, {"jmax", a->Jmax.has_value()},
      {"s1", a->S1.has_value()}, {"s2", a->S2.has_value()},     {"h1", a->H1.has_value()},
      {"h2", a->H2.has_value()}, {"h3", a->H3.has_value()},     {"h4", a->H4.has_value()},
  };
  for (const auto& [key, present] : members)
    if (!present) return base::Errorf("strict config: awg.{} missing", key);
  return {};
}

// Nothing is escaped, so a value must not contain a line break.
void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

}  // namespace

// A null gateway is accepted and leaves gw unchanged. The members are read straight into gw, so
// after an error it may be half filled and should be dropped, as decode does.
Error DecodeGateway(const base::Json& v, Gateway& gw) {
  if (v.is_null()) return {};
  if (Error e = base::RequireObject(v, "vpnconfig.Gateway")) return e;
  if (Error e = base::ReadString(v, "server_name", gw.ServerName)) return e;
  if (Error e = base::ReadString(v, "server_public_key", gw.ServerPublicKey)) return e;
  if (Error e = base::ReadString(v, "server_uri", gw.ServerURI)) return e;
  return base::ReadString(v, "allowed_ips", gw.AllowedIPs);
}

// 32 bytes are always 44 characters with padding; checking that first also keeps empty text away from
// the decoder, which must not be handed an empty buffer.
std::optional<std::vector<uint8_t>> DecodeKey(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() != 44) return std::nullopt;
  auto b = base::Base64Decode(text);
  // The length test alone is not enough: 44 characters decode to 33 bytes without padding, 32 with
  // one = and 31 with two.
  if (!b || b->size() != 32) return std::nullopt;
  return b;
}

// Stops at the first problem and returns either a checked config or an error, never a partial one.
// An empty gateway list is accepted.
base::Result<ServerConfig> Parse(std::string_view data) {
  auto decoded = decode(data);
  if (!decoded) return Unexpected(invalid(base::Wrap(decoded.error(), "decode config")));
  ServerConfig c = std::move(*decoded);

  if (!base::ParsePrefix(base::TrimSpace(c.DeviceInternalIP)))
    return Unexpected(invalid(base::New("invalid device_internal_ip: want CIDR")));

  for (size_t i = 0; i < c.VpnGateways.size(); ++i) {
    Gateway& gw = c.VpnGateways[i];
    // The trimmed URI is stored, so Marshal writes it without the surrounding space. The other
    // fields stay as received and are trimmed where they are used.
    gw.ServerURI = std::string(base::TrimSpace(gw.ServerURI));
    if (!DecodeKey(gw.ServerPublicKey))
      return Unexpected(invalid(base::Errorf("gateway {}: server_public_key must be base64 of 32 bytes", i)));
    std::string host, port;
    if (splitHostPort(gw.ServerURI, host, port) || !validPort(port))
      return Unexpected(invalid(base::Errorf("gateway {}: server_uri must be host:port", i)));
    // The prefixes are only checked here and then dropped; Prefixes and UAPI split the text again.
    if (auto p = splitAllowedIPs(gw.AllowedIPs); !p)
      return Unexpected(invalid(base::Wrapf(p.error(), "gateway {}", i)));
  }
  return c;
}

// Text that does not parse gives a default Prefix instead of an error, which cannot happen after
// Parse. The prefix is not masked, so the host part of the device's own address is kept.
base::Prefix ServerConfig::Address() const {
  auto p = base::ParsePrefix(base::TrimSpace(DeviceInternalIP));
  return p ? *p : base::Prefix();
}

base::Result<std::vector<base::Prefix>> ServerConfig::Prefixes() const {
  std::vector<base::Prefix> out;
  for (const Gateway& gw : VpnGateways) {
    auto ps = maskedPrefixes(gw.AllowedIPs);
    if (!ps) return Unexpected(ps.error());
    for (const base::Prefix& p : *ps)
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::vector<base::Addr> ServerConfig::DNSServers() const {
  std::vector<base::Addr> out;
  std::string_view s = DNS;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(", \t", i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i)
      if (auto a = base::ParseAddr(s.substr(i, j - i))) out.push_back(*a);
    i = j + 1;
  }
  return out;
}

base::Result<DeviceConfig> ServerConfig::UAPI(std::string_view privateKey, const LookupFunc& lookup) const {
  auto priv = DecodeKey(privateKey);
  if (!priv) return Unexpected(base::New("invalid private key: want base64 of 32 bytes"));
  if (Strict)
    if (Error e = strictCheck(Awg)) return Unexpected(base::WithCategory(e, ErrStrictConfigIncomplete));

  awg::Params p = awg::Resolve(Awg);
  DeviceConfig out;
  std::string& t = out.Text;
  line(t, "private_key", base::HexEncode(*priv));
  line(t, "jc", std::to_string(p.Jc));
  line(t, "jmin", std::to_string(p.Jmin));
  line(t, "jmax", std::to_string(p.Jmax));
  line(t, "s1", std::to_string(p.S1));
  line(t, "s2", std::to_string(p.S2));
  line(t, "h1", std::to_string(p.H1));
  line(t, "h2", std::to_string(p.H2));
  line(t, "h3", std::to_string(p.H3));
  line(t, "h4", std::to_string(p.H4));

  // The device keeps one peer per key, and a later section for a key replaces the earlier one's
  // prefixes and endpoint. Gateways sharing a key (those that took the reply's common key) therefore
  // become one peer: the union of their prefixes, and the endpoint of the last of them, as a later
  // section would leave it and as the status view names it (its index by key keeps the last gateway).
  struct Peer {
    std::string keyHex;
    std::string endpoint;
    std::vector<base::Prefix> allowed;
    std::set<base::Prefix> seen;
  };
  std::vector<Peer> peers;
  std::map<std::string, size_t, std::less<>> peerOf;
  for (size_t i = 0; i < VpnGateways.size(); ++i) {
    const Gateway& gw = VpnGateways[i];
    auto pub = DecodeKey(gw.ServerPublicKey);
    if (!pub) return Unexpected(base::Errorf("gateway {}: invalid server_public_key", i));
    std::string host, port;
    if (splitHostPort(base::TrimSpace(gw.ServerURI), host, port))
      return Unexpected(base::Errorf("gateway {}: server_uri must be host:port", i));
    auto ep = resolveEndpoint(host, lookup);
    if (!ep) return Unexpected(ep.error());
    auto prefixes = maskedPrefixes(gw.AllowedIPs);
    if (!prefixes) return Unexpected(base::Wrapf(prefixes.error(), "gateway {}", i));

    auto [at, fresh] = peerOf.try_emplace(base::HexEncode(*pub), peers.size());
    if (fresh) peers.push_back({at->first, {}, {}, {}});
    Peer& peer = peers[at->second];
    std::string addr = ep->ToString();
    peer.endpoint = addr.find(':') != std::string::npos ? "[" + addr + "]:" + port : addr + ":" + port;
    for (const base::Prefix& pf : *prefixes)
      if (peer.seen.insert(pf).second) peer.allowed.push_back(pf);
    if (std::find(out.Endpoints.begin(), out.Endpoints.end(), *ep) == out.Endpoints.end())
      out.Endpoints.push_back(*ep);
  }
  for (const Peer& peer : peers) {
    line(t, "public_key", peer.keyHex);
    if (Keepalive > 0) line(t, "persistent_keepalive_interval", std::to_string(Keepalive));
    line(t, "endpoint", peer.endpoint);
    line(t, "replace_allowed_ips", "true");
    for (const base::Prefix& pf : peer.allowed) line(t, "allowed_ip", pf.ToString());
  }
  return out;
}

EntryList EntryList::FromText(std::string text) {
  EntryList l;
  // An empty list is kept as no text at all.
  size_t p = text.find('[');
  size_t q = p == std::string::npos ? p : text.find_first_not_of(" \t\r\n", p + 1);
  if (q != std::string::npos && text[q] != ']') l.text_ = std::move(text);
  return l;
}

void EntryList::push_back(Entry e) {
  if (!text_.empty()) {
    std::vector<Entry> all(begin(), end());
    built_ = std::move(all);
    text_.clear();
  }
  built_.push_back(std::move(e));
}

bool EntryList::empty() const { return built_.empty() && text_.empty(); }

size_t EntryList::size() const {
  if (text_.empty()) return built_.size();
  size_t n = 0;
  (void)base::ForEachRawElement(text_, [&](std::string_view) {
    ++n;
    return Error{};
  });
  return n;
}

EntryList::const_iterator EntryList::begin() const {
  if (text_.empty()) return const_iterator(this, built_.empty() ? kEnd : 0);
  return const_iterator(this, text_.find('[') + 1);
}

EntryList::const_iterator EntryList::end() const { return const_iterator(this, kEnd); }

EntryList::const_iterator::const_iterator(const EntryList* list, size_t at) : list_(list), at_(at) { load(); }

// Reads the element at at_ of the text (or ends the walk); built entries need nothing.
void EntryList::const_iterator::load() {
  if (at_ == kEnd || list_->text_.empty()) return;
  const std::string& t = list_->text_;
  size_t b = 0, e = 0;
  if (!base::ScanJsonValue(t, at_, &b, &e)) {
    at_ = kEnd;
    return;
  }
  cur_ = Entry{};
  base::JsonParseOptions opts;
  opts.keep = &kEntryShape;
  if (auto j = base::ParseJson(std::string_view(t).substr(b, e - b), opts)) (void)readEntry(*j, cur_);
  size_t p = t.find_first_not_of(" \t\r\n", e);
  next_ = p != std::string::npos && t[p] == ',' ? p + 1 : kEnd;
}

const Entry& EntryList::const_iterator::operator*() const {
  return list_->text_.empty() ? list_->built_[at_] : cur_;
}

EntryList::const_iterator& EntryList::const_iterator::operator++() {
  if (list_->text_.empty()) {
    if (++at_ >= list_->built_.size()) at_ = kEnd;
    return *this;
  }
  at_ = next_;
  load();
  return *this;
}

// Writes a form that Parse reads back to the same text. Optional members are left out when unset,
// zero, false or empty, while DNS, device_internal_ip and vpn_gateways are always present.
std::string Marshal(const ServerConfig& c) {
  base::Json j = base::Json::object();
  j["DNS"] = c.DNS;
  j["device_internal_ip"] = c.DeviceInternalIP;
  // No gateways are written as null, not as an empty array or a missing member; decode reads it as
  // an empty list.
  if (c.VpnGateways.empty()) {
    j["vpn_gateways"] = nullptr;
  } else {
    base::Json list = base::Json::array();
    for (const Gateway& gw : c.VpnGateways) {
      base::Json g = base::Json::object();
      g["server_name"] = gw.ServerName;
      g["server_public_key"] = gw.ServerPublicKey;
      g["server_uri"] = gw.ServerURI;
      g["allowed_ips"] = gw.AllowedIPs;
      list.push_back(std::move(g));
    }
    j["vpn_gateways"] = std::move(list);
  }
  if (c.Awg) j["awg"] = awg::EncodeParams(*c.Awg);
  // Tests for not zero, unlike UAPI's greater than zero: a negative value is kept in the JSON
  // although the device text never shows it.
  if (c.Keepalive != 0) j["keepalive"] = c.Keepalive;
  if (c.Strict) j["strict"] = true;
  if (!c.Entries.empty()) {
    base::Json list = base::Json::array();
    for (const Entry& en : c.Entries) {
      base::Json e = base::Json::object();
      e["name"] = en.Name;
      e["public_key_hex"] = en.PublicKeyHex;
      list.push_back(std::move(e));
    }
    j["entries"] = std::move(list);
  }
  return base::DumpJson(j);
}

}  // namespace tessolink::vpnconfig
