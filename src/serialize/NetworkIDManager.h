// NetworkIDManager: the table in which remote calls find the object a NetworkID names.
//
// The table holds one pointer per localId (65,536 of them). An object may stand for
// another one, its parent: a lookup then returns the parent, so a part of a larger object
// can be named while calls reach the whole. The table is used from the application thread
// only (remote calls run inside NextPacket) and takes no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "serialize/SystemAddress.h"

namespace qv {

class NetworkIDManager;

// Base of every object that remote calls can name. Not copyable: the table points at it.
class NetworkIDObject {
 public:
  NetworkIDObject() = default;
  virtual ~NetworkIDObject();  // leaves the table it is registered in
  NetworkIDObject(const NetworkIDObject&) = delete;
  NetworkIDObject& operator=(const NetworkIDObject&) = delete;

  // The object that calls naming this one reach instead; null (the default) for itself.
  virtual NetworkIDObject* ParentObject() const { return nullptr; }

  std::uint16_t LocalId() const { return localId_; }      // 0xFFFF while unregistered
  NetworkIDManager* Manager() const { return manager_; }  // the table it is in, or null

 private:
  friend class NetworkIDManager;
  NetworkIDManager* manager_ = nullptr;  // table holding this object
  std::uint16_t localId_ = 0xFFFFu;      // its slot there
};

class NetworkIDManager {
 public:
  static constexpr std::uint32_t SLOT_COUNT = 65536;  // one per 16-bit localId

  NetworkIDManager();
  ~NetworkIDManager();  // objects still registered are left unregistered
  NetworkIDManager(const NetworkIDManager&) = delete;
  NetworkIDManager& operator=(const NetworkIDManager&) = delete;

  // Puts object in slot localId. False for 0xFFFF (unassigned), a slot that holds another
  // object, or an object already registered in a table.
  bool Register(NetworkIDObject& object, std::uint16_t localId);
  // Empties the object's slot, if it is registered here.
  void Unregister(NetworkIDObject& object);

  // The object named by id, or its parent when it has one; null for localId 0xFFFF or an
  // empty slot. Ids name objects by localId alone: peer-to-peer mode is a programming fault.
  NetworkIDObject* Lookup(const NetworkID& id) const;

 private:
  std::unique_ptr<NetworkIDObject*[]> slots_;  // SLOT_COUNT entries, null when empty
};

}  // namespace qv
