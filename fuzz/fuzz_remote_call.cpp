// Arbitrary remote-call messages into a running peer, and arbitrary MSG_CALL_INDEX messages
// into its per-connection number table.
//
// Two peers run for the whole session on loopback, the partner connected to the target.
// The target serves a plain call, a call with a reply and an object-bound call (objects 1
// and 2 in its NetworkIDManager, 2 standing for its parent 1). Input: one mode byte, then
// the message. Mode bits: 0 the message comes from the partner (else from a stranger);
// 1 it is a MSG_CALL_INDEX arriving over the partner's connection (after it the target
// calls the partner by name, so the table is used); 2 the target has no object table;
// 3 MSG_REMOTE_CALL is put before the bytes. A called function checks that it was
// registered under the name it is called by, and that its object is one of the live ones.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "peer/InboundPacket.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "serialize/BitBuffer.h"
#include "serialize/NetworkIDManager.h"

namespace {

class Part : public qv::NetworkIDObject {
 public:
  explicit Part(qv::NetworkIDObject* parent) : parent_(parent) {}
  qv::NetworkIDObject* ParentObject() const override { return parent_; }

 private:
  qv::NetworkIDObject* parent_;
};

Part* wholeObject = nullptr;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Reads every argument byte, so a buffer shorter than announced shows up under ASan.
unsigned Touch(const qv::CallParameters* call) {
  Require((call->input == nullptr) == (call->inputBitLength == 0));
  unsigned sum = 0;
  for (std::uint32_t i = 0; i < (call->inputBitLength + 7) / 8; ++i) sum += call->input[i];
  return sum;
}

void Plain(qv::CallParameters* call) {
  Require(std::strcmp(call->name, "Plain") == 0);
  Touch(call);
}

void WithReply(qv::CallParameters* call) {
  Require(std::strcmp(call->name, "WithReply") == 0);
  call->reply->Append<std::uint32_t>(Touch(call));
}

void Member(void* object, qv::CallParameters* call) {
  Require(std::strcmp(call->name, "Member") == 0);
  Require(object == wholeObject);  // both ids lead to the whole
  Touch(call);
}

struct Session {
  qv::NetPeer target;
  qv::NetPeer partner;
  qv::NetworkIDManager objects;
  Part whole{nullptr};
  Part part{&whole};
  qv::SystemAddress partnerAddress{};
  qv::SystemAddress targetAddress{};

  Session() {
    qv::SocketBinding binding(0, "127.0.0.1");
    target.SetIncomingLimit(4);
    target.Start(4, 0, &binding, 1);
    partner.Start(2, 0, &binding, 1);
    targetAddress = qv::SystemAddress{0x0100007Fu, target.InternalAddressOf(qv::UNASSIGNED_SYSTEM_ADDRESS).port};
    partnerAddress = qv::SystemAddress{0x0100007Fu, partner.InternalAddressOf(qv::UNASSIGNED_SYSTEM_ADDRESS).port};
    wholeObject = &whole;
    objects.Register(whole, 1);
    objects.Register(part, 2);
    target.RegisterCall("Plain", Plain);
    target.RegisterCall("WithReply", WithReply);
    target.RegisterMemberCall("Member", Member);
    partner.RegisterCall("Plain", Plain);
    Reconnect();
  }

  void Drain(qv::NetPeer& peer) {
    while (qv::InboundPacket* packet = peer.NextPacket()) peer.FreePacket(packet);
  }

  void Reconnect() {
    if (target.IsLinked(partnerAddress, false)) return;
    partner.ConnectTo("127.0.0.1", targetAddress.port, nullptr, 0, 0);
    for (int i = 0; i < 200 && !target.IsLinked(partnerAddress, false); ++i) {
      Drain(target);
      Drain(partner);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

Session& TheSession() {
  static Session* session = new Session();  // lives as long as the fuzzing process
  return *session;
}

constexpr std::uint8_t FROM_PARTNER = 1;
constexpr std::uint8_t AS_CALL_INDEX = 2;
constexpr std::uint8_t NO_OBJECT_TABLE = 4;
constexpr std::uint8_t ADD_CALL_ID = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Session& session = TheSession();
  const std::uint8_t mode = data[0];
  std::vector<unsigned char> message;
  if ((mode & AS_CALL_INDEX) != 0) message.push_back(qv::MSG_CALL_INDEX);
  else if ((mode & ADD_CALL_ID) != 0) message.push_back(qv::MSG_REMOTE_CALL);
  message.insert(message.end(), data + 1, data + size);
  if (message.empty()) return 0;

  if ((mode & AS_CALL_INDEX) != 0) {
    session.target.InjectConnectedMessage(session.partnerAddress, message.data(),
                                          static_cast<std::uint32_t>(message.size()));
    // Every number the table may now hold names something printable or nothing.
    for (unsigned number = 0; number < 256; ++number) {
      qv::BitBuffer byNumber;
      byNumber.Append<std::uint8_t>(qv::MSG_REMOTE_CALL);
      byNumber.AppendZero();
      byNumber.AppendPackedValue(static_cast<std::uint8_t>(number));
      const char* name = session.target.CallNameOf(byNumber.Data(), byNumber.BitLength(), session.partnerAddress);
      Require(std::strlen(name) <= 255);
    }
    session.target.Call("Plain", data, static_cast<std::uint32_t>(size * 8 > 64 ? 64 : size * 8),
                        qv::PRIORITY_HIGH, qv::RELIABLE, 0, session.partnerAddress, false, nullptr,
                        qv::UNASSIGNED_NETWORK_ID, nullptr);
  } else {
    session.target.SetIdManager((mode & NO_OBJECT_TABLE) != 0 ? nullptr : &session.objects);
    qv::InboundPacket* packet = session.target.MakePacket(static_cast<std::uint32_t>(message.size()));
    std::memcpy(packet->data, message.data(), message.size());
    packet->bitCount = static_cast<std::uint32_t>(message.size() * 8);
    packet->sender = (mode & FROM_PARTNER) != 0 ? session.partnerAddress : qv::SystemAddress{0x0100007Fu, 9};
    packet->senderIndex = 0;
    session.target.CallNameOf(packet->data, packet->bitCount, packet->sender);
    session.target.QueueLocalPacket(packet, false);
  }
  session.Drain(session.target);
  session.Drain(session.partner);
  session.Reconnect();
  return 0;
}
