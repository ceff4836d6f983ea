// NetPeer: remote procedure calls: registration, making a call (and waiting for its reply),
// running the calls that arrive, and the call numbers that remote systems tell us.
//
// Everything here runs on the application thread except HandleCallIndex, which the update
// thread runs; the per-connection number tables are read and written under slotLock.
#include <algorithm>
#include <cstring>

#include "peer/CallMessage.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "platform/MemoryHooks.h"
#include "serialize/NetworkIDManager.h"

namespace qv {

namespace {

const char UNKNOWN_CALL_NAME[] = "[UNKNOWN]";

// Argument bits of a call, in a stack buffer when they are few, else in a heap block.
class ArgumentBuffer {
 public:
  explicit ArgumentBuffer(std::uint32_t bits) {
    const std::uint32_t bytes = (bits + 7u) / 8u;
    if (bytes <= sizeof local_) {
      data_ = local_;
    } else {
      heap_ = static_cast<unsigned char*>(AllocateBlock(bytes));
      if (heap_ == nullptr) NotifyOutOfMemory("NetPeer", __LINE__);
      data_ = heap_;
    }
  }
  ~ArgumentBuffer() { ReleaseBlock(heap_); }
  ArgumentBuffer(const ArgumentBuffer&) = delete;
  ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;
  unsigned char* Data() { return data_; }  // null when the heap block could not be had

 private:
  unsigned char local_[CALL_STACK_ARGUMENT_BYTES];
  unsigned char* heap_ = nullptr;
  unsigned char* data_ = nullptr;
};

}  // namespace

// ---- registration ----

void NetPeer::RegisterCall(const char* name, CallFunction function) {
  if (function != nullptr) callMap.Add(name, function, nullptr);
}

void NetPeer::RegisterMemberCall(const char* name, MemberCallFunction function) {
  if (function != nullptr) callMap.Add(name, nullptr, function);
}

void NetPeer::UnregisterCall(const char* name) { callMap.Remove(name); }

void NetPeer::SetIdManager(NetworkIDManager* manager) { idManager = manager; }

NetworkIDManager* NetPeer::IdManager() { return idManager; }

// ---- calling ----

bool NetPeer::CallBuffer(const char* name, const BitBuffer* args, SendPriority priority, DeliveryKind delivery,
                         std::uint8_t channel, SystemAddress address, bool broadcast, std::uint32_t* timestamp,
                         NetworkID objectId, BitBuffer* reply) {
  return Call(name, args != nullptr ? args->Data() : nullptr, args != nullptr ? args->BitLength() : 0u, priority,
              delivery, channel, address, broadcast, timestamp, objectId, reply);
}

bool NetPeer::Call(const char* name, const unsigned char* args, std::uint32_t bitLength, SendPriority priority,
                   DeliveryKind delivery, std::uint8_t channel, SystemAddress address, bool broadcast,
                   std::uint32_t* timestamp, NetworkID objectId, BitBuffer* reply) {
  if (!IsCallName(name) || (args == nullptr && bitLength > 0)) return false;
  if (reply != nullptr && waitingForReply != REPLY_IDLE) return false;  // one blocking call at a time
  if (!IsRunning()) return false;

  // Who gets the call, and whether each already told us its number for the name.
  callTargets.clear();
  {
    MutexLock guard(slotLock);
    if (broadcast) {
      for (std::uint32_t i = 0; i < slotCount; ++i) {
        const RemoteSystem& slot = remoteSystemList[i];
        if (slot.inUse && slot.systemAddress != address)
          callTargets.push_back(CallTarget{slot.systemAddress, slot.callIndexMap.Find(name)});
      }
    } else {
      const std::int32_t index = SlotIndexOf(address);
      if (index >= 0 && !IsClosingMode(remoteSystemList[index].mode))
        callTargets.push_back(CallTarget{address, remoteSystemList[index].callIndexMap.Find(name)});
    }
  }
  const bool viaRouter = callTargets.empty() && !broadcast && sendRouter != nullptr;
  if (callTargets.empty() && !viaRouter) return false;

  CallRequest request;
  request.timestamp = timestamp;
  request.name = name;
  request.replyWanted = reply != nullptr;
  request.arguments = bitLength > 0 ? args : nullptr;
  request.argumentBits = bitLength;
  request.objectId = objectId;
  bool sent = false;
  if (viaRouter) {
    BitBuffer message;
    WriteCallMessage(request, message);
    sent = sendRouter->RoutedSend(message.Data(), message.BitLength(), priority, delivery, channel, address);
  } else {
    for (const CallTarget& target : callTargets) {
      request.number = target.number;
      BitBuffer message;
      WriteCallMessage(request, message);
      if (SendBuffer(&message, priority, delivery, channel, target.address, false)) sent = true;
    }
  }
  if (!sent) return false;
  if (reply == nullptr) return true;
  return AwaitReply(reply, address, broadcast, viaRouter, delivery);
}

bool NetPeer::AwaitReply(BitBuffer* reply, SystemAddress address, bool broadcast, bool viaRouter,
                         DeliveryKind delivery) {
  replyBuffer = reply;
  replySender = address;
  replyBroadcast = broadcast;
  waitingForReply = REPLY_WAITING;

  // Every call has a deadline: a reliable one too, or a call the other side refuses (and so
  // never answers) would hold the application for ever.
  TimeMs limit = callReplyTimeoutMs;
  if (delivery == UNRELIABLE) {
    TimeMs wait = UNRELIABLE_REPLY_WAIT_MS;
    if (address != UNASSIGNED_SYSTEM_ADDRESS && !broadcast) {
      const std::int32_t meanPing = MeanPingMs(address);
      if (meanPing > 0) wait = std::max<TimeMs>(wait, static_cast<TimeMs>(UNRELIABLE_REPLY_ROUND_TRIPS * meanPing));
    }
    limit = std::min(limit, wait);
  }

  const TimeMs start = MonotonicMilliseconds();
  for (;;) {
    if (ProcessWhileWaiting()) break;
    if (!viaRouter && !CallTargetConnected(address, broadcast)) break;
    const TimeMs elapsed = MonotonicMilliseconds() - start;
    if (elapsed >= limit) break;
    // Wakes for every arrival, and at least every CALL_LINK_CHECK_MS to look at the link.
    WaitForArrival(static_cast<int>(std::min<TimeMs>(CALL_LINK_CHECK_MS, limit - elapsed)));
  }
  const bool answered = waitingForReply == REPLY_ARRIVED;
  waitingForReply = REPLY_IDLE;
  replyBuffer = nullptr;
  return answered;
}

bool NetPeer::ProcessWhileWaiting() {
  // Each packet passes the plug-ins here once and waits, in order, for NextPacket; calls
  // among them run after this call returns.
  while (waitingForReply == REPLY_WAITING) {
    InboundPacket* packet = TakePacket();
    if (packet == nullptr) break;
    passedDuringCall.Push(packet);
  }
  return waitingForReply == REPLY_ARRIVED;
}

bool NetPeer::CallTargetConnected(SystemAddress address, bool broadcast) {
  MutexLock guard(slotLock);
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    const RemoteSystem& slot = remoteSystemList[i];
    if (!slot.inUse || slot.mode != MODE_CONNECTED) continue;
    if ((slot.systemAddress == address) != broadcast) return true;
  }
  return false;
}

void NetPeer::CaptureReply(const InboundPacket* packet) {
  if (waitingForReply != REPLY_WAITING || replyBuffer == nullptr) return;
  // The system asked, or when broadcasting any system but the one left out.
  if ((packet->sender == replySender) == replyBroadcast) return;
  if (packet->byteCount > ID_BYTES) replyBuffer->AppendBytes(packet->data + ID_BYTES, packet->byteCount - ID_BYTES);
  waitingForReply = REPLY_ARRIVED;
}

InboundPacket* NetPeer::TakePassedPacket() { return passedDuringCall.IsEmpty() ? nullptr : passedDuringCall.Pop(); }

void NetPeer::ReleaseCallState() {
  waitingForReply = REPLY_IDLE;
  replyBuffer = nullptr;
  while (!passedDuringCall.IsEmpty()) FreePacket(passedDuringCall.Pop());
}

// ---- receiving ----

bool NetPeer::RunCall(InboundPacket* packet) {
  if (packet == nullptr || packet->byteCount == 0) return false;
  BitBuffer message(packet->data, packet->byteCount, false);
  CallHeader header;
  if (!ReadCallName(message, header) || !ReadCallRest(message, header)) return false;

  // Only what the application registered runs, and only as it was registered: a plain call
  // without an object, an object-bound one with an object that exists here.
  const std::uint8_t number = header.byNumber ? header.number : callMap.Find(header.name);
  const CallEntry* entry = callMap.At(number);
  if (entry == nullptr) return false;
  const bool namesObject = header.objectId != UNASSIGNED_NETWORK_ID;
  if (entry->isMember != namesObject) return false;
  NetworkIDObject* object = nullptr;
  if (entry->isMember) {
    object = idManager != nullptr ? idManager->Lookup(header.objectId) : nullptr;
    if (object == nullptr) return false;
  }

  // The arguments must all be there: only bits that arrived are ever allocated for.
  if (header.argumentBits > message.UnreadBits()) return false;
  ArgumentBuffer arguments(header.argumentBits);
  unsigned char* input = nullptr;
  if (header.argumentBits > 0) {
    if (arguments.Data() == nullptr) return false;
    input = arguments.Data();
    if (!message.ExtractBits(input, header.argumentBits, false)) return false;
  }

  // The function may unregister its own name: keep what the call needs.
  char name[CALL_NAME_BUFFER_BYTES];
  std::memcpy(name, entry->name.c_str(), entry->name.size() + 1);
  const CallFunction function = entry->function;
  const MemberCallFunction memberFunction = entry->memberFunction;

  if (!header.byNumber) {
    bool linked = false;
    {
      MutexLock guard(slotLock);
      linked = FindSlotLocked(packet->sender, true) != nullptr;
    }
    if (linked) {  // from now on the caller can send the number
      BitBuffer index;
      WriteCallIndex(name, number, index);
      QueueSend(index.Data(), index.BitLength(), PRIORITY_HIGH, UNRELIABLE, 0, packet->sender, false, 0);
    }
  }

  BitBuffer reply;
  CallParameters call{input, header.argumentBits, packet->sender, this, header.timestamp, name, &reply};
  if (memberFunction != nullptr) {
    memberFunction(object, &call);
  } else {
    function(&call);
  }

  if (header.replyWanted) {
    BitBuffer answer;
    answer.Append<std::uint8_t>(MSG_REMOTE_CALL_REPLY);
    answer.AppendBytes(reply.Data(), reply.ByteLength());
    SendBuffer(&answer, PRIORITY_HIGH, RELIABLE, 0, packet->sender, false);
  }
  return true;
}

void NetPeer::HandleCallIndex(RemoteSystem& slot, const unsigned char* data, std::uint32_t bitLength) {
  BitBuffer message(data, (bitLength + 7u) / 8u, false);
  message.SetBitLength(bitLength);
  char name[CALL_NAME_BUFFER_BYTES];
  std::uint8_t number = NO_CALL_NUMBER;
  if (ReadCallIndex(message, name, number)) slot.callIndexMap.Put(name, number);
}

const char* NetPeer::CallNameOf(const unsigned char* message, std::uint32_t bitLength, SystemAddress address) {
  if (message == nullptr || bitLength == 0) return UNKNOWN_CALL_NAME;
  BitBuffer in(message, (bitLength + 7u) / 8u, false);
  in.SetBitLength(bitLength);
  CallHeader header;
  if (!ReadCallName(in, header)) return UNKNOWN_CALL_NAME;
  if (!header.byNumber) {
    std::memcpy(callNameText, header.name, sizeof callNameText);
    return callNameText;
  }
  if (address == UNASSIGNED_SYSTEM_ADDRESS) {
    const CallEntry* entry = callMap.At(header.number);
    if (entry == nullptr) return UNKNOWN_CALL_NAME;
    std::memcpy(callNameText, entry->name.c_str(), entry->name.size() + 1);
    return callNameText;
  }
  MutexLock guard(slotLock);
  const RemoteSystem* slot = FindSlotLocked(address, true);
  const CallEntry* entry = slot != nullptr ? slot->callIndexMap.At(header.number) : nullptr;
  if (entry == nullptr) return UNKNOWN_CALL_NAME;
  std::memcpy(callNameText, entry->name.c_str(), entry->name.size() + 1);
  return callNameText;
}

}  // namespace qv
