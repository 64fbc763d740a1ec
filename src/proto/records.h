#pragma once
// The control protocol's records, shared by the daemon and both front ends. Members are declared in the
// order in which they are written on the wire.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace tessolink::proto {

// A raw JSON value carried on unchanged: the text of one value, or empty when absent.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
};

struct Request {
  std::string cmd;
  RawJson data;  // omitempty
};

struct Peer {
  std::string publicKeyHex;   // public_key_hex
  base::Time lastHandshake;   // last_handshake, omitzero
  uint64_t rxBytes = 0;       // rx_bytes
  uint64_t txBytes = 0;       // tx_bytes
};

struct Gateway {
  std::string name;             // name
  std::string publicKeyHex;     // public_key_hex
  std::string serverPublicKey;  // server_public_key, omitempty
  std::string serverUri;        // server_uri, omitempty
};

// The tunnel's status as the connection manager reports it (the first members of StatusView).
struct Status {
  std::string state;                       // state
  std::string health;                      // health
  std::string message;                     // message, omitempty
  base::Time since;                        // since, omitzero
  std::optional<std::vector<Peer>> peers;  // peers: null when absent
  std::string error;                       // error, omitempty
};

struct StatusView {
  Status status;                              // embedded: its members come first
  std::string owner;                          // owner: "you", "other" or "none"
  std::optional<std::vector<Gateway>> gateways;  // gateways: null when absent (the daemon always sets a list)
  std::string myPublicKey;                    // my_public_key, omitempty
  std::string deviceIp;                       // device_ip, omitempty
};

struct Response {
  bool ok = false;
  std::string error;                 // omitempty
  std::optional<StatusView> status;  // omitted when absent
  RawJson data;                      // omitempty
};

struct SessionInfo {
  bool signedIn = false;      // signed_in
  std::string username;       // username
  std::string domain;         // domain
  bool resetRequired = false; // reset_required
  std::string provider;       // provider, omitempty
};

struct LoginOutcome {
  std::string username;        // username
  bool resetRequired = false;  // reset_required
};

struct PageRequest {
  int64_t page = 0;
};

struct LoginData {
  std::string domain, username, password;
};

struct LoginSSOData {
  std::string domain, provider, idToken;  // id_token
};

struct ChangePasswordData {
  std::string oldPassword;  // old
  std::string newPassword;  // new
};

// Data records carried by "usage", "content", "notifications" and "profile".
struct Daily {
  std::string day;               // day
  double percentOfBusiest = 0;   // percent_of_busiest
  double percentOfDay = 0;       // percent_of_day
};

struct ContentItem {
  int64_t id = 0;           // id
  std::string createdAt;    // created_at
  std::string fileName;     // file_name
  std::string attachment;   // attachment
  std::string fileSize;     // file_size
};

struct ContentPage {
  int64_t count = 0;               // count
  int64_t nextPage = 0;            // next_page
  std::vector<ContentItem> items;  // items, never null
};

struct Notification {
  int64_t id = 0;                // id
  int64_t announcementId = 0;    // announcement_id
  std::string announcementType;  // announcement_type
  std::string title;             // title
  std::string message;           // message
  std::string createdAt;         // created_at
};

struct NotificationPage {
  int64_t count = 0;                // count
  int64_t nextPage = 0;             // next_page
  std::vector<Notification> items;  // items, never null
};

struct ProfileDevice {
  int64_t id = 0;                // id
  std::string name;              // name
  std::string deviceName;        // device_name
  std::string deviceModel;       // device_model
  std::string os;                // os
  std::string uuid;              // uuid
  std::string deviceType;        // device_type
  std::string deviceIp;          // device_ip
  std::string internalIp;        // internal_ip
  std::string devicePublicKey;   // device_public_key
  std::string ownership;         // ownership
  bool isActive = false;         // is_active
  std::string createdAt;         // created_at
  std::string enrollmentType;    // enrollment_type
};

// The account profile; the daemon calls it ProfileData.
struct Profile {
  std::string username;        // username
  std::string email;           // email
  std::string contactNumber;   // contact_number
  std::string groupName;       // group_name
  std::optional<std::vector<ProfileDevice>> devices;  // devices: null when the server sent none
};
using ProfileData = Profile;

}  // namespace tessolink::proto
