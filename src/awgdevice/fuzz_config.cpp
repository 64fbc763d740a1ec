// Configuration text of any content, through the parser, a device and the socket handler.
#include <cstdint>
#include <string>

#include "awgdevice/config.h"
#include "awgdevice/memory.h"
#include "awgdevice/uapi.h"

using namespace tessolink::awgdevice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto net = MemoryNetwork::Create();
  static std::unique_ptr<Device> dev = [] {
    Endpoint host;
    host.family = 4;
    host.addr[0] = 10;
    return NewDevice(std::make_unique<MemoryTun>("c", 1420), net->NewBind(host), nullptr);
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  ConfigChange change;
  std::string err = ParseConfig(text, &change);
  if (err.empty()) (void)change.MergeAwg(AwgParams{}).Check();
  std::string set_err = dev->IpcSet(text);
  // The device refuses whatever the parser refuses.
  if (!err.empty() && set_err.empty()) __builtin_trap();
  std::string state;
  if (!dev->IpcGet(&state).empty()) __builtin_trap();
  std::string e;
  (void)UapiHandle(dev.get(), "set=1", text, &e);
  if (size > 0 && data[0] == 'R') (void)dev->IpcSet("replace_peers=true\n");  // keep the state small
  return 0;
}
