#include "peer/InboundPacket.h"

#include <new>

#include "platform/MemoryHooks.h"

namespace qv {

InboundPacket* AllocatePacket(std::uint32_t byteCount) {
  void* block = AllocateBlock(sizeof(InboundPacket) + byteCount);
  if (block == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return nullptr;
  }
  auto* packet = new (block) InboundPacket{};
  packet->senderIndex = NO_SENDER_INDEX;
  packet->sender = UNASSIGNED_SYSTEM_ADDRESS;
  packet->byteCount = byteCount;
  packet->data = reinterpret_cast<unsigned char*>(packet + 1);
  packet->dataIsSeparate = false;
  return packet;
}

InboundPacket* AdoptPacketData(unsigned char* data, std::uint32_t byteCount, std::uint32_t bitCount) {
  void* block = AllocateBlock(sizeof(InboundPacket));
  if (block == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return nullptr;
  }
  auto* packet = new (block) InboundPacket{};
  packet->senderIndex = NO_SENDER_INDEX;
  packet->sender = UNASSIGNED_SYSTEM_ADDRESS;
  packet->byteCount = byteCount;
  packet->bitCount = bitCount;
  packet->data = data;
  packet->dataIsSeparate = true;
  return packet;
}

void ReleasePacket(InboundPacket* packet) {
  if (packet == nullptr) return;
  if (packet->dataIsSeparate) ReleaseBlock(packet->data);
  ReleaseBlock(packet);
}

}  // namespace qv
