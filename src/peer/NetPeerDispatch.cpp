// NetPeer: the datagram dispatcher, the connection handshake, bans, and the messages sent
// outside any connection.
#include <cstring>

#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "peer/PluginInterface.h"
#include "platform/Assert.h"
#include "platform/MemoryHooks.h"

namespace qv {

namespace {

// The length test comes first and short-circuits, so memcmp never reads past the end of a datagram
// too short to hold the marker at that offset.
bool HasMarkerAt(const unsigned char* data, std::uint32_t length, std::uint32_t offset) {
  return length >= offset + OFFLINE_MARKER_BYTES && std::memcmp(data + offset, OFFLINE_MARKER, OFFLINE_MARKER_BYTES) == 0;
}

bool IsUnconnectedPing(MessageId id) { return id == MSG_OFFLINE_PING || id == MSG_OFFLINE_PING_IF_OPEN; }
bool IsOfflineData(MessageId id) { return id == MSG_SYSTEM_ADVERTISEMENT || id == MSG_OFFLINE_MESSAGE; }

// The answers a requester waits for, besides the open reply.
bool IsRefusal(MessageId id) {
  return id == MSG_CONNECTION_ATTEMPT_FAILED || id == MSG_REFUSED_ALREADY_CONNECTED ||
         id == MSG_REFUSED_NO_FREE_SLOT || id == MSG_REFUSED_BANNED;
}

// Short handshake datagrams that may arrive over a link already open and mean nothing there.
bool IsStrayShortMessage(MessageId id) {
  return id == MSG_REFUSED_BANNED || id == MSG_OPEN_REQUEST || id == MSG_OPEN_REPLY ||
         id == MSG_CONNECTION_ATTEMPT_FAILED || id == MSG_REFUSED_ALREADY_CONNECTED;
}

// Our pings carry padding after the marker (see PADDED_OFFLINE_PING_BYTES); a ping of the
// plain length is taken whatever it holds, a longer one only with the marker.
bool IsPingLength(const unsigned char* data, std::uint32_t length) {
  if (length == OFFLINE_PING_BYTES) return true;
  return length > OFFLINE_PING_BYTES && length <= PADDED_OFFLINE_PING_BYTES &&
         HasMarkerAt(data, length, ID_BYTES + TIME_BYTES);
}

}  // namespace

void NetPeer::HandleDatagram(std::uint32_t address, std::uint16_t port, const unsigned char* data,
                             std::uint32_t length, std::uint32_t bindingIndex) {
  // Dispatch reads the id from the first byte without checking, so an empty datagram has to stop
  // here, as does one that would overrun the scratch buffer.
  if (length == 0 || length > sizeof receiveScratch) return;
  // The reliability layer opens sealed datagrams in place: work on a copy of ours.
  std::memcpy(receiveScratch, data, length);
  // The time passed on is cycleNow, so the caller must have set it beforehand, as InjectDatagram
  // does.
  Dispatch(SystemAddress{address, port}, receiveScratch, length, bindingIndex, cycleNow);
}

void NetPeer::InjectDatagram(SystemAddress sender, const unsigned char* data, std::uint32_t length,
                             std::uint32_t bindingIndex) {
  // The lock is held through the whole dispatch, because handling one datagram can assign slots,
  // change their modes and move the attempt queue.
  MutexLock guard(slotLock);
  if (!IsRunning() || bindingIndex >= socketCount || slotCount == 0) return;
  cycleNow = MonotonicMicroseconds();
  HandleDatagram(sender.address, sender.port, data, length, bindingIndex);
}

void NetPeer::Dispatch(SystemAddress sender, unsigned char* data, std::uint32_t length, std::uint32_t bindingIndex,
                       TimeUs now) {
  char senderText[SYSTEM_ADDRESS_TEXT_BYTES];
  sender.WriteText(false, senderText);
  const TimeMs nowMs = static_cast<TimeMs>(now / 1000u);
  const MessageId id = data[0];

  if (bans.IsBanned(senderText, nowMs)) {
    ObserveReceive(data, length, sender);
    SendShortAnswer(bindingIndex, MSG_REFUSED_BANNED, sender);
    return;
  }
  if (id == MSG_OPEN_REPLY && length <= SHORT_MESSAGE_BYTES) {
    ObserveReceive(data, length, sender);
    HandleOpenReply(sender, bindingIndex, now);
    return;
  }
  bool offline;
  if (IsRefusal(id) && length <= SHORT_MESSAGE_BYTES) {
    if (RemoveAttemptsTo(sender)) PublishLocal(id, sender, NO_SENDER_INDEX);
    offline = true;
  } else if (id == MSG_OPEN_REQUEST && length == SHORT_MESSAGE_BYTES) {
    ObserveReceive(data, length, sender);
    HandleOpenRequest(sender, bindingIndex, length, now);
    return;
  } else if (length <= SHORT_MESSAGE_BYTES) {
    offline = true;
  } else if (IsUnconnectedPing(id)) {
    offline = IsPingLength(data, length) && HasMarkerAt(data, length, ID_BYTES + TIME_BYTES);
  } else if (id == MSG_OFFLINE_PONG) {
    offline = HasMarkerAt(data, length, ID_BYTES + TIME_BYTES);
  } else if (IsOfflineData(id)) {
    offline = HasMarkerAt(data, length, ID_BYTES);
  } else {
    offline = false;
  }

  const std::int32_t index = SlotIndexOf(sender);
  if (!offline && index >= 0) {
    RemoteSystem& slot = remoteSystemList[index];
    slot.touched = true;
    if (!slot.addressVerified) {
      slot.unverifiedBytesIn += length;
      ++slot.unverifiedDatagramsIn;
    }
    if (slot.mode == MODE_AWAITING_ENCRYPTION) TryLinkKey(slot, data, length);
    if (slot.reliability.HandleDatagram(data, length, sender, plugins.Size() > 0 ? &pluginTrace : nullptr, now))
      return;
    if (length <= SHORT_MESSAGE_BYTES && IsStrayShortMessage(id)) return;
    PublishLocal(MSG_TAMPERED_DATAGRAM, sender, static_cast<std::uint16_t>(index));
    return;
  }

  ObserveReceive(data, length, sender);
  HandleOffline(sender, senderText, data, length, bindingIndex);
}

// Walks the whole queue of connection attempts and turns each one aimed at the sender into a join
// request. Entries for other targets are only read ahead, and CancelReadAhead at the end makes
// them readable again.
void NetPeer::HandleOpenReply(SystemAddress sender, std::uint32_t bindingIndex, TimeUs now) {
  bool taken = false;
  while (RequestedConnectionStruct* attempt = requestedConnections.BeginRead()) {
    taken = true;
    if (attempt->target != sender) continue;
    QV_ASSERT(attempt->actionToTake==RequestedConnectionStruct::CONNECT);
    std::int32_t index = SlotIndexOf(sender);
    // The index is looked up again after AssignSlot because the call returns a pointer, while the
    // code below works with an index.
    if (index < 0 && AssignSlot(sender, MODE_UNVERIFIED, bindingIndex, now) != nullptr) index = SlotIndexOf(sender);
    if (index >= 0) {
      RemoteSystem& slot = remoteSystemList[index];
      SetMode(slot, MODE_REQUESTED);
      slot.initiatedHere = true;
      // This must be set before SendJoinRequest, or the join request would fall under the reply
      // limit in SlotSink::SendDatagram.
      slot.addressVerified = true;  // we chose to talk to it
      // The password moves into the slot because the attempt is given up a few lines below, and
      // SendJoinRequest reads it from the slot.
      std::memcpy(slot.joinPassword, attempt->password, attempt->passwordLength);
      slot.joinPasswordLength = attempt->passwordLength;
      SendJoinRequest(static_cast<std::uint32_t>(index), now);
    }
    // With no free slot the attempt ends without a word, as the requester cannot go on.
    ReleaseBlock(attempt->payload);
    attempt->payload = nullptr;
    // Only the oldest entry can be taken off the queue. One further back stays in place with an
    // unassigned target, so that it matches no later sender. With attempts to A, B, C and a reply
    // from B, B is blanked and A and C stay; with B first, B is ended at once.
    if (requestedConnections.IsOldestRead(attempt)) {
      requestedConnections.EndRead();
    } else {
      attempt->target = UNASSIGNED_SYSTEM_ADDRESS;
    }
  }
  if (taken) requestedConnections.CancelReadAhead();
}

void NetPeer::SendJoinRequest(std::uint32_t index, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  unsigned char join[ID_BYTES + MAX_PASSWORD_BYTES];
  join[0] = MSG_JOIN_REQUEST;
  std::memcpy(join + ID_BYTES, slot.joinPassword, slot.joinPasswordLength);
  // SendNow counts in bits, hence the factor 8. An empty password gives a request that is just the
  // id.
  SendNow(join, (ID_BYTES + slot.joinPasswordLength) * 8u, PRIORITY_CONTROL, RELIABLE, 0, slot.systemAddress, false,
          false, now);
  slot.lastJoinSent = static_cast<TimeMs>(now / 1000u);
}

// Drops every attempt to the sender by the same read-ahead walk as HandleOpenReply, and returns
// true if there was at least one. Several attempts to one address therefore lead to a single
// published refusal.
bool NetPeer::RemoveAttemptsTo(SystemAddress sender) {
  bool removed = false;
  bool taken = false;
  while (RequestedConnectionStruct* attempt = requestedConnections.BeginRead()) {
    taken = true;
    if (attempt->actionToTake != RequestedConnectionStruct::CONNECT || attempt->target != sender) continue;
    removed = true;
    ReleaseBlock(attempt->payload);
    attempt->payload = nullptr;
    if (requestedConnections.IsOldestRead(attempt)) {
      requestedConnections.EndRead();
    } else {
      attempt->target = UNASSIGNED_SYSTEM_ADDRESS;
    }
  }
  if (taken) requestedConnections.CancelReadAhead();
  return removed;
}

void NetPeer::HandleOpenRequest(SystemAddress sender, std::uint32_t bindingIndex, std::uint32_t length, TimeUs now) {
  const std::int32_t index = SlotIndexOf(sender);
  if (index >= 0) {
    RemoteSystem& slot = remoteSystemList[index];
    if (slot.initiatedHere) {
      SendShortAnswer(bindingIndex, MSG_OPEN_REPLY, sender);  // both sides connect at once
    } else if (slot.mode == MODE_CONNECTED || slot.mode == MODE_CLOSE_AFTER_SEND ||
               slot.mode == MODE_CLOSE_SILENTLY_AFTER_SEND) {
      SendShortAnswer(bindingIndex, MSG_REFUSED_ALREADY_CONNECTED, sender);
    } else if (slot.mode == MODE_UNVERIFIED) {
      // The requester asks again because our reply was lost: one lost datagram must not
      // doom the attempt. The slot itself stays as it is.
      slot.unverifiedBytesIn += length;
      slot.unverifiedBytesOut += SHORT_MESSAGE_BYTES;
      ++slot.unverifiedDatagramsIn;
      ++slot.unverifiedDatagramsOut;
      slot.touched = true;  // the reflection guard has room again for what it held back
      SendShortAnswer(bindingIndex, MSG_OPEN_REPLY, sender);
    }
    return;
  }
  RemoteSystem* slot = AssignSlot(sender, MODE_UNVERIFIED, bindingIndex, now);
  if (slot == nullptr) {
    SendShortAnswer(bindingIndex, MSG_REFUSED_NO_FREE_SLOT, sender);
    return;
  }
  slot->unverifiedBytesIn = length;
  slot->unverifiedBytesOut = SHORT_MESSAGE_BYTES;
  slot->unverifiedDatagramsIn = 1;
  slot->unverifiedDatagramsOut = 1;
  SendShortAnswer(bindingIndex, MSG_OPEN_REPLY, sender);
}

void NetPeer::HandleOffline(SystemAddress sender, const char* senderText, const unsigned char* data,
                            std::uint32_t length, std::uint32_t bindingIndex) {
  const MessageId id = data[0];
  if (length > MAX_UNCONNECTED_DATAGRAM_BYTES) {
    bans.Ban(senderText, OVERSIZED_DATAGRAM_BAN_MS, static_cast<TimeMs>(cycleNow / 1000u));
    return;
  }
  if (IsUnconnectedPing(id) && IsPingLength(data, length)) {
    if (id == MSG_OFFLINE_PING_IF_OPEN && IncomingCount() >= incomingLimit.load()) return;
    unsigned char pong[MAX_OFFLINE_PONG_BYTES];
    pong[0] = MSG_OFFLINE_PONG;
    std::memcpy(pong + ID_BYTES, data + ID_BYTES, TIME_BYTES);
    std::memcpy(pong + ID_BYTES + TIME_BYTES, OFFLINE_MARKER, OFFLINE_MARKER_BYTES);
    std::uint32_t pongLength = OFFLINE_PING_BYTES;
    {
      std::lock_guard<std::mutex> guard(pongDataLock);
      const std::uint32_t dataBytes = pongData.ByteLength();
      // A pong with its data must not be more than the reply factor times the ping, or a
      // spoofed ping would turn us into an amplifier; a short ping gets the bare pong.
      if (dataBytes > 0 && OFFLINE_PING_BYTES + dataBytes <= UNVERIFIED_REPLY_FACTOR * length) {
        std::memcpy(pong + OFFLINE_PING_BYTES, pongData.Data(), dataBytes);
        pongLength += dataBytes;
      }
    }
    SendRaw(bindingIndex, pong, pongLength, sender);
    return;
  }
  std::uint32_t header = 0;  // bytes after the id that the delivered packet leaves out
  if (id == MSG_OFFLINE_PONG && length >= OFFLINE_PING_BYTES && length <= MAX_OFFLINE_PONG_BYTES) {
    if (length > OFFLINE_PING_BYTES) header = OFFLINE_MARKER_BYTES;
  } else if (IsOfflineData(id) && length >= SHORT_MESSAGE_BYTES && length <= MAX_OFFLINE_MESSAGE_BYTES) {
    if (length > OFFLINE_MESSAGE_HEADER_BYTES) header = OFFLINE_MARKER_BYTES;
  } else {
    return;
  }
  // A pong keeps its id and time in front of the data; an offline message its id.
  const std::uint32_t kept = id == MSG_OFFLINE_PONG ? ID_BYTES + TIME_BYTES : ID_BYTES;
  InboundPacket* packet = AllocatePacket(length - header);
  if (packet == nullptr) return;
  std::memcpy(packet->data, data, kept);
  std::memcpy(packet->data + kept, data + kept + header, length - kept - header);
  packet->bitCount = packet->byteCount * 8u;
  packet->sender = sender;
  const std::int32_t index = SlotIndexOf(sender);
  packet->senderIndex = index >= 0 ? static_cast<std::uint16_t>(index) : NO_SENDER_INDEX;
  Publish(packet);
}

void NetPeer::HandleJoinRequest(std::uint32_t index, const unsigned char* message, std::uint32_t length, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  const SystemAddress address = slot.systemAddress;
  if (IncomingCount() >= incomingLimit.load()) {
    const unsigned char refusal[1] = {MSG_REFUSED_NO_FREE_SLOT};
    SendNow(const_cast<unsigned char*>(refusal), 8, PRIORITY_CONTROL, RELIABLE, 0, address, false, false, now);
    SetMode(slot, MODE_CLOSE_SILENTLY_AFTER_SEND);
    return;
  }
  bool matches;
  {
    std::lock_guard<std::mutex> guard(passwordLock);
    matches = length == ID_BYTES + joinPasswordLength;
    // Compared in constant time, so the time taken tells nothing about the password.
    unsigned char difference = 0;
    for (std::uint32_t i = 0; matches && i < joinPasswordLength; ++i) difference |= message[ID_BYTES + i] ^ joinPassword[i];
    matches = matches && difference == 0;
  }
  if (matches) {
    SetMode(slot, MODE_ACCEPTING);
    if (NeedsKeyExchange(slot)) {
      SendSecureOffer(index, now);
      return;
    }
    AcceptJoin(index, now);
    slot.hasLinkKey = false;
    return;
  }
  const unsigned char refusal[1] = {MSG_REFUSED_BAD_PASSWORD};
  SendNow(const_cast<unsigned char*>(refusal), 8, PRIORITY_CONTROL, RELIABLE, 0, address, false, false, now);
  SetMode(slot, MODE_CLOSE_SILENTLY_AFTER_SEND);
}

// Tells the requester, in this order, the address we see it under, its slot index here as 16 bits,
// and our own address. The reading side must take the fields in the same order.
void NetPeer::AcceptJoin(std::uint32_t index, TimeUs now) {
  RemoteSystem& slot = remoteSystemList[index];
  BitBuffer message;
  message.Append<std::uint8_t>(MSG_CONNECTION_REQUEST_ACCEPTED);
  AppendAddress(message, slot.systemAddress);
  message.Append<std::uint16_t>(static_cast<std::uint16_t>(SlotIndexOf(slot.systemAddress)));
  AppendAddress(message, ownAddress);
  SendNow(message.Data(), message.BitLength(), PRIORITY_CONTROL, RELIABLE, 0, slot.systemAddress, false, false, now);
}

std::uint16_t NetPeer::IncomingCount() const {
  if (slotCount == 0 || stopRequested.load()) return 0;
  std::uint16_t count = 0;
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    const RemoteSystem& slot = remoteSystemList[i];
    // Only finished connections started by the other side count against the limit. With five
    // connected slots, two of them initiated here, the result is 3; a slot still in its handshake
    // adds nothing.
    if (slot.inUse && slot.mode == MODE_CONNECTED && !slot.initiatedHere) ++count;
  }
  return count;
}

// ---- raw sends and the observers ----

void NetPeer::ObserveReceive(const unsigned char* data, std::uint32_t length, SystemAddress sender) {
  // Observers are given lengths in bits, so 12 bytes are reported as 96. ObserveSend differs in
  // that its caller has already converted.
  for (unsigned i = 0; i < plugins.Size(); ++i) plugins[i]->RawReceiveObserved(data, length * 8u, sender);
}

void NetPeer::ObserveSend(const unsigned char* data, std::uint32_t bitLength, SystemAddress target) {
  for (unsigned i = 0; i < plugins.Size(); ++i) plugins[i]->RawSendObserved(data, bitLength, target);
}

void NetPeer::SendRaw(std::uint32_t bindingIndex, const unsigned char* data, std::uint32_t length,
                      SystemAddress target) {
  if (bindingIndex >= socketCount) return;
  ObserveSend(data, length * 8u, target);
  // At once, and after whatever the socket's batch already holds, so that order is kept.
  SendBatch& batch = *sendBatches[bindingIndex];
  batch.Add(data, length, target.address, target.port);
  batch.Flush();
}

void NetPeer::SendShortAnswer(std::uint32_t bindingIndex, MessageId id, SystemAddress target) {
  const unsigned char answer[SHORT_MESSAGE_BYTES] = {id, 0};
  SendRaw(bindingIndex, answer, sizeof answer, target);
}

void NetPeer::SlotSink::SendDatagram(const unsigned char* data, std::uint32_t length, SystemAddress address) {
  if (!slot_.addressVerified) {
    // Reflection guard: an address that has not shown it receives what we send gets at
    // most the reply factor times what it sent. What is held back counts as lost, and the
    // reliability layer sends it again once the requester has sent more.
    // While our secure offer waits for its answer, the bytes are counted as they go on the
    // wire, with the IP and UDP headers: the 57-byte offer is more than three times a
    // one-byte join request, but not more than three times what the requester's datagrams
    // cost on the wire, which is what a reflected datagram costs its victim.
    const std::uint64_t header = slot_.mode == MODE_AWAITING_ANSWER ? IP_UDP_HEADER_BYTES : 0u;
    const std::uint64_t out = slot_.unverifiedBytesOut + header * slot_.unverifiedDatagramsOut + length + header;
    const std::uint64_t in = slot_.unverifiedBytesIn + header * slot_.unverifiedDatagramsIn;
    if (out > UNVERIFIED_REPLY_FACTOR * in) {
      ++slot_.datagramsWithheld;
      return;
    }
    slot_.unverifiedBytesOut += length;
    ++slot_.unverifiedDatagramsOut;
  }
  // Queued; the cycle sends its socket's datagrams together before the thread sleeps.
  if (slot_.bindingIndex < peer_.socketCount)
    peer_.sendBatches[slot_.bindingIndex]->Add(data, length, address.address, address.port);
}

void NetPeer::PluginTrace::ReliabilityTrace(const ReliableMessage* message, std::uint32_t datagramNumber,
                                            SystemAddress address, TimeMs time, bool isSend) {
  for (unsigned i = 0; i < peer_.plugins.Size(); ++i)
    peer_.plugins[i]->ReliabilityTrace(message, datagramNumber, address, time, isSend);
}

// ---- unconnected sends from the application ----

bool NetPeer::ResolveHost(const char* host, char* textOut) const {
  if (host == nullptr || host[0] == '\0') return false;
  const char* text = host;
  // Text starting with 0, 1 or 2 is taken as a dotted address and skips the name lookup.
  // Everything else goes through ResolveHostName, including dotted text such as 85.1.2.3.
  if (host[0] != '0' && host[0] != '1' && host[0] != '2') {
    text = ResolveHostName(host);
    if (text == nullptr) return false;
  }
  // Text of exactly LOCAL_ADDRESS_ENTRY_BYTES is refused too, because strcpy also writes the
  // closing zero. The caller's buffer must have that size.
  if (std::strlen(text) >= LOCAL_ADDRESS_ENTRY_BYTES) return false;
  std::strcpy(textOut, text);
  // Text the dotted conversion rejects would otherwise name the broadcast address.
  return DottedTextToAddress(textOut) != UNASSIGNED_SYSTEM_ADDRESS.address;
}

void NetPeer::PingOffline(const char* host, std::uint16_t port, bool onlyIfAccepting, std::uint32_t bindingIndex) {
  char text[LOCAL_ADDRESS_ENTRY_BYTES];
  if (!IsRunning() || bindingIndex >= socketCount || !ResolveHost(host, text)) return;
  // The ping is sent at its padded length so that the answering peer may attach more pong data
  // under its reply factor. The initializer zeroes the padding, so no stack contents go out.
  unsigned char ping[PADDED_OFFLINE_PING_BYTES] = {};
  ping[0] = onlyIfAccepting ? MSG_OFFLINE_PING_IF_OPEN : MSG_OFFLINE_PING;
  StoreLe32(ping + ID_BYTES, MonotonicMilliseconds());
  std::memcpy(ping + ID_BYTES + TIME_BYTES, OFFLINE_MARKER, OFFLINE_MARKER_BYTES);
  const SystemAddress target{DottedTextToAddress(text), port};
  ObserveSend(ping, sizeof ping * 8u, target);
  SocketSend(sockets[bindingIndex], ping, sizeof ping, target.address, target.port);
}

bool NetPeer::SendOffline(const char* host, std::uint16_t port, std::uint8_t messageId, const unsigned char* data,
                          std::uint32_t length, std::uint32_t bindingIndex) {
  char text[LOCAL_ADDRESS_ENTRY_BYTES];
  if (!IsRunning() || bindingIndex >= socketCount || !ResolveHost(host, text)) return false;
  QV_ASSERT(length <= MAX_OFFLINE_DATA_LENGTH);
  // The message buffer below is sized for exactly this maximum, so a longer length has to be
  // turned away before the copy.
  if (length > MAX_OFFLINE_DATA_LENGTH) return false;
  unsigned char message[OFFLINE_MESSAGE_HEADER_BYTES + MAX_OFFLINE_DATA_LENGTH];
  std::uint32_t messageLength;
  message[0] = messageId;
  // Without data the message shrinks to the id and a zero byte, with no marker. The receiving
  // Dispatch recognises it as offline by its length alone.
  if (length > 0 && data != nullptr) {
    std::memcpy(message + ID_BYTES, OFFLINE_MARKER, OFFLINE_MARKER_BYTES);
    std::memcpy(message + OFFLINE_MESSAGE_HEADER_BYTES, data, length);
    messageLength = OFFLINE_MESSAGE_HEADER_BYTES + length;
  } else {
    message[1] = 0;
    messageLength = SHORT_MESSAGE_BYTES;
  }
  const SystemAddress target{DottedTextToAddress(text), port};
  ObserveSend(message, messageLength * 8u, target);
  SocketSend(sockets[bindingIndex], message, messageLength, target.address, target.port);
  // True means the message was handed to the socket. The result of the send is not looked at, and
  // nothing reports whether it arrived.
  return true;
}

bool NetPeer::AnnounceTo(const char* host, std::uint16_t port, const unsigned char* data, std::uint32_t length,
                         std::uint32_t bindingIndex) {
  return SendOffline(host, port, MSG_SYSTEM_ADVERTISEMENT, data, length, bindingIndex);
}

// Sends a two-byte probe with the given time to live; a small value makes routers discard it on
// the way. The host text is passed on unresolved, and the plugins are not told of the send.
std::int32_t NetPeer::SendLowTtl(const char* host, std::uint16_t port, std::int32_t ttl, std::uint32_t bindingIndex) {
  if (host == nullptr || bindingIndex >= socketCount) return -1;
  const unsigned char probe[2] = {0x00, 0x01};
  return SocketSendWithTtl(sockets[bindingIndex], probe, sizeof probe, host, port, ttl);
}

// ---- admission settings and bans ----

void NetPeer::SetIncomingLimit(std::uint16_t limit) { incomingLimit.store(limit); }
std::uint16_t NetPeer::IncomingLimit() { return incomingLimit.load(); }

void NetPeer::SetJoinPassword(const unsigned char* data, std::int32_t length) {
  std::lock_guard<std::mutex> guard(passwordLock);
  if (data == nullptr) {
    joinPasswordLength = 0;
    return;
  }
  // A length above the maximum is cut down, and a negative one ends up as 0, which means no
  // password. Since the result is stored in 8 bits, MAX_PASSWORD_BYTES must not exceed 255.
  const std::int32_t kept = length > static_cast<std::int32_t>(MAX_PASSWORD_BYTES) ? MAX_PASSWORD_BYTES : length;
  if (kept > 0) std::memcpy(joinPassword, data, static_cast<std::size_t>(kept));
  joinPasswordLength = static_cast<std::uint8_t>(kept > 0 ? kept : 0);
}

void NetPeer::GetJoinPassword(unsigned char* out, std::int32_t* inOutLength) {
  if (inOutLength == nullptr) return;
  std::lock_guard<std::mutex> guard(passwordLock);
  if (out == nullptr) {
    *inOutLength = joinPasswordLength;
    return;
  }
  // On entry the length is the room in out, on return the bytes copied. Room for 4 and a password
  // of 10 yields the first 4 bytes and the value 4; passing a null out reports the full length
  // instead.
  const std::int32_t count = *inOutLength < joinPasswordLength ? *inOutLength : joinPasswordLength;
  if (count > 0) std::memcpy(out, joinPassword, static_cast<std::size_t>(count));
  *inOutLength = count > 0 ? count : 0;
}

// Durations and clock values are both in milliseconds, the unit Dispatch also uses when it tests
// the same list.
void NetPeer::Ban(const char* addressText, TimeMs durationMs) { bans.Ban(addressText, durationMs, MonotonicMilliseconds()); }
void NetPeer::Unban(const char* addressText) { bans.Unban(addressText); }
void NetPeer::ClearBans() { bans.Clear(); }
bool NetPeer::IsBannedAddress(const char* addressText) { return bans.IsBanned(addressText, MonotonicMilliseconds()); }

void NetPeer::SetPongData(const unsigned char* data, std::uint32_t length) {
  QV_ASSERT(length < 400);
  std::lock_guard<std::mutex> guard(pongDataLock);
  // The old data is cleared first, so null, empty or overlong input leaves no pong data at all.
  // The size check also protects the fixed pong buffer in HandleOffline, which has to hold the
  // header plus this data.
  pongData.Clear();
  if (data != nullptr && length > 0 && length <= MAX_PONG_DATA_BYTES) pongData.AppendBytes(data, length);
}

void NetPeer::GetPongData(unsigned char* out, std::uint32_t* length) {
  std::lock_guard<std::mutex> guard(pongDataLock);
  const std::uint32_t bytes = pongData.ByteLength();
  // There is no parameter for the room in out, so the caller must provide enough. A first call
  // with a null out gives the length, but the data may change before the second call, as the lock
  // is released in between.
  if (out != nullptr && bytes > 0) std::memcpy(out, pongData.Data(), bytes);
  if (length != nullptr) *length = bytes;
}

}  // namespace qv
