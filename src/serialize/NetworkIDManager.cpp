/*
 * Links objects and table in both directions: a slot points at the object, and the object keeps
 * the table and its slot number. Register sets both sides and Unregister clears both, so whichever
 * is destroyed first detaches the other.
 */
#include "serialize/NetworkIDManager.h"

#include "platform/Assert.h"

namespace qv {

NetworkIDObject::~NetworkIDObject() {
  if (manager_ != nullptr) manager_->Unregister(*this);
}

NetworkIDManager::NetworkIDManager() : slots_(new NetworkIDObject*[SLOT_COUNT]()) {}

NetworkIDManager::~NetworkIDManager() {
  for (std::uint32_t i = 0; i < SLOT_COUNT; ++i) {
    if (slots_[i] == nullptr) continue;
    slots_[i]->manager_ = nullptr;
    slots_[i]->localId_ = UNASSIGNED_NETWORK_ID.localId;
  }
}

bool NetworkIDManager::Register(NetworkIDObject& object, std::uint16_t localId) {
  if (localId == UNASSIGNED_NETWORK_ID.localId || object.manager_ != nullptr || slots_[localId] != nullptr) {
    return false;
  }
  slots_[localId] = &object;
  object.manager_ = this;
  object.localId_ = localId;
  return true;
}

void NetworkIDManager::Unregister(NetworkIDObject& object) {
  // An object held by another table carries that table's slot number, which here could belong to a
  // different object.
  if (object.manager_ != this) return;
  slots_[object.localId_] = nullptr;
  object.manager_ = nullptr;
  object.localId_ = UNASSIGNED_NETWORK_ID.localId;
}

NetworkIDObject* NetworkIDManager::Lookup(const NetworkID& id) const {
  QV_ASSERT(NetworkID::peerToPeerMode==false);
  if (id.localId == UNASSIGNED_NETWORK_ID.localId) return nullptr;
  NetworkIDObject* object = slots_[id.localId];
  if (object == nullptr) return nullptr;
  NetworkIDObject* parent = object->ParentObject();
  // One step only: a parent's own parent is not consulted.
  return parent != nullptr ? parent : object;
}

}  // namespace qv
