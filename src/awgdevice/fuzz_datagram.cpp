// Received datagrams of any size and content: the classifier and every message parser
// (handshake initiation and response, cookie reply, transport data) of a configured device.
#include <cstdint>
#include <cstring>

#include "awgdevice/config.h"
#include "awgdevice/crypto.h"
#include "awgdevice/memory.h"
#include "awgdevice/testing_hooks.h"
#include "awgdevice/wire.h"

using namespace tessolink::awgdevice;

namespace {

struct Fixture {
  std::shared_ptr<MemoryNetwork> net = MemoryNetwork::Create();
  std::unique_ptr<Device> plain, awg;
  Fixture() {
    crypto::Init();
    Endpoint host;
    host.family = 4;
    host.addr[0] = 10;
    host.addr[3] = 1;
    uint8_t priv[32], peer_priv[32], peer_pub[32];
    crypto::GeneratePrivate(priv);
    crypto::GeneratePrivate(peer_priv);
    crypto::PublicKey(peer_pub, peer_priv);
    std::string peer = "public_key=" + HexKey(peer_pub) + "\nendpoint=10.0.0.2:1\nallowed_ip=0.0.0.0/0\n";
    plain = NewDevice(std::make_unique<MemoryTun>("f", 1420), net->NewBind(host), nullptr);
    plain->IpcSet("private_key=" + HexKey(priv) + "\n" + peer);
    host.addr[3] = 2;
    awg = NewDevice(std::make_unique<MemoryTun>("g", 1420), net->NewBind(host), nullptr);
    awg->IpcSet("private_key=" + HexKey(priv) + "\njc=2\njmin=1\njmax=9\ns1=7\ns2=9\nh1=11\nh2=22\nh3=33\nh4=44\n" +
                peer);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size < 1) return 0;
  uint8_t mode = data[0];
  ++data;
  --size;
  // Guide the fuzzer to the sizes and header values the classifier looks for.
  std::vector<uint8_t> msg(data, data + size);
  static const size_t kSizes[] = {148, 92, 64, 32, 7 + 148, 9 + 92};
  if (mode & 0x80) msg.resize(kSizes[(mode >> 4) % 6]);
  AwgParams p;
  Classify(p, msg.data(), msg.size());
  Endpoint from;
  from.family = (mode & 1) ? 6 : 4;
  from.addr[0] = 10;
  from.port = static_cast<uint16_t>(1 + mode);
  DeliverForTesting((mode & 2) ? *f.awg : *f.plain, msg.data(), msg.size(), from, (mode & 4) != 0);
  return 0;
}
