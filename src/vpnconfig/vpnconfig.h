#pragma once
// The server configuration stored per user as config.json, the check that decides whether it may be
// stored or used, and what the tunnel is built from: address, routed prefixes, DNS servers and the
// device configuration text with the gateway endpoint addresses.
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "awg/awg.h"
#include "base/error.h"
#include "base/json.h"
#include "base/netip.h"
#include "base/result.h"

namespace tessolink::vpnconfig {

// Categories of configuration errors, matched with base::Is. Their own texts are never shown: an error
// carrying one keeps its specific text.
inline const base::Error ErrInvalidConfig = base::Sentinel("invalid config");
inline const base::Error ErrStrictConfigIncomplete = base::Sentinel("strict config incomplete");

// Gateways of one configuration: a longer list is refused, so that no file can cost a status view or
// a start more than a few hundred kilobytes. Entries have no such bound (EntryList).
inline constexpr size_t kMaxGateways = 1000;

struct Gateway {
  std::string ServerName;       // "server_name", shown to users
  std::string ServerPublicKey;  // "server_public_key", standard base64 of 32 bytes
  std::string ServerURI;        // "server_uri", "host:port" ("[v6]:port"); the host may be a name
  std::string AllowedIPs;       // "allowed_ips", CIDR prefixes separated by commas
};

// Name and hex key of a gateway, carried for status views; not checked here.
struct Entry {
  std::string Name;          // "name"
  std::string PublicKeyHex;  // "public_key_hex"
};

// The entries of a configuration. Parse checks them and keeps them as the text they were read from;
// walking the list decodes one entry at a time. So entries cost a start or a save nothing, however
// many a file holds, and a status view one entry at a time.
class EntryList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;
    const_iterator() = default;
    const Entry& operator*() const;
    const Entry* operator->() const { return &**this; }
    const_iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const const_iterator& o) const { return list_ == o.list_ && at_ == o.at_; }

   private:
    friend class EntryList;
    const_iterator(const EntryList* list, size_t at);
    void load();
    const EntryList* list_ = nullptr;
    size_t at_ = 0;    // an index into the built entries, or the offset of the next element in the text
    size_t next_ = 0;  // text: the offset after the current element
    Entry cur_;
  };

  EntryList() = default;
  // Entries given as the raw text of a JSON list that has been checked to hold entries (or nulls).
  static EntryList FromText(std::string text);

  void push_back(Entry e);
  bool empty() const;
  size_t size() const;
  const_iterator begin() const;
  const_iterator end() const;

 private:
  static constexpr size_t kEnd = static_cast<size_t>(-1);
  std::vector<Entry> built_;
  std::string text_;  // empty when the entries are built
};

// Maps a host name to its addresses. The daemon's one is SystemLookup (lookup.h).
using LookupFunc = std::function<base::Result<std::vector<base::Addr>>(const std::string& host)>;

// What the device is configured with.
struct DeviceConfig {
  std::string Text;                     // key=value lines, each ending in a line feed
  std::vector<base::Addr> Endpoints;    // gateway endpoint addresses, gateway order, each once
};

struct ServerConfig {
  std::string DNS;               // "DNS": addresses separated by commas, spaces or tabs
  std::string DeviceInternalIP;  // "device_internal_ip": address with prefix length
  std::vector<Gateway> VpnGateways;  // "vpn_gateways"
  std::optional<awg::ParamsDTO> Awg;  // "awg"
  int64_t Keepalive = 0;         // "keepalive", seconds; 0 or less means none
  bool Strict = false;           // "strict": every AmneziaWG parameter must be given
  EntryList Entries;             // "entries"

  // device_internal_ip trimmed, as a prefix, host bits kept (10.8.0.2/24 stays so). Only meaningful on
  // a configuration that Parse accepted; an invalid Prefix otherwise.
  base::Prefix Address() const;
  // The masked prefixes of every gateway, in gateway order, each once.
  base::Result<std::vector<base::Prefix>> Prefixes() const;
  // The DNS servers that parse as addresses, in order; the rest is dropped.
  std::vector<base::Addr> DNSServers() const;
  // The device configuration text for this configuration and the device's private key (standard
  // base64): one peer per gateway key, gateways that share a key merged into one (their prefixes
  // united in order, the last one's endpoint). lookup may be empty; then only literal gateway
  // addresses work.
  base::Result<DeviceConfig> UAPI(std::string_view privateKey, const LookupFunc& lookup) const;
};

// Reads one gateway object leniently (names without case, unknown members ignored); null leaves gw as
// it is. A member that is not a string is an error. The gateway reply's list has the same form.
base::Error DecodeGateway(const base::Json& v, Gateway& gw);

// The 32 bytes of a key given as standard base64 (surrounding white space removed); nullopt for
// anything else.
std::optional<std::vector<uint8_t>> DecodeKey(std::string_view text);

// Decodes and checks a configuration. Every error matches ErrInvalidConfig. The returned configuration
// has server_uri trimmed; every other member is kept as read.
base::Result<ServerConfig> Parse(std::string_view data);

// Compact JSON in the member order above: "awg" only when present, "keepalive" only when not 0,
// "strict" only when true, "entries" only when not empty, "vpn_gateways" null when empty.
std::string Marshal(const ServerConfig& cfg);

}  // namespace tessolink::vpnconfig
