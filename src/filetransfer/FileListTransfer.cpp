#include "filetransfer/FileListTransfer.h"

#include <cstring>
#include <memory>

#include "peer/InboundPacket.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeerInterface.h"
#include "platform/MemoryHooks.h"
#include "serialize/BitBuffer.h"
#include "serialize/HuffmanCodeTree.h"
#include "serialize/StringCompressor.h"

namespace qv {

// One registered set.
struct FileListTransfer::FileReceiver {
  FileListTransferCBInterface* handler = nullptr;           // the set's callback
  SystemAddress allowedSender = UNASSIGNED_SYSTEM_ADDRESS;  // messages from elsewhere are ignored
  std::unique_ptr<HuffmanCodeTree> decoder;                 // code of a compressed set, made by its header
  std::uint32_t filesInSet = 0;                             // from the header; 0 until it arrives
  std::uint32_t setSentLength = 0;                          // from the header
  std::uint32_t setDataLength = 0;                          // from the header
  bool headerReceived = false;                              // the header has arrived
  bool ownsHandler = false;                                 // destroy handler when the set is dropped
  bool isCompressed = false;                                // from the header
};

namespace {

// The entry inside a MSG_PART_PROGRESS starts after the 13-byte progress prefix.
constexpr std::uint32_t PROGRESS_ENTRY_OFFSET = PART_PROGRESS_HEADER_BYTES;

}  // namespace

FileListTransfer::~FileListTransfer() { CancelAll(); }

std::uint16_t FileListTransfer::ExpectFileSet(FileListTransferCBInterface* handler, bool ownsHandler,
                                              SystemAddress sender) {
  if (handler == nullptr || peer_ == nullptr || !peer_->IsLinked(sender, false)) return INVALID_SET_ID;
  const std::uint16_t setId = nextSetId_;
  if (receivers_.Has(setId)) DropReceiver(setId);  // wrapped round onto a set still open
  auto* receiver = new FileReceiver();
  receiver->handler = handler;
  receiver->allowedSender = sender;
  receiver->ownsHandler = ownsHandler;
  receivers_.Set(setId, receiver);
  nextSetId_ = setId == INVALID_SET_ID - 1 ? 0 : static_cast<std::uint16_t>(setId + 1);
  return setId;
}

bool FileListTransfer::IsExpecting(std::uint16_t setId) const { return receivers_.Has(setId); }

void FileListTransfer::CancelReceivesFrom(SystemAddress address) {
  // Ascending by id; a Released callback may change the map, so look again after each drop.
  for (unsigned i = 0; i < receivers_.Size();) {
    if (receivers_.ValueAt(i)->allowedSender == address) {
      DropReceiver(receivers_.KeyAt(i));
      i = 0;
    } else {
      ++i;
    }
  }
}

void FileListTransfer::CancelAll() {
  while (receivers_.Size() > 0) DropReceiver(receivers_.KeyAt(0));
}

FileListTransfer::FileReceiver* FileListTransfer::FindReceiver(std::uint16_t setId, SystemAddress sender) const {
  if (!receivers_.Has(setId)) return nullptr;
  FileReceiver* receiver = receivers_.Get(setId);
  return receiver->allowedSender == sender ? receiver : nullptr;
}

void FileListTransfer::DropReceiver(std::uint16_t setId) {
  if (!receivers_.Has(setId)) return;
  FileReceiver* receiver = receivers_.Get(setId);
  // Out of the map first, so a callback below that looks at the sets no longer finds it.
  receivers_.Delete(setId);
  receiver->handler->Released();
  if (receiver->ownsHandler) delete receiver->handler;
  delete receiver;  // its decoder frees the code
}

void FileListTransfer::Attached(NetPeerInterface* peer) { peer_ = peer; }

void FileListTransfer::PeerStopping(NetPeerInterface* peer) {
  (void)peer;
  CancelAll();
}

void FileListTransfer::ConnectionClosing(NetPeerInterface* peer, SystemAddress address) {
  (void)peer;
  CancelReceivesFrom(address);
}

void FileListTransfer::Tick(NetPeerInterface* peer) {
  (void)peer;
  // Visit each id in ascending order once. Poll may drop or add sets (its own or others),
  // so the next set is found by id rather than by position.
  bool first = true;
  std::uint16_t lastId = 0;
  for (;;) {
    unsigned index = 0;
    while (index < receivers_.Size() && !first && receivers_.KeyAt(index) <= lastId) ++index;
    if (index >= receivers_.Size()) return;
    first = false;
    lastId = receivers_.KeyAt(index);
    FileReceiver* receiver = receivers_.ValueAt(index);
    if (!receiver->handler->Poll()) DropReceiver(lastId);
  }
}

PluginVerdict FileListTransfer::HandleMessage(NetPeerInterface* peer, InboundPacket* packet) {
  (void)peer;
  if (packet == nullptr || packet->byteCount == 0 || packet->data == nullptr) return PLUGIN_CONTINUE;
  switch (packet->data[0]) {
    case MSG_DISCONNECTED:
    case MSG_CONNECTION_LOST:
      CancelReceivesFrom(packet->sender);
      return PLUGIN_CONTINUE;
    case MSG_PART_PROGRESS:
      if (packet->byteCount > PROGRESS_ENTRY_OFFSET && packet->data[PROGRESS_ENTRY_OFFSET] == MSG_FILE_SET_ENTRY) {
        OnEntry(*packet, true);
        return PLUGIN_STOP_AND_RELEASE;
      }
      return PLUGIN_CONTINUE;
    case MSG_FILE_SET_HEADER:
      OnHeader(*packet);
      return PLUGIN_STOP_AND_RELEASE;
    case MSG_FILE_SET_ENTRY:
      OnEntry(*packet, false);
      return PLUGIN_STOP_AND_RELEASE;
    default:
      return PLUGIN_CONTINUE;
  }
}

void FileListTransfer::OnHeader(const InboundPacket& packet) {
  BitBuffer in(packet.data, packet.byteCount, false);
  in.SkipBits(8);
  std::uint16_t setId = 0;
  if (!in.Extract(setId)) return;
  FileReceiver* receiver = FindReceiver(setId, packet.sender);
  if (receiver == nullptr) return;

  bool hasFiles = false;
  in.ExtractFlag(hasFiles);  // a missing bit counts as 0
  if (!hasFiles) {
    // An empty set: one all-zero record, and the set stays registered.
    OnFileStruct empty;
    std::memset(&empty, 0, sizeof empty);
    empty.setId = setId;
    receiver->handler->FileArrived(&empty);
    return;
  }

  // Read everything first; the set changes only when the whole header is there.
  bool compressed = false;
  if (!in.ExtractFlag(compressed)) return;
  std::uint32_t frequencies[256];
  std::uint32_t filesInSet = 0;
  std::uint32_t setDataLength = 0;
  std::uint32_t setSentLength = 0;
  if (compressed) {
    for (std::uint32_t& frequency : frequencies) {
      if (!in.ExtractPackedValue(frequency)) return;
    }
    if (!in.ExtractPackedValue(filesInSet) || !in.ExtractPackedValue(setDataLength) ||
        !in.ExtractPackedValue(setSentLength)) {
      return;
    }
    // Built before anything else changes; the header is complete at this point.
    if (receiver->decoder == nullptr) receiver->decoder = std::make_unique<HuffmanCodeTree>();
    receiver->decoder->BuildFromFrequencies(frequencies);
  } else {
    if (!in.ExtractPackedValue(filesInSet) || !in.ExtractPackedValue(setDataLength)) return;
    setSentLength = setDataLength;
  }
  receiver->isCompressed = compressed;
  receiver->filesInSet = filesInSet;
  receiver->setDataLength = setDataLength;
  receiver->setSentLength = setSentLength;
  receiver->headerReceived = true;
}

void FileListTransfer::OnEntry(const InboundPacket& packet, bool progressMode) {
  BitBuffer in(packet.data, packet.byteCount, false);
  std::uint32_t partsReceived = 0;
  std::uint32_t partsTotal = 0;
  std::uint32_t partLength = 0;
  in.SkipBits(8);
  if (progressMode) {
    if (!in.Extract(partsReceived) || !in.Extract(partsTotal) || !in.Extract(partLength)) return;
    // Only the first part's bytes belong to the entry.
    if (partLength < packet.byteCount - PROGRESS_ENTRY_OFFSET) {
      in.SetBitLength((PROGRESS_ENTRY_OFFSET + partLength) * 8u);
    }
    in.SkipBits(8);  // the entry's own identifier
  }

  std::uint8_t context = 0;
  std::uint16_t setId = 0;
  if (!in.Extract(context) || !in.Extract(setId)) return;
  FileReceiver* receiver = FindReceiver(setId, packet.sender);
  if (receiver == nullptr) return;

  OnFileStruct file;
  std::memset(&file, 0, sizeof file);
  std::uint32_t codedBits = 0;
  if (!in.ExtractPackedValue(file.indexInSet) || !in.ExtractPackedValue(file.dataLength)) return;
  if (receiver->isCompressed) {
    if (!in.ExtractPackedValue(codedBits)) return;
    file.sentLength = static_cast<std::uint32_t>((std::uint64_t{codedBits} + 7u) / 8u);
  } else {
    file.sentLength = file.dataLength;
  }
  {
    StringCompressorReference compressor;
    if (!compressor->UnpackString(file.path, static_cast<std::int32_t>(ON_FILE_PATH_CAPACITY), in, 0)) return;
  }
  file.setId = setId;
  file.context = context;
  file.filesInSet = receiver->filesInSet;
  file.setSentLength = receiver->setSentLength;
  file.setDataLength = receiver->setDataLength;

  if (progressMode) {
    receiver->handler->FileProgress(&file, partsReceived, partsTotal, partLength);
    return;
  }

  // The data must be in the message before a byte is allocated for it. Each coded byte
  // takes at least the shortest code's bits, which bounds what B bits can decode to.
  in.AlignReadPosition();
  if (receiver->isCompressed) {
    if (codedBits > in.UnreadBits()) return;
    if (std::uint64_t{file.dataLength} * receiver->decoder->ShortestCodeBits() > codedBits) return;
  } else if (std::uint64_t{file.dataLength} * 8u > in.UnreadBits()) {
    return;
  }
  // Never a null block, not even for an empty file: handlers tell "no data" by null.
  auto* data = static_cast<unsigned char*>(AllocateBlock(file.dataLength > 0 ? file.dataLength : 1));
  if (data == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return;
  }
  if (receiver->isCompressed) {
    if (receiver->decoder->DecodeBytes(in, codedBits, file.dataLength, data) != file.dataLength) {
      ReleaseBlock(data);
      return;
    }
  } else if (file.dataLength > 0) {
    in.ExtractBytes(data, file.dataLength);  // length checked above
  }
  file.data = data;

  const std::uint64_t position = std::uint64_t{file.indexInSet} + 1u;
  if (receiver->handler->FileArrived(&file)) ReleaseBlock(data);
  // The callback may have cancelled sets; go on only if this one is still the same.
  if (!receivers_.Has(setId) || receivers_.Get(setId) != receiver) return;
  if (position == receiver->filesInSet && !receiver->handler->SetComplete()) DropReceiver(setId);
}

}  // namespace qv
