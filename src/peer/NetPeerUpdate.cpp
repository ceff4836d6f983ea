// NetPeer: one cycle of the update thread (sockets, queued commands, connection attempts,
// every slot) and the handling of messages that arrive over a connection.
#include <algorithm>
#include <cstring>

#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "peer/PluginInterface.h"
#include "platform/MemoryHooks.h"

namespace qv {

namespace {

// Datagrams read from one socket (in batches) before the cycle moves on to sending; the
// rest wait for the next cycle, which follows at once because the socket is still readable.
constexpr unsigned RECEIVES_PER_CYCLE = 512;

// True when a wrapping millisecond time b lies strictly after a.
bool After(TimeMs b, TimeMs a) { return static_cast<std::int32_t>(b - a) > 0; }

}  // namespace

bool NetPeer::RunCycle(TimeUs now) {
  cycleNow = now;

  // 1. Sockets, unless the application is that far behind (see SetArrivalLimit). Nothing is
  // queued to send between cycles, so leaving here sends nothing late.
  const std::uint64_t limit = arrivalLimit.load();
  const bool paused = limit > 0 && arrivalBytes.load() >= limit;
  readingPaused.store(paused);
  for (std::uint32_t k = 0; !paused && k < socketCount; ++k) {
    std::uint32_t read = 0;
    while (read < RECEIVES_PER_CYCLE) {
      const ReceiveOutcome outcome = receiveBatch->Receive(sockets[k], *this, k);
      if (stopRequested.load()) return false;
      read += outcome.datagrams;
      // A call with room to spare emptied the socket; what comes later ends the next wait.
      if (!outcome.full) break;
    }
  }

  RunCommands(now);
  RunConnectionAttempts(now);
  // Only slots that something happened to, or that have something due, are looked at: with
  // many quiet connections a cycle costs what its arrivals cost, not what the table holds.
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    RemoteSystem& slot = remoteSystemList[i];
    if (!slot.inUse || (!slot.touched && now < slot.nextDue)) continue;
    UpdateSlot(i, now);
    if (slot.inUse) {
      slot.touched = false;
      slot.nextDue = SlotDue(slot, now);
    }
  }
  FlushSends();
  return true;
}

void NetPeer::FlushSends() {
  for (const std::unique_ptr<SendBatch>& batch : sendBatches) batch->Flush();
}

void NetPeer::RunCommands(TimeUs now) {
  while (QueuedCommand* command = commandQueue.BeginRead()) {
    if (command->kind == COMMAND_SEND) {
      const bool kept = SendNow(command->data, command->bitLength, command->priority, command->delivery,
                                command->channel, command->target, command->broadcast, true, now);
      if (!kept) ReleaseBlock(command->data);
      if (command->newMode != 0 && command->target != UNASSIGNED_SYSTEM_ADDRESS) {
        const std::int32_t index = SlotIndexOf(command->target);
        if (index >= 0) SetMode(remoteSystemList[index], static_cast<ConnectMode>(command->newMode));
      }
    } else {
      CloseLink(command->target, false, true, command->channel);
    }
    commandQueue.EndRead();
  }
}

void NetPeer::RunConnectionAttempts(TimeUs now) {
  const TimeMs nowMs = static_cast<TimeMs>(now / 1000u);
  bool taken = false;
  attemptWaiting = false;
  while (RequestedConnectionStruct* attempt = requestedConnections.BeginRead()) {
    taken = true;
    if (!After(nowMs, attempt->nextRequestDue)) {
      if (!attemptWaiting || After(nextAttemptDue, attempt->nextRequestDue)) nextAttemptDue = attempt->nextRequestDue;
      attemptWaiting = true;
      continue;
    }
    if (attempt->attempts == OPEN_REQUEST_ATTEMPTS || attempt->target == UNASSIGNED_SYSTEM_ADDRESS) {
      ReleaseBlock(attempt->payload);
      attempt->payload = nullptr;
      if (attempt->attempts == OPEN_REQUEST_ATTEMPTS && attempt->target != UNASSIGNED_SYSTEM_ADDRESS &&
          attempt->actionToTake == RequestedConnectionStruct::CONNECT)
        PublishLocal(MSG_CONNECTION_ATTEMPT_FAILED, attempt->target, NO_SENDER_INDEX);
      if (requestedConnections.IsOldestRead(attempt)) {
        requestedConnections.EndRead();
      } else {
        attempt->target = UNASSIGNED_SYSTEM_ADDRESS;  // removed once it is the oldest
      }
      continue;
    }
    ++attempt->attempts;
    attempt->nextRequestDue = nowMs + OPEN_REQUEST_INTERVAL_MS;
    if (!attemptWaiting || After(nextAttemptDue, attempt->nextRequestDue)) nextAttemptDue = attempt->nextRequestDue;
    attemptWaiting = true;
    const unsigned char request[SHORT_MESSAGE_BYTES] = {MSG_OPEN_REQUEST, 0};
    SendRaw(attempt->bindingIndex, request, sizeof request, attempt->target);
  }
  if (taken) requestedConnections.CancelReadAhead();
}

bool NetPeer::SlotIsDead(const RemoteSystem& slot, TimeMs nowMs, TimeUs now) {
  if (slot.reliability.IsLinkDead()) return true;
  switch (slot.mode) {
    case MODE_CLOSE_AFTER_SEND:
    case MODE_CLOSE_SILENTLY_AFTER_SEND:
      return !slot.reliability.HasPendingOutput();
    case MODE_CLOSE_WHEN_ACKED:
      return !slot.reliability.HasPendingAcks() || slot.reliability.TestLinkDead(now);
    default:
      return IsHandshakeMode(slot.mode) && After(nowMs, slot.slotOpenedTime) &&
             nowMs - slot.slotOpenedTime > HANDSHAKE_TIMEOUT_MS;
  }
}

void NetPeer::UpdateSlot(std::uint32_t index, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  const TimeMs nowMs = static_cast<TimeMs>(now / 1000u);
  const SystemAddress address = slot.systemAddress;

  // Keep-alive: a reliable ping on a quiet connection, so a dead link is noticed.
  if (slot.mode == MODE_CONNECTED && After(nowMs, slot.lastReliableActivity) &&
      nowMs - slot.lastReliableActivity > KEEP_ALIVE_AFTER_MS &&
      slot.reliability.ReadStats().messagesAwaitingAck == 0) {
    SendPing(index, RELIABLE, now);
    slot.lastReliableActivity = nowMs;
  }

  SlotSink sink(*this, slot);
  slot.reliability.Update(sink, address, static_cast<std::uint32_t>(slot.mtu), now, sendRateLimit,
                          plugins.Size() > 0 ? &pluginTrace : nullptr);

  if (CloseIfDead(index, nowMs, now)) return;

  if (slot.mode == MODE_REQUESTED && slot.initiatedHere &&
      After(nowMs, slot.lastJoinSent + JOIN_REPEAT_INTERVAL_MS)) {
    SendJoinRequest(index, now);  // keeps the accepting side able to answer
  }

  if (slot.mode == MODE_CONNECTED && After(nowMs, slot.nextPingDue) &&
      (regularPing.load() || slot.lowestRoundTrip == NO_ROUND_TRIP)) {
    slot.nextPingDue = nowMs + REGULAR_PING_INTERVAL_MS;
    SendPing(index, UNRELIABLE, now);
  }

  unsigned char* data = nullptr;
  while (slot.inUse) {
    const std::uint32_t bitLength = slot.reliability.Receive(&data);
    if (bitLength == 0) break;
    HandleArrivedMessage(index, data, bitLength, now);
  }
  // What arrived may have closed the link (a goodbye whose acknowledgement already left).
  if (slot.inUse) CloseIfDead(index, nowMs, now);
}

bool NetPeer::CloseIfDead(std::uint32_t index, TimeMs nowMs, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  if (!SlotIsDead(slot, nowMs, now)) return false;
  const SystemAddress address = slot.systemAddress;
  MessageId report = 0;
  switch (slot.mode) {
    case MODE_CONNECTED: report = MSG_CONNECTION_LOST; break;
    case MODE_REQUESTED: report = MSG_CONNECTION_ATTEMPT_FAILED; break;
    case MODE_CLOSE_AFTER_SEND:
    case MODE_CLOSE_WHEN_ACKED: report = MSG_DISCONNECTED; break;
    default: break;  // the others close silently
  }
  if (report != 0) PublishLocal(report, address, static_cast<std::uint16_t>(index));
  FreeSlotNow(address, now);
  return true;
}

void NetPeer::HandleArrivedMessage(std::uint32_t index, unsigned char* data, std::uint32_t bitLength, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  const SystemAddress address = slot.systemAddress;
  std::uint32_t byteCount = (bitLength + 7u) / 8u;
  if (data[0] == MSG_CONNECTION_ATTEMPT_FAILED || data[0] == MSG_TAMPERED_DATAGRAM) {
    ReleaseBlock(data);
    return;
  }

  if (incomingTree) {
    packedBytesIn += byteCount;
    BitBuffer decoded(DECOMPRESSION_BUFFER_BYTES);
    incomingTree->DecodeToBuffer(data, bitLength, decoded);
    ReleaseBlock(data);
    byteCount = decoded.ByteLength();
    plainBytesIn += byteCount;
    // The packet's bit count follows the decoded bytes, so no reader goes past them.
    bitLength = decoded.CopyOut(&data);
    if (bitLength == 0) return;  // decoded to nothing: no message
  }

  if (slot.mode == MODE_UNVERIFIED) {
    if (data[0] == MSG_JOIN_REQUEST) {
      HandleJoinRequest(index, data, byteCount, now);
    } else {
      // Only a join request may open a link; anything else is someone probing.
      const TimeMs banMs = slot.reliability.GetTimeoutMs();
      FreeSlotNow(address, now);
      char text[SYSTEM_ADDRESS_TEXT_BYTES];
      address.WriteText(false, text);
      bans.Ban(text, banMs, static_cast<TimeMs>(now / 1000u));
    }
    ReleaseBlock(data);
    return;
  }

  switch (data[0]) {
    case MSG_CALL_INDEX:
      HandleCallIndex(slot, data, bitLength);
      ReleaseBlock(data);
      return;
    case MSG_JOIN_REQUEST:
      if (slot.mode == MODE_REQUESTED) {
        HandleJoinRequest(index, data, byteCount, now);
      } else if (slot.mode == MODE_ACCEPTING || slot.mode == MODE_CONNECTED ||
                 slot.mode == MODE_AWAITING_ENCRYPTION) {
        // Our acceptance was lost: say it again, but only once the one before it is off
        // our hands. While it waits for its acknowledgement the layer resends it anyway,
        // and a second copy per repeat would grow every resent datagram until the
        // reflection guard holds each one back for good.
        if (slot.reliability.ReadStats().messagesAwaitingAck == 0) AcceptJoin(index, now);
      }
      // While our secure offer is out, the repeat only gives the reflection guard room to
      // send the offer again.
      ReleaseBlock(data);
      return;
    case MSG_PEER_JOINED:
      if (byteCount != PEER_JOINED_BYTES) break;
      if (!HandlePeerJoined(index, data, bitLength, now)) ReleaseBlock(data);
      return;
    case MSG_LINK_PONG:
      if (byteCount == LINK_PONG_BYTES) {
        HandlePong(slot, LoadLe32(data + ID_BYTES), LoadLe32(data + ID_BYTES + TIME_BYTES),
                   static_cast<TimeMs>(now / 1000u));
      }
      ReleaseBlock(data);
      return;
    case MSG_LINK_PING:
      if (byteCount == LINK_PING_BYTES) HandlePing(index, data, now);
      ReleaseBlock(data);
      return;
    case MSG_DISCONNECTED:
      SetMode(slot, MODE_CLOSE_WHEN_ACKED);
      ReleaseBlock(data);
      return;
    case MSG_CONNECTION_REQUEST_ACCEPTED:
      if (byteCount != ACCEPTANCE_BYTES || RefuseUnsecuredAcceptance(index) || !HandleAccepted(index, data, now))
        ReleaseBlock(data);
      return;
    case MSG_SECURE_OFFER:
      if (byteCount == SECURE_OFFER_BYTES) HandleSecureOffer(index, data, now);
      ReleaseBlock(data);
      return;
    case MSG_SECURE_ANSWER:
      HandleSecureAnswer(index, data, byteCount, now);
      ReleaseBlock(data);
      return;
    default:
      break;
  }
  // Everything else of ours (call indexes, secured-link messages, liveness probes, lengths
  // that do not fit) is consumed; 11 and above go to the application.
  if (data[0] < FIRST_DELIVERED_MESSAGE_ID || !slot.inUse) {
    ReleaseBlock(data);
    return;
  }
  PublishBlock(data, byteCount, bitLength, address, static_cast<std::uint16_t>(index));
}

void NetPeer::PublishLocal(MessageId id, SystemAddress sender, std::uint16_t senderIndex) {
  InboundPacket* packet = AllocatePacket(1);
  if (packet == nullptr) return;
  packet->data[0] = id;
  packet->bitCount = 8;
  packet->sender = sender;
  packet->senderIndex = senderIndex;
  Publish(packet);
}

void NetPeer::Publish(InboundPacket* packet) {
  arrivalBytes.fetch_add(packet->byteCount);
  *arrivals.BeginWrite() = packet;
  arrivals.EndWrite();
  arrivalsPending.fetch_add(1);
  if (applicationWaiting.load()) {
    std::lock_guard<std::mutex> guard(arrivalLock);
    arrivalSignal.notify_one();
  }
}

void NetPeer::PublishBlock(unsigned char* data, std::uint32_t byteCount, std::uint32_t bitCount, SystemAddress sender,
                           std::uint16_t senderIndex) {
  InboundPacket* packet = AdoptPacketData(data, byteCount, bitCount);
  if (packet == nullptr) {
    ReleaseBlock(data);
    return;
  }
  packet->sender = sender;
  packet->senderIndex = senderIndex;
  Publish(packet);
}

void NetPeer::InjectConnectedMessage(SystemAddress sender, const unsigned char* data, std::uint32_t length) {
  if (data == nullptr || length == 0) return;
  MutexLock guard(slotLock);
  const std::int32_t index = SlotIndexOf(sender);
  if (index < 0) return;
  auto* copy = static_cast<unsigned char*>(AllocateBlock(length));
  if (copy == nullptr) return;
  std::memcpy(copy, data, length);
  HandleArrivedMessage(static_cast<std::uint32_t>(index), copy, length * 8u, MonotonicMicroseconds());
}

TimeUs NetPeer::SlotDue(const RemoteSystem& slot, TimeUs now) const {
  TimeUs due = slot.reliability.NextActionTime(now);
  auto consider = [&due](TimeUs t) {
    if (t < due) due = t;
  };
  const TimeMs nowMs = static_cast<TimeMs>(now / 1000u);
  // A wrapping millisecond time, due once strictly passed. Times already passed were acted
  // on in this cycle, or wait on something else (a keep-alive on unacknowledged data).
  auto considerMs = [&](TimeMs t) {
    const std::int32_t ahead = static_cast<std::int32_t>(t - nowMs);
    if (ahead >= 0) consider(now + static_cast<TimeUs>(ahead) * 1000u + 1000u);
  };
  if (slot.mode == MODE_CONNECTED) {
    considerMs(slot.lastReliableActivity + KEEP_ALIVE_AFTER_MS);
    if (regularPing.load() || slot.lowestRoundTrip == NO_ROUND_TRIP) considerMs(slot.nextPingDue);
  } else if (IsHandshakeMode(slot.mode)) {
    considerMs(slot.slotOpenedTime + HANDSHAKE_TIMEOUT_MS);
    if (slot.mode == MODE_REQUESTED && slot.initiatedHere) considerMs(slot.lastJoinSent + JOIN_REPEAT_INTERVAL_MS);
  }
  return due;
}

int NetPeer::WaitBudgetMs(TimeUs now, int cap) {
  TimeUs due = now + static_cast<TimeUs>(cap) * 1000u;
  if (attemptWaiting) {
    const std::int32_t ahead = static_cast<std::int32_t>(nextAttemptDue - static_cast<TimeMs>(now / 1000u));
    if (ahead >= 0) due = std::min(due, now + static_cast<TimeUs>(ahead) * 1000u + 1000u);
  }
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    const RemoteSystem& slot = remoteSystemList[i];
    if (!slot.inUse) continue;
    if (slot.touched) return 0;  // something arrived or was queued since the slot was looked at
    due = std::min(due, slot.nextDue);
  }
  if (due <= now) return 0;
  const TimeUs wait = (due - now + 999u) / 1000u;
  return wait > static_cast<TimeUs>(cap) ? cap : static_cast<int>(wait);
}

}  // namespace qv
