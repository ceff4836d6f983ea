// NetPeer: the remote-system slots, their lookups, the connected control messages (pings,
// pongs, the two messages that complete a connection) and the queries on connections.
#include <cstring>

#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "platform/Assert.h"

namespace qv {

// ---- lookups ----

RemoteSystem* NetPeer::FindSlotLocked(SystemAddress address, bool inUseOnly) {
  // The caller must hold slotLock. A freed slot keeps its address, so one address can sit both in
  // a live slot and in an older freed one. The live one is looked for first, whatever its index.
  if (address == UNASSIGNED_SYSTEM_ADDRESS || !remoteSystemList) return nullptr;
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    if (remoteSystemList[i].inUse && remoteSystemList[i].systemAddress == address) return &remoteSystemList[i];
  }
  if (inUseOnly) return nullptr;
  // Second pass, for callers that may still read a closed link, such as MeanPingMs. They get the
  // first freed slot with this address.
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    if (!remoteSystemList[i].inUse && remoteSystemList[i].systemAddress == address) return &remoteSystemList[i];
  }
  return nullptr;
}

// Answers from the slot table alone, without remoteSystemLookup, at the cost of a full scan.
// IsLinked and IndexOfAddress call it with slotLock held.
std::int32_t NetPeer::SlotIndexLinear(SystemAddress address) {
  if (address == UNASSIGNED_SYSTEM_ADDRESS || !remoteSystemList) return -1;
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    if (remoteSystemList[i].inUse && remoteSystemList[i].systemAddress == address) return static_cast<std::int32_t>(i);
  }
  return -1;
}

// The quick way from address to index, through the entry AssignSlot inserted. The assertion
// demands that lookup and table change together: an entry that outlived its slot would point at
// another system.
std::int32_t NetPeer::SlotIndexOf(SystemAddress address) {
  if (address == UNASSIGNED_SYSTEM_ADDRESS) return -1;
  bool objectExists = false;
  const unsigned entry = remoteSystemLookup.FindIndex(address, objectExists);
  if (!objectExists) return -1;
  const std::uint32_t index = remoteSystemLookup[entry].index;
  QV_ASSERT(remoteSystemList[index].systemAddress == address);
  return static_cast<std::int32_t>(index);
}

// Takes the lowest free slot, or returns null when the table is full. Slots are reused, so state
// that a former link left behind has to be overwritten here; a field added to RemoteSystem usually
// needs a line in this list.
RemoteSystem* NetPeer::AssignSlot(SystemAddress address, ConnectMode mode, std::uint32_t bindingIndex, TimeUs now) {
  const TimeMs nowMs = static_cast<TimeMs>(now / 1000u);
  std::uint32_t index = 0;
  while (index < slotCount && remoteSystemList[index].inUse) ++index;
  if (index == slotCount) return nullptr;
  RemoteSystem& slot = remoteSystemList[index];
  slot.systemAddress = address;
  slot.mtu = defaultMtu;
  slot.inUse = true;
  slot.reliability.SetProgressInterval(static_cast<std::uint32_t>(partProgressInterval));
  slot.reliability.SetUnreliableExpiryMs(unreliableExpiryMs);
  slot.reliability.SetTimeoutMs(defaultTimeoutMs);
  slot.reliability.SetLinkKey(nullptr);
  slot.bindingIndex = bindingIndex;
  // Empties the ring. Readers stop at the first sample without a round trip, so a leftover one
  // would be taken for a measurement of the new link.
  for (PingSample& sample : slot.pingSamples) sample = PingSample{};
  slot.nextSampleIndex = 0;
  slot.nextPingDue = 0;
  slot.initiatedHere = false;
  slot.mode = mode;
  // While this holds NO_ROUND_TRIP, UpdateSlot pings a connected slot even with regular pings
  // switched off, so a link gets at least one measurement.
  slot.lowestRoundTrip = NO_ROUND_TRIP;
  // SlotIsDead measures the handshake timeout from here.
  slot.slotOpenedTime = nowMs;
  slot.externalAddress = UNASSIGNED_SYSTEM_ADDRESS;
  slot.remoteOwnAddress = UNASSIGNED_SYSTEM_ADDRESS;
  // Enough to retire the old key: HandleAccepted passes linkKey on only when this flag is set.
  slot.hasLinkKey = false;
  slot.lastReliableActivity = nowMs;
  slot.addressVerified = false;
  slot.unverifiedBytesIn = 0;
  slot.unverifiedBytesOut = 0;
  slot.unverifiedDatagramsIn = 0;
  slot.unverifiedDatagramsOut = 0;
  slot.datagramsWithheld = 0;
  slot.joinPasswordLength = 0;
  // Counts as a join request just sent, so UpdateSlot's first repeat waits a full
  // JOIN_REPEAT_INTERVAL_MS.
  slot.lastJoinSent = nowMs;
  slot.reliability.Reset(true, now);
  // Makes the next cycle look at the slot at once. SlotDue then replaces the zero in nextDue with
  // a real time.
  slot.touched = true;
  slot.nextDue = 0;
  slot.reliability.SetPacing(defaultPacing, now);
  // From here on SlotIndexOf can find the slot; until then only the scanning lookups do.
  remoteSystemLookup.Insert(address, SlotLookupEntry{address, index}, true);
  return &slot;
}

// Mode changes go through here because nextDue was worked out for the old mode. Without the touch,
// RunCycle could pass the slot over until that time.
void NetPeer::SetMode(RemoteSystem& slot, ConnectMode mode) {
  slot.mode = mode;
  slot.touched = true;
}

// Free slots are marked too, which has no effect: RunCycle and WaitBudgetMs skip them, and
// AssignSlot sets the mark anyway.
void NetPeer::TouchAllSlots() {
  for (std::uint32_t i = 0; i < slotCount; ++i) remoteSystemList[i].touched = true;
}

// ---- control messages ----

void NetPeer::SendPing(std::uint32_t index, DeliveryKind delivery, TimeUs now) {
  // The ping carries our own clock and the pong brings it back, so no list of outstanding pings is
  // needed. UpdateSlot sends it unreliably to measure, and reliably as a keep-alive.
  unsigned char ping[LINK_PING_BYTES];
  ping[0] = MSG_LINK_PING;
  StoreLe32(ping + ID_BYTES, static_cast<TimeMs>(now / 1000u));
  SendNow(ping, LINK_PING_BYTES * 8u, PRIORITY_CONTROL, delivery, 0, remoteSystemList[index].systemAddress, false,
          false, now);
}

void NetPeer::HandlePing(std::uint32_t index, const unsigned char* data, TimeUs now) {
  // Reads TIME_BYTES past the id without checking a length, so the caller must have compared it
  // with LINK_PING_BYTES. The caller also still owns data and releases it.
  unsigned char pong[LINK_PONG_BYTES];
  pong[0] = MSG_LINK_PONG;
  // The sender's time goes back byte for byte, since only the sender's clock gives it a meaning.
  std::memcpy(pong + ID_BYTES, data + ID_BYTES, TIME_BYTES);
  StoreLe32(pong + ID_BYTES + TIME_BYTES, static_cast<TimeMs>(now / 1000u));
  SendNow(pong, LINK_PONG_BYTES * 8u, PRIORITY_CONTROL, UNRELIABLE, 0, remoteSystemList[index].systemAddress, false,
          false, now);
}

void NetPeer::HandlePong(RemoteSystem& slot, TimeMs sentTime, TimeMs remoteTime, TimeMs nowMs) {
  // A sent time that is not before now counts as 0; the plain unsigned difference would be huge.
  // Sent 1000 and now 990 gives 0, not about four billion.
  const TimeMs roundTrip = nowMs > sentTime ? nowMs - sentTime : 0;
  PingSample& entry = slot.pingSamples[slot.nextSampleIndex];
  // The new value is judged against the entry it would replace, which keeps a sudden spike out. If
  // the growth limit were 3, an entry of 40 ms would admit 119 and refuse 120. An entry of 0 needs
  // its own case, because no value is below a multiple of 0.
  const bool take = entry.roundTripMs == 0 ||
                    (roundTrip < PONG_SAMPLE_GROWTH_LIMIT * entry.roundTripMs && roundTrip < PONG_SAMPLE_CEILING_MS);
  // The index stays put on a refusal, so the next pong is judged against the same entry.
  if (!take) return;
  entry.roundTripMs = static_cast<std::uint16_t>(roundTrip);
  // Remote clock minus the midpoint of our two times, assuming both legs took equally long. Sent
  // 1000, now 1100, remote 5050: 5050 - 500 - 550 = 4000 ms ahead. Each time is halved before use
  // because their sum could overflow 32 bits.
  entry.clockOffset = static_cast<std::int32_t>(remoteTime - sentTime / 2u - nowMs / 2u);
  if (slot.lowestRoundTrip == NO_ROUND_TRIP || slot.lowestRoundTrip > roundTrip)
    slot.lowestRoundTrip = static_cast<std::uint16_t>(roundTrip);
  slot.nextSampleIndex = (slot.nextSampleIndex + 1) % PING_SAMPLE_COUNT;
}

// The result settles who owns data: true means it went to PublishBlock, false means the caller
// must release it. The caller has already checked the length against PEER_JOINED_BYTES.
bool NetPeer::HandlePeerJoined(std::uint32_t index, unsigned char* data, std::uint32_t bitLength, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  // The last test admits a link to our own address, where one slot plays both sides and
  // HandleAccepted may already have made it connected.
  if (slot.mode != MODE_ACCEPTING && slot.mode != MODE_AWAITING_ENCRYPTION && slot.systemAddress != ownAddress)
    return false;
  // A secured join is complete only over the sealed link: an unsealed confirmation would
  // leave it unsealed on our side.
  if (slot.mode == MODE_AWAITING_ENCRYPTION && !slot.reliability.HasLinkKey()) return false;
  BitBuffer message(data, PEER_JOINED_BYTES, false);
  message.SkipBits(8);
  SystemAddress external = UNASSIGNED_SYSTEM_ADDRESS;
  SystemAddress remoteOwn = UNASSIGNED_SYSTEM_ADDRESS;
  // Same order as HandleAccepted writes them: first our address as the other side sees it, then
  // the other side's own.
  ExtractAddress(message, external);
  ExtractAddress(message, remoteOwn);
  SetMode(slot, MODE_CONNECTED);
  slot.addressVerified = true;  // it answered what we sent: it is who it says
  SendPing(index, UNRELIABLE, now);
  slot.externalAddress = external;
  slot.remoteOwnAddress = remoteOwn;
  // The block is given away here, so data must not be touched afterwards. The slot is complete by
  // now, and an application reacting to the message finds both addresses set.
  PublishBlock(data, PEER_JOINED_BYTES, bitLength, slot.systemAddress, static_cast<std::uint16_t>(index));
  return true;
}

// Ownership of data follows the same rule as in HandlePeerJoined: it is the caller's again only
// when this returns false.
bool NetPeer::HandleAccepted(std::uint32_t index, unsigned char* data, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  if (slot.mode != MODE_REQUESTED && slot.mode != MODE_ACCEPTING && !allowAddressMigration.load()) return false;
  // Must be read before SetMode overwrites the mode; the key and the ping below depend on it.
  const bool wasAccepting = slot.mode == MODE_ACCEPTING;
  BitBuffer message(data, ACCEPTANCE_BYTES, false);
  message.SkipBits(8);
  SystemAddress external = UNASSIGNED_SYSTEM_ADDRESS;
  SystemAddress remoteOwn = UNASSIGNED_SYSTEM_ADDRESS;
  std::uint16_t remoteIndex = 0;
  ExtractAddress(message, external);
  message.Extract(remoteIndex);  // the acceptor's slot for us; nothing here needs it
  ExtractAddress(message, remoteOwn);
  slot.externalAddress = external;
  slot.remoteOwnAddress = remoteOwn;
  SetMode(slot, MODE_CONNECTED);
  // Comes before the reply is sent, because a secured acceptor refuses a confirmation while its
  // link has no key. A slot that was itself accepting keeps the key state it has.
  if (!wasAccepting) slot.reliability.SetLinkKey(slot.hasLinkKey ? slot.linkKey : nullptr);
  const SystemAddress address = slot.systemAddress;
  PublishBlock(data, ACCEPTANCE_BYTES, ACCEPTANCE_BYTES * 8u, address, static_cast<std::uint16_t>(SlotIndexOf(address)));

  BitBuffer joined;
  joined.Append<std::uint8_t>(MSG_PEER_JOINED);
  AppendAddress(joined, address);
  AppendAddress(joined, ownAddress);
  // Reliable, since the accepting side stays in its handshake mode until this arrives.
  SendNow(joined.Data(), joined.BitLength(), PRIORITY_CONTROL, RELIABLE, 0, address, false, false, now);
  if (!wasAccepting) SendPing(index, UNRELIABLE, now);
  return true;
}

// Trusts the sample with the shortest round trip, where uneven legs can distort the offset least.
// With 80 ms/4010 and 30 ms/4002 the answer is 4002. An unknown address and a link without samples
// both give 0.
std::int32_t NetPeer::ClockOffsetOf(SystemAddress address) {
  MutexLock guard(slotLock);
  const RemoteSystem* slot = FindSlotLocked(address, true);
  if (slot == nullptr) return 0;
  std::int32_t offset = 0;
  std::uint16_t best = NO_ROUND_TRIP;
  for (const PingSample& sample : slot->pingSamples) {
    // The ring fills from index 0, so the first empty entry ends the measured ones.
    if (sample.roundTripMs == NO_ROUND_TRIP) break;
    if (sample.roundTripMs < best) {
      best = sample.roundTripMs;
      offset = sample.clockOffset;
    }
  }
  return offset;
}

// ---- queries and settings of the application thread ----

std::uint16_t NetPeer::ActiveSlotCount() {
  // Counts links still joining or closing as well, so it can exceed the total of ListConnections.
  MutexLock guard(slotLock);
  std::uint16_t count = 0;
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    if (remoteSystemList[i].inUse) ++count;
  }
  return count;
}

std::uint16_t NetPeer::SlotCount() { return slotCount; }

// On entry the count is the room in out, on return the number of connected systems, which may be
// larger. With room for 2 and 5 connected, two addresses are written, the count becomes 5 and the
// result is true. A null out just asks for the number.
bool NetPeer::ListConnections(SystemAddress* out, std::uint16_t* inOutCount) {
  if (inOutCount == nullptr) return false;
  MutexLock guard(slotLock);
  if (slotCount == 0 || !IsRunning()) {
    *inOutCount = 0;
    return false;
  }
  std::uint16_t total = 0;
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    const RemoteSystem& slot = remoteSystemList[i];
    if (!slot.inUse || slot.mode != MODE_CONNECTED) continue;
    if (out != nullptr && total < *inOutCount) out[total] = slot.systemAddress;
    ++total;
  }
  *inOutCount = total;
  return true;
}

bool NetPeer::IsLinked(SystemAddress address, bool includeInProgress) {
  MutexLock guard(slotLock);
  const std::int32_t index = SlotIndexLinear(address);
  if (index < 0) return false;
  const ConnectMode mode = remoteSystemList[index].mode;
  return mode == MODE_CONNECTED || (includeInProgress && IsHandshakeMode(mode));
}

std::int32_t NetPeer::IndexOfAddress(SystemAddress address) {
  MutexLock guard(slotLock);
  return SlotIndexLinear(address);
}

// Answers for connected slots only, so an index that IndexOfAddress gave during a handshake still
// yields the unassigned address here.
SystemAddress NetPeer::AddressAtIndex(std::int32_t index) {
  MutexLock guard(slotLock);
  if (index < 0 || index >= slotCount || remoteSystemList[index].mode != MODE_CONNECTED)
    return UNASSIGNED_SYSTEM_ADDRESS;
  return remoteSystemList[index].systemAddress;
}

SystemAddress NetPeer::InternalAddressOf(SystemAddress address) {
  if (address == UNASSIGNED_SYSTEM_ADDRESS) return ownAddress;
  MutexLock guard(slotLock);
  const RemoteSystem* slot = FindSlotLocked(address, true);
  return slot != nullptr && socketCount > 0 ? slot->remoteOwnAddress : UNASSIGNED_SYSTEM_ADDRESS;
}

// An unassigned argument matches every slot. A live slot ends the search with whatever it holds;
// failing that, the last freed slot with a known external address answers.
SystemAddress NetPeer::ExternalAddressOf(SystemAddress address) {
  MutexLock guard(slotLock);
  SystemAddress answer = UNASSIGNED_SYSTEM_ADDRESS;
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    const RemoteSystem& slot = remoteSystemList[i];
    if (address != UNASSIGNED_SYSTEM_ADDRESS && slot.systemAddress != address) continue;
    if (slot.inUse) return slot.externalAddress;
    if (slot.externalAddress != UNASSIGNED_SYSTEM_ADDRESS) answer = slot.externalAddress;
  }
  return answer;
}

// The unassigned address sets the default for later slots as well as those in use. The timeout is
// also the length of the ban HandleArrivedMessage imposes when an unverified slot sends something
// other than a join request.
void NetPeer::SetLinkTimeout(TimeMs ms, SystemAddress address) {
  MutexLock guard(slotLock);
  if (address == UNASSIGNED_SYSTEM_ADDRESS) {
    defaultTimeoutMs = ms;
    for (std::uint32_t i = 0; i < slotCount; ++i) {
      if (remoteSystemList[i].inUse) remoteSystemList[i].reliability.SetTimeoutMs(ms);
    }
    // The slots' nextDue was computed with the old timeout. They are marked before the wake so
    // that the woken cycle looks at them.
    TouchAllSlots();
    waiter.Wake();
    return;
  }
  RemoteSystem* slot = FindSlotLocked(address, true);
  if (slot != nullptr) {
    slot->reliability.SetTimeoutMs(ms);
    slot->touched = true;
    waiter.Wake();
  }
}

void NetPeer::SetPacing(PacingKind kind, SystemAddress address) {
  {
    MutexLock guard(slotLock);
    const TimeUs now = MonotonicMicroseconds();
    if (address == UNASSIGNED_SYSTEM_ADDRESS) {
      defaultPacing = kind;
      for (std::uint32_t i = 0; i < slotCount; ++i) {
        if (!remoteSystemList[i].inUse) continue;
        remoteSystemList[i].reliability.SetPacing(kind, now);
        remoteSystemList[i].touched = true;
      }
    } else if (RemoteSystem* slot = FindSlotLocked(address, true)) {
      slot->reliability.SetPacing(kind, now);
      slot->touched = true;
    }
  }
  waiter.Wake();  // the update thread may be asleep until a time the old pacing chose
}

void NetPeer::SetArrivalLimit(std::uint64_t bytes) {
  // Stored before the wake, because RunCycle reads the limit once at its start. Zero means no
  // limit.
  arrivalLimit.store(bytes);
  waiter.Wake();  // a raised or removed limit may end a pause
}

// An unknown address gets the default, so the answer does not tell whether a link exists. MtuOf
// does the same.
PacingKind NetPeer::PacingOf(SystemAddress address) {
  MutexLock guard(slotLock);
  if (address != UNASSIGNED_SYSTEM_ADDRESS) {
    const RemoteSystem* slot = FindSlotLocked(address, true);
    if (slot != nullptr) return slot->reliability.Pacing();
  }
  return defaultPacing;
}

// A size out of range is clamped and still returns true; false means only that the peer is
// running.
bool NetPeer::SetDefaultMtu(std::int32_t size) {
  if (IsRunning()) return false;
  defaultMtu = size < MIN_MTU ? MIN_MTU : (size > MAX_MTU ? MAX_MTU : size);
  return true;
}

std::int32_t NetPeer::MtuOf(SystemAddress address) {
  MutexLock guard(slotLock);
  if (address != UNASSIGNED_SYSTEM_ADDRESS) {
    const RemoteSystem* slot = FindSlotLocked(address, true);
    if (slot != nullptr) return slot->mtu;
  }
  return defaultMtu;
}

std::int32_t NetPeer::MeanPingMs(SystemAddress address) {
  MutexLock guard(slotLock);
  const RemoteSystem* slot = FindSlotLocked(address, false);
  // Without this test of the first sample, a link not yet measured would divide by zero below.
  // Freed slots are accepted, so the mean stays readable after a close.
  if (slot == nullptr || slot->pingSamples[0].roundTripMs == NO_ROUND_TRIP) return -1;
  std::int32_t sum = 0;
  std::int32_t count = 0;
  for (const PingSample& sample : slot->pingSamples) {
    if (sample.roundTripMs == NO_ROUND_TRIP) break;
    sum += sample.roundTripMs;
    ++count;
  }
  // Whole milliseconds, rounded down: 40, 60 and 51 give 151 / 3 = 50.
  return sum / count;
}

std::int32_t NetPeer::RecentPingMs(SystemAddress address) {
  MutexLock guard(slotLock);
  const RemoteSystem* slot = FindSlotLocked(address, false);
  if (slot == nullptr) return -1;
  // Comes from the reliability layer in microseconds, not from the pong samples, so it can differ
  // from the mean. Anything under 1000 reads as 0.
  return static_cast<std::int32_t>(slot->reliability.LatestRoundTrip() / 1000u);
}

std::int32_t NetPeer::BestPingMs(SystemAddress address) {
  MutexLock guard(slotLock);
  const RemoteSystem* slot = FindSlotLocked(address, false);
  // The minimum since the slot was assigned; it stays even after its sample has left the ring.
  return slot == nullptr ? -1 : slot->lowestRoundTrip;
}

void NetPeer::SetAllowAddressMigration(bool allow) { allowAddressMigration.store(allow); }

void NetPeer::SetRegularPing(bool on) {
  regularPing.store(on);
  MutexLock guard(slotLock);
  // While regular pings were off, SlotDue left the ping time out of nextDue, so each slot has to
  // be looked at again.
  TouchAllSlots();
  waiter.Wake();
}

void NetPeer::PingLink(SystemAddress address) {
  if (!IsRunning()) return;
  unsigned char ping[LINK_PING_BYTES];
  ping[0] = MSG_LINK_PING;
  // The time is taken before the message is handed to SendBytes, so any wait before it leaves
  // counts towards the round trip.
  StoreLe32(ping + ID_BYTES, MonotonicMilliseconds());
  SendBytes(ping, LINK_PING_BYTES, PRIORITY_CONTROL, UNRELIABLE, 0, address, false);
}

// The result points into the slot or this object and is overwritten by the next such call. The
// caller must not free it, and should copy what it wants to keep.
ConnectionStats* NetPeer::LinkStatistics(SystemAddress address) {
  MutexLock guard(slotLock);
  if (!IsRunning() || slotCount == 0) return nullptr;
  if (address != UNASSIGNED_SYSTEM_ADDRESS) {
    RemoteSystem* slot = FindSlotLocked(address, false);
    if (slot == nullptr) return nullptr;
    // A copy, so the caller reads a still record while the update thread goes on.
    slot->statsCopy = slot->reliability.ReadStats();
    return &slot->statsCopy;
  }
  // The 32-bit counters before bitsPerSecond add up; the rate, start and pace flag are the first's.
  constexpr std::size_t SUMMED_WORDS = offsetof(ConnectionStats, bitsPerSecond) / sizeof(std::uint32_t);
  bool first = true;
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    if (!remoteSystemList[i].inUse) continue;
    const ConnectionStats& stats = remoteSystemList[i].reliability.ReadStats();
    if (first) {
      // Copied whole, which is how the fields from bitsPerSecond onwards come to be the first live
      // slot's.
      statsSum = stats;
      first = false;
      continue;
    }
    std::uint32_t sumWords[SUMMED_WORDS];
    std::uint32_t addWords[SUMMED_WORDS];
    std::memcpy(sumWords, &statsSum, sizeof sumWords);
    std::memcpy(addWords, &stats, sizeof addWords);
    // Adds word by word, wrapping at 32 bits. This relies on each field before bitsPerSecond being
    // 32 bits wide; a wider one placed there would lose its carry.
    for (std::size_t w = 0; w < SUMMED_WORDS; ++w) sumWords[w] += addWords[w];
    std::memcpy(&statsSum, sumWords, sizeof sumWords);
  }
  // No slot in use: hand out a fresh record, not the sum of an earlier call.
  if (first) statsSum = ConnectionStats{};
  return &statsSum;
}

// ---- for tests ----

ConnectMode NetPeer::ModeOf(SystemAddress address) {
  MutexLock guard(slotLock);
  const RemoteSystem* slot = FindSlotLocked(address, false);
  return slot == nullptr ? MODE_IDLE : slot->mode;
}

bool NetPeer::PingSamplesOf(SystemAddress address, PingSample out[PING_SAMPLE_COUNT], std::uint16_t* lowest,
                            std::uint32_t* nextIndex) {
  // The outputs are written only when the result is true. The whole ring is copied, empty entries
  // included.
  MutexLock guard(slotLock);
  const RemoteSystem* slot = FindSlotLocked(address, false);
  if (slot == nullptr) return false;
  for (unsigned i = 0; i < PING_SAMPLE_COUNT; ++i) out[i] = slot->pingSamples[i];
  *lowest = slot->lowestRoundTrip;
  *nextIndex = slot->nextSampleIndex;
  return true;
}

void NetPeer::TakePongSample(SystemAddress address, TimeMs sentTime, TimeMs remoteTime, TimeMs nowMs) {
  MutexLock guard(slotLock);
  RemoteSystem* slot = FindSlotLocked(address, true);
  // Runs the same code as a pong from the network, so chosen times exercise the real filter and
  // ring.
  if (slot != nullptr) HandlePong(*slot, sentTime, remoteTime, nowMs);
}

}  // namespace qv
