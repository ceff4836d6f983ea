// MSG_FILE_SET_HEADER, MSG_FILE_SET_ENTRY and the entry inside MSG_PART_PROGRESS, fed to a
// FileListTransfer through the RecordingPeer test double. Two sets are registered (ids 0
// and 1, from one sender). The input is a series of chunks: a 16-bit little-endian length,
// a kind byte, then that many bytes. The kind picks the message type (or leaves the bytes
// raw), the sender, and how the callbacks answer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/support/RecordingPeer.h"
#include "filetransfer/FileListTransfer.h"
#include "peer/MessageIdentifiers.h"
#include "platform/MemoryHooks.h"
#include "serialize/StringCompressor.h"

namespace {

class Callback : public qv::FileListTransferCBInterface {
 public:
  bool FileArrived(qv::OnFileStruct* file) override {
    // Touch every byte the record claims, so a short block shows up under ASan.
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; file->data != nullptr && i < file->dataLength; ++i) sum += file->data[i];
    checksum += sum;
    if (file->path[qv::ON_FILE_PATH_CAPACITY - 1] != '\0') __builtin_trap();
    if (!keep || file->data == nullptr) return true;
    qv::ReleaseBlock(file->data);  // taken over, and done with
    return false;
  }
  void FileProgress(qv::OnFileStruct* file, std::uint32_t, std::uint32_t, std::uint32_t) override {
    if (file->data != nullptr) __builtin_trap();
  }
  bool SetComplete() override { return complete; }

  bool keep = false;
  bool complete = true;
  std::uint32_t checksum = 0;
};

}  // namespace

// One reference for the whole run, as a peer would hold it: the default code is built once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::StringCompressor::AcquireShared();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qv::SystemAddress server = qv::test::TestAddress(60123);
  const qv::SystemAddress stranger = qv::test::TestAddress(60124);
  Callback first, second;
  qv::test::RecordingPeer peer;
  peer.connected = {server, stranger};
  {
    qv::FileListTransfer transfer;
    peer.AddPlugin(&transfer);
    transfer.ExpectFileSet(&first, false, server);
    transfer.ExpectFileSet(&second, false, server);

    std::size_t at = 0;
    while (at + 3 <= size) {
      const std::size_t length = data[at] | (std::size_t{data[at + 1]} << 8);
      const std::uint8_t kind = data[at + 2];
      at += 3;
      const std::size_t n = length < size - at ? length : size - at;
      std::vector<unsigned char> message(data + at, data + at + n);
      at += n;
      switch (kind & 3) {
        case 0: message.insert(message.begin(), qv::MSG_FILE_SET_HEADER); break;
        case 1: message.insert(message.begin(), qv::MSG_FILE_SET_ENTRY); break;
        case 2: {  // a progress report whose first part is an entry
          std::vector<unsigned char> prefix{qv::MSG_PART_PROGRESS, 1, 0, 0, 0, 9, 0, 0, 0};
          const auto partLength = static_cast<std::uint32_t>(message.size() + 1 + (kind >> 5));  // may overstate
          for (int i = 0; i < 4; ++i) prefix.push_back(static_cast<unsigned char>(partLength >> (8 * i)));
          prefix.push_back(qv::MSG_FILE_SET_ENTRY);
          message.insert(message.begin(), prefix.begin(), prefix.end());
          break;
        }
        default: break;  // raw
      }
      first.keep = (kind & 4) != 0;
      second.complete = (kind & 8) != 0;
      const qv::SystemAddress sender = (kind & 16) != 0 ? stranger : server;
      qv::InboundPacket* packet = peer.Packet(message, sender);
      if (peer.Offer(packet) == qv::PLUGIN_CONTINUE) peer.FreePacket(packet);
    }
    peer.NextPacket();  // a Tick over whatever is left
  }
  if (peer.packetsMade != peer.packetsFreed) __builtin_trap();
  return 0;
}
