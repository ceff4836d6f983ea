// Arbitrary datagrams into a connection's reliability layer, with and without a link key.
//
// Input: one mode byte, then datagrams as [length (1 byte)][time step (1 byte)][bytes].
// Mode bit 0: a link key is set; bit 1: with a key, the harness seals each datagram itself,
// so that the parser behind the opening is reached; bit 2: a small receive budget; bit 3:
// progress reports after every fragment; bit 4: the fast pacing (hostile acknowledgement
// blocks meet its rate and in-flight accounting). Between datagrams the layer sends (so that
// acknowledgements meet messages awaiting them) and its output queue is drained.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Assert.h"
#include "platform/MemoryHooks.h"
#include "reliability/ReliabilityLayer.h"
#include "secure/DataBlockEncryptor.h"

namespace {

class NullSink : public qv::DatagramSink {
 public:
  void SendDatagram(const unsigned char*, std::uint32_t, qv::SystemAddress) override {}
};

constexpr qv::SystemAddress PEER{0x0100007Fu, 7777};
constexpr unsigned char KEY[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  qv::TimeUs now = 1000000;
  qv::ReliabilityLayer layer(now);
  NullSink sink;
  qv::DataBlockEncryptor sealer;
  if (mode & 1) {
    layer.SetLinkKey(KEY);
    sealer.InstallKey(KEY);
  }
  if (mode & 4) layer.SetReceiveBudget(16 * 1024);
  if (mode & 8) layer.SetProgressInterval(1);
  if (mode & 16) layer.SetPacing(qv::PACING_FAST, now);

  // Messages awaiting acknowledgement, so that acknowledgement blocks have work to do.
  unsigned char payload[200] = {};
  for (int i = 0; i < 8; ++i)
    layer.Send(payload, (i % 2 ? 200 : 40) * 8, qv::PRIORITY_HIGH, i % 5, 0, true, qv::DEFAULT_MTU, now);
  layer.Update(sink, PEER, qv::DEFAULT_MTU, ++now, 0, nullptr);

  std::size_t at = 1;
  std::vector<unsigned char> datagram;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 2);
    now += static_cast<qv::TimeUs>(data[at + 1]) * 10000u;
    datagram.assign(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    std::uint32_t handed = static_cast<std::uint32_t>(datagram.size());
    if ((mode & 3) == 3 && !datagram.empty()) {
      datagram.resize(datagram.size() + qv::DATA_BLOCK_MAX_GROWTH);
      sealer.EncryptBlocks(datagram.data(), handed, datagram.data(), handed);
    }
    layer.HandleDatagram(datagram.data(), handed, PEER, nullptr, now);
    QV_ASSERT(layer.ReceiveHeld() <= layer.ReceiveBudget());
    QV_ASSERT(layer.Fast().Pipe() <= layer.Fast().InFlight());
    layer.Update(sink, PEER, qv::DEFAULT_MTU, now, 0, nullptr);
    unsigned char* message = nullptr;
    while (layer.Receive(&message) != 0) qv::ReleaseBlock(message);
  }
  layer.ReadStats();
  return 0;
}
