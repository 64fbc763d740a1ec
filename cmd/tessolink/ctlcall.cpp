// The default socket call: one request through the control client, with no deadline of its own (each
// command's reply deadline limits it).
#include "base/context.h"
#include "cli.h"
#include "proto/client.h"
#include "proto/errors.h"

namespace tessolink::cli {
namespace {

bool isDialError(const base::Error& e) {
  return base::Is(e, proto::ErrDaemonNotReachable) || base::Is(e, proto::ErrPermissionDenied);
}

}  // namespace

base::Result<proto::Response> DefaultCtlCall(const std::string& socketPath, std::string_view command,
                                             const std::optional<proto::RawJson>& data) {
  auto client = proto::Dial(socketPath);
  if (!client) return base::Unexpected(NotReachable(client.error()));
  const base::Context ctx = base::Context::Background();
  proto::CallResult r = data ? client->Call(ctx, command, *data) : client->Call(ctx, command);
  client->Close();
  if (!r.err) return std::move(r.response);
  // The daemon answered: its refusal is the reply's business, not a transport failure.
  if (proto::IsRemoteError(r.err)) return std::move(r.response);
  if (isDialError(r.err)) return base::Unexpected(NotReachable(r.err));
  return base::Unexpected(r.err);
}

}  // namespace tessolink::cli
