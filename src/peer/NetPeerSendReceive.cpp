// NetPeer: the way of a message between the application and the connections' reliability
// layers, packets, per-connection settings and the compression layer.
#include <chrono>
#include <cstring>

#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "peer/PluginInterface.h"
#include "platform/MemoryHooks.h"

namespace qv {

namespace {

// Decides in SendNow whether a send refreshes the slot's lastReliableActivity; a kind not listed
// here counts as unreliable.
bool IsReliable(DeliveryKind kind) {
  return kind == RELIABLE || kind == RELIABLE_ORDERED || kind == RELIABLE_SEQUENCED;
}

}  // namespace

// ---- application side ----

bool NetPeer::SendBytes(const unsigned char* data, std::int32_t length, SendPriority priority, DeliveryKind delivery,
                        std::uint8_t channel, SystemAddress address, bool broadcast) {
  // The length is signed, so a negative one must be refused before the cast below turns it into a
  // huge unsigned count. Zero passes and travels as an empty message.
  if (data == nullptr || length < 0) return false;
  if (slotCount == 0 || !IsRunning()) return false;
  const std::uint32_t bitLength = static_cast<std::uint32_t>(length) * 8u;
  if (!broadcast) {
    if (address == UNASSIGNED_SYSTEM_ADDRESS) return false;
    // A system whose connection is still in progress is not linked for this test, so its sends go
    // to the router too. The router's answer is returned as it is and nothing is queued;
    // broadcasts never get here.
    if (sendRouter != nullptr && !IsLinked(address, false))
      return sendRouter->RoutedSend(data, bitLength, priority, delivery, channel, address);
  }
  QueueSend(data, bitLength, priority, delivery, channel, address, broadcast, 0);
  return true;
}

bool NetPeer::SendBuffer(const BitBuffer* message, SendPriority priority, DeliveryKind delivery, std::uint8_t channel,
                         SystemAddress address, bool broadcast) {
  // Unlike SendBytes, an empty message is refused here.
  if (message == nullptr || message->BitLength() == 0) return false;
  if (slotCount == 0 || !IsRunning()) return false;
  if (!broadcast) {
    if (address == UNASSIGNED_SYSTEM_ADDRESS) return false;
    if (sendRouter != nullptr && !IsLinked(address, false))
      return sendRouter->RoutedSend(message->Data(), message->BitLength(), priority, delivery, channel, address);
  }
  QueueSend(message->Data(), message->BitLength(), priority, delivery, channel, address, broadcast, 0);
  return true;
}

bool NetPeer::SendGathered(const unsigned char** pieces, const std::int32_t* lengths, std::int32_t pieceCount,
                           SendPriority priority, DeliveryKind delivery, std::uint8_t channel, SystemAddress address,
                           bool broadcast) {
  if (pieces == nullptr || lengths == nullptr || slotCount == 0 || !IsRunning() || pieceCount <= 0) return false;
  if (!broadcast && address == UNASSIGNED_SYSTEM_ADDRESS) return false;
  // Summed in 64 bits so that many large pieces cannot wrap before the limit is checked. Two
  // pieces of 300,000,000 bytes make 4,800,000,000 bits, more than a 32-bit bit count holds, and
  // are refused.
  std::uint64_t total = 0;
  for (std::int32_t i = 0; i < pieceCount; ++i) {
    if (lengths[i] > 0) total += static_cast<std::uint32_t>(lengths[i]);
  }
  if (total == 0) return true;
  if (total * 8u > 0xFFFFFFFFu) return false;  // no message is that long
  auto* block = static_cast<unsigned char*>(AllocateBlock(total));
  if (block == nullptr) {
    NotifyOutOfMemory("NetPeer", __LINE__);
    return true;
  }
  std::size_t offset = 0;
  for (std::int32_t i = 0; i < pieceCount; ++i) {
    // Skips exactly the pieces the sum left out, so offset ends at total. The pointer of a skipped
    // piece is not read and may be null.
    if (lengths[i] <= 0) continue;
    std::memcpy(block + offset, pieces[i], static_cast<std::size_t>(lengths[i]));
    offset += static_cast<std::size_t>(lengths[i]);
  }
  // The joined block goes into the command directly, which spares the second copy QueueSend would
  // make. The wake-up must follow EndWrite, or the update thread could look before the command is
  // there and go back to sleep.
  QueuedCommand* command = commandQueue.BeginWrite();
  *command = QueuedCommand{static_cast<std::uint32_t>(total * 8u), priority, delivery, channel, address, broadcast,
                           0, block, COMMAND_SEND};
  commandQueue.EndWrite();
  waiter.Wake();
  return true;
}

// Copies the data, so the caller may reuse its buffer as soon as this returns; the copy belongs to
// the queued command.
void NetPeer::QueueSend(const unsigned char* data, std::uint32_t bitLength, SendPriority priority,
                        DeliveryKind delivery, std::uint8_t channel, SystemAddress address, bool broadcast,
                        std::uint32_t newMode) {
  // Rounds up to whole bytes, so 13 bits take 2. Widening first keeps the addition from wrapping
  // near the 32-bit limit where size_t is 64 bits wide.
  const std::size_t byteLength = (static_cast<std::size_t>(bitLength) + 7u) / 8u;
  // An empty message still travels (the reliability layer refuses it there); give it a
  // block of one byte so that it has one at all.
  auto* copy = static_cast<unsigned char*>(AllocateBlock(byteLength > 0 ? byteLength : 1));
  if (copy == nullptr) {
    NotifyOutOfMemory("NetPeer", __LINE__);
    return;
  }
  if (byteLength > 0) std::memcpy(copy, data, byteLength);
  QueuedCommand* command = commandQueue.BeginWrite();
  *command = QueuedCommand{bitLength, priority, delivery, channel, address, broadcast, newMode, copy, COMMAND_SEND};
  commandQueue.EndWrite();
  waiter.Wake();
}

// ---- update thread ----

bool NetPeer::SendNow(unsigned char* data, std::uint32_t bitLength, SendPriority priority, DeliveryKind delivery,
                      std::uint8_t channel, SystemAddress address, bool broadcast, bool mayKeepData, TimeUs now) {
  const std::uint32_t byteLength = (bitLength + 7u) / 8u;
  std::uint32_t single = 0;
  std::uint32_t last = 0;
  // Settles the recipients before anything is sent: single and last bound the loop below, and last
  // must be a real recipient because it alone may be given the caller's block. In a broadcast with
  // slots 0, 2 and 5 in use and the excluded address in 5, last is 2.
  if (!broadcast) {
    const std::int32_t index = SlotIndexOf(address);
    if (index < 0) return false;
    const RemoteSystem& slot = remoteSystemList[index];
    if (!slot.inUse || IsClosingMode(slot.mode)) return false;
    single = static_cast<std::uint32_t>(index);
    last = single;
  } else {
    bool any = false;
    for (std::uint32_t i = 0; i < slotCount; ++i) {
      const RemoteSystem& slot = remoteSystemList[i];
      if (slot.inUse && slot.systemAddress != UNASSIGNED_SYSTEM_ADDRESS && slot.systemAddress != address) {
        last = i;
        any = true;
      }
    }
    if (!any) return false;
  }

  bool kept = false;
  const TimeMs nowMs = static_cast<TimeMs>(now / 1000u);
  for (std::uint32_t i = broadcast ? 0 : single; i <= last; ++i) {
    RemoteSystem& slot = remoteSystemList[i];
    if (broadcast &&
        (!slot.inUse || slot.systemAddress == UNASSIGNED_SYSTEM_ADDRESS || slot.systemAddress == address))
      continue;
    // Counted once for each recipient, as packedBytesOut is, so a broadcast to three systems adds
    // its bytes three times.
    if (countByteFrequencies.load()) {
      for (std::uint32_t b = 0; b < byteLength; ++b) ++byteFrequencies[data[b]];
      plainBytesOut += byteLength;
    }
    const std::uint32_t mtu = static_cast<std::uint32_t>(slot.mtu);
    // The encoder takes whole bytes, so the unused bits of a partial last byte are encoded as
    // well. The encoded buffer dies at the end of this block, hence the layer is told to copy it,
    // and the caller's data is never kept on this path.
    if (outgoingTree) {
      BitBuffer encoded;
      outgoingTree->EncodeBytes(data, byteLength, encoded);
      packedBytesOut += encoded.ByteLength();
      slot.reliability.Send(encoded.Data(), encoded.BitLength(), priority, delivery, channel, true, mtu, now);
    } else {
      // Earlier recipients get copies because the data must stay intact until the last one.
      // Ownership moves only when that last Send succeeds.
      const bool keep = mayKeepData && !kept && i == last;
      if (slot.reliability.Send(data, bitLength, priority, delivery, channel, !keep, mtu, now) && keep) kept = true;
    }
    if (IsReliable(delivery)) slot.lastReliableActivity = nowMs;
    slot.touched = true;
  }
  // Reports ownership, not success: true means the reliability layer now holds data and the caller
  // must not free it. False also follows a send that went out by copy.
  return kept;
}

// ---- receiving ----

InboundPacket* NetPeer::NextPacket() {
  // Remote calls are run and freed here, and the loop then tries the next packet, so a queue
  // holding nothing but calls yields null.
  for (;;) {
    // Packets that passed the plug-ins while a blocking Call waited come first: they are older.
    InboundPacket* packet = TakePassedPacket();
    // Skipped when a passed packet was found, so the plug-ins get no Tick on that round.
    if (packet == nullptr) packet = TakePacket();
    if (packet == nullptr) return nullptr;
    // The call id stands first or directly behind a time prefix. The strict comparison guarantees
    // that the byte after the prefix exists.
    const bool isCall = packet->byteCount >= 1 &&
                        (packet->data[0] == MSG_REMOTE_CALL ||
                         (packet->byteCount > TIME_PREFIX_BYTES && packet->data[0] == MSG_TIME_PREFIX &&
                          packet->data[TIME_PREFIX_BYTES] == MSG_REMOTE_CALL));
    if (!isCall) return packet;
    RunCall(packet);
    FreePacket(packet);
  }
}

bool NetPeer::WaitForPacket(int timeoutMs) {
  // arrivalsPending covers only packets not yet moved to receiveQueue, so these two queues must be
  // looked at first, or the wait could sleep with a packet at hand.
  if (!receiveQueue.IsEmpty() || !passedDuringCall.IsEmpty()) return true;
  return WaitForArrival(timeoutMs);
}

bool NetPeer::WaitForArrival(int timeoutMs) {
  if (arrivalsPending.load() > 0) return true;
  std::unique_lock<std::mutex> lock(arrivalLock);
  applicationWaiting.store(true);
  // The wait tests this before sleeping and after every wake-up, so a spurious wake-up does not
  // end it and a packet that came since the quick check above is noticed.
  const auto ready = [this] { return arrivalsPending.load() > 0 || stopRequested.load(); };
  if (timeoutMs < 0) {
    arrivalSignal.wait(lock, ready);
  } else {
    arrivalSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  }
  applicationWaiting.store(false);
  // Tells whether a packet is there, not why the wait ended; a stop or a time-out with nothing
  // pending gives false.
  return arrivalsPending.load() > 0;
}

InboundPacket* NetPeer::TakePacket() {
  if (!IsRunning()) return nullptr;
  // Runs once per call, before the queues are read, so a packet that a plug-in queues locally in
  // its Tick can be returned by this same call.
  for (unsigned i = 0; i < plugins.Size(); ++i) plugins[i]->Tick(this);
  for (;;) {
    while (InboundPacket** published = arrivals.BeginRead()) {
      receiveQueue.Push(*published);
      arrivals.EndRead();
      arrivalsPending.fetch_sub(1);
    }
    if (receiveQueue.IsEmpty()) return nullptr;
    InboundPacket* packet = receiveQueue.Pop();
    // fetch_sub returns the old total, so the size is subtracted again. With 5000 bytes waiting, a
    // packet of 1200 leaves 3800; under a limit of 4000 a paused update thread is woken.
    const std::uint64_t left = arrivalBytes.fetch_sub(packet->byteCount) - packet->byteCount;
    if (readingPaused.load() && left < arrivalLimit.load()) waiter.Wake();  // room again: read the sockets
    // Done before the plug-ins run, so they and the program both see local time.
    if (packet->byteCount >= TIME_PREFIX_BYTES && packet->data[0] == MSG_TIME_PREFIX) ConvertTimePrefix(packet);
    if (packet->byteCount >= 1 && packet->data[0] == MSG_REMOTE_CALL_REPLY) {
      CaptureReply(packet);  // only a blocking call waits for these
      FreePacket(packet);
      continue;
    }
    bool taken = false;
    for (unsigned i = 0; i < plugins.Size() && !taken; ++i) {
      // The first plug-in that takes the packet ends the round. With PLUGIN_STOP_AND_KEEP the
      // packet is not freed here and is the plug-in's to release; either way the outer loop goes
      // on to the next packet.
      switch (plugins[i]->HandleMessage(this, packet)) {
        case PLUGIN_STOP_AND_RELEASE:
          FreePacket(packet);
          taken = true;
          break;
        case PLUGIN_STOP_AND_KEEP:
          taken = true;
          break;
        default:
          break;
      }
    }
    if (!taken) return packet;
  }
}

void NetPeer::ConvertTimePrefix(InboundPacket* packet) {
  const TimeMs remote = LoadLe32(packet->data + ID_BYTES);
  // Unsigned arithmetic handles both signs: a sender 500 ms ahead turns 10500 into 10000, and an
  // offset of -500 adds 500.
  StoreLe32(packet->data + ID_BYTES, remote - static_cast<TimeMs>(ClockOffsetOf(packet->sender)));
}

void NetPeer::FreePacket(InboundPacket* packet) { ReleasePacket(packet); }

InboundPacket* NetPeer::MakePacket(std::uint32_t byteLength) { return AllocatePacket(byteLength); }

void NetPeer::QueueLocalPacket(InboundPacket* packet, bool atHead) {
  if (packet == nullptr) return;
  // TakePacket subtracts this size later; without the addition the unsigned total would wrap to a
  // huge value.
  arrivalBytes.fetch_add(packet->byteCount);  // handed out through TakePacket like the rest
  if (atHead) {
    receiveQueue.InsertAt(packet, 0);
  } else {
    receiveQueue.Push(packet);
  }
}

// ---- per-connection settings ----

void NetPeer::SetPartProgressInterval(std::int32_t interval) {
  MutexLock guard(slotLock);
  partProgressInterval = interval;
  for (std::uint32_t i = 0; i < slotCount; ++i)
    remoteSystemList[i].reliability.SetProgressInterval(static_cast<std::uint32_t>(interval));
  TouchAllSlots();
}

void NetPeer::SetUnreliableExpiry(TimeMs ms) {
  MutexLock guard(slotLock);
  unreliableExpiryMs = ms;
  for (std::uint32_t i = 0; i < slotCount; ++i) remoteSystemList[i].reliability.SetUnreliableExpiryMs(ms);
  TouchAllSlots();
}

void NetPeer::SetSendRateLimit(std::uint32_t bitsPerSecond) {
  MutexLock guard(slotLock);
  // Only stored here, not handed to each reliability layer as the two settings above are.
  sendRateLimit = bitsPerSecond;
  TouchAllSlots();
  waiter.Wake();
}

void NetPeer::SetSendRouter(SendRouter* router) { sendRouter = router; }

SendRouter* NetPeer::ClearSendRouter(SendRouter* router) {
  SendRouter* previous = sendRouter;
  if (previous == router) sendRouter = nullptr;
  // The caller learns from the result whether its router was the one installed; a different router
  // stays in place.
  return previous;
}

// ---- compression ----

void NetPeer::SetCountByteFrequencies(bool on) { countByteFrequencies.store(on); }

bool NetPeer::GetByteFrequencies(std::uint32_t out[256]) {
  if (IsRunning() || !countByteFrequencies.load() || out == nullptr) return false;
  std::memcpy(out, byteFrequencies, sizeof byteFrequencies);
  return true;
}

bool NetPeer::BuildCompression(const std::uint32_t frequencies[256], bool forIncoming) {
  // SendNow reads the outgoing tree without a lock, so trees may change only while the peer is
  // stopped.
  if (IsRunning() || frequencies == nullptr) return false;
  auto tree = std::make_unique<HuffmanCodeTree>();
  tree->BuildFromFrequencies(frequencies);
  (forIncoming ? incomingTree : outgoingTree) = std::move(tree);
  return true;
}

bool NetPeer::DropCompression(bool forIncoming) {
  if (IsRunning()) return false;
  (forIncoming ? incomingTree : outgoingTree).reset();
  return true;
}

float NetPeer::OutgoingCompressionRatio() {
  const std::uint32_t plain = plainBytesOut.load();
  // plainBytesOut grows only while byte counting is on, so without counting the result stays 0.
  // Sending 1000 raw bytes as 600 gives 0.6; the incoming ratio is the other way up, about 1.67
  // for the same data.
  return plain == 0 ? 0.0f : static_cast<float>(packedBytesOut.load()) / static_cast<float>(plain);
}

float NetPeer::IncomingCompressionRatio() {
  const std::uint32_t packed = packedBytesIn.load();
  return packed == 0 ? 0.0f : static_cast<float>(plainBytesIn.load()) / static_cast<float>(packed);
}

}  // namespace qv
