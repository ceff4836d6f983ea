/*
 * Builds and frees packet records in two layouts: the data behind the record in one block, or in a
 * block of its own that the record takes over. The dataIsSeparate flag, set by whichever function
 * made the record, tells ReleasePacket how many blocks to free.
 */
#include "peer/InboundPacket.h"

#include <new>

#include "platform/MemoryHooks.h"

namespace qv {
namespace {

// A record in a block of recordBytes from the allocation hooks, tied to no slot.
InboundPacket* NewRecord(std::size_t recordBytes) {
  void* block = AllocateBlock(recordBytes);
  if (block == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return nullptr;
  }
  // bitCount stays zero for packets from AllocatePacket, so their maker has to fill it in.
  auto* packet = new (block) InboundPacket{};
  packet->senderIndex = NO_SENDER_INDEX;
  packet->sender = UNASSIGNED_SYSTEM_ADDRESS;
  return packet;
}

}  // namespace

InboundPacket* AllocatePacket(std::uint32_t byteCount) {
  InboundPacket* packet = NewRecord(sizeof(InboundPacket) + byteCount);
  if (packet == nullptr) return nullptr;
  packet->byteCount = byteCount;
  packet->data = reinterpret_cast<unsigned char*>(packet + 1);
  packet->dataIsSeparate = false;
  return packet;
}

InboundPacket* AdoptPacketData(unsigned char* data, std::uint32_t byteCount, std::uint32_t bitCount) {
  InboundPacket* packet = NewRecord(sizeof(InboundPacket));
  if (packet == nullptr) return nullptr;
  packet->byteCount = byteCount;
  packet->bitCount = bitCount;
  packet->data = data;
  packet->dataIsSeparate = true;
  return packet;
}

void ReleasePacket(InboundPacket* packet) {
  if (packet == nullptr) return;
  // The data goes first because its pointer is read from the record.
  if (packet->dataIsSeparate) ReleaseBlock(packet->data);
  ReleaseBlock(packet);
}

}  // namespace qv
