#include <gtest/gtest.h>

#include <memory>

#include "serialize/NetworkIDManager.h"

namespace qv {
namespace {

// A part that forwards calls to the object it belongs to.
class Part : public NetworkIDObject {
 public:
  explicit Part(NetworkIDObject* owner) : owner_(owner) {}
  NetworkIDObject* ParentObject() const override { return owner_; }

 private:
  NetworkIDObject* owner_;
};

NetworkID Id(std::uint16_t localId) { return NetworkID{UNASSIGNED_SYSTEM_ADDRESS, localId}; }

TEST(NetworkIDManager, LookupFindsRegisteredObjectsOnly) {
  NetworkIDManager manager;
  NetworkIDObject first, last;
  EXPECT_EQ(manager.Lookup(Id(0)), nullptr);
  ASSERT_TRUE(manager.Register(first, 0));
  ASSERT_TRUE(manager.Register(last, 0xFFFE));
  EXPECT_EQ(manager.Lookup(Id(0)), &first);
  EXPECT_EQ(manager.Lookup(Id(0xFFFE)), &last);
  EXPECT_EQ(manager.Lookup(Id(1)), nullptr);
  EXPECT_EQ(manager.Lookup(UNASSIGNED_NETWORK_ID), nullptr);
  EXPECT_EQ(first.LocalId(), 0);
  EXPECT_EQ(first.Manager(), &manager);
}

TEST(NetworkIDManager, LookupReturnsTheParentWhenThereIsOne) {
  NetworkIDManager manager;
  NetworkIDObject owner;
  Part part(&owner);
  Part orphan(nullptr);
  ASSERT_TRUE(manager.Register(part, 10));
  ASSERT_TRUE(manager.Register(orphan, 11));
  EXPECT_EQ(manager.Lookup(Id(10)), &owner);  // the owner need not be registered itself
  EXPECT_EQ(manager.Lookup(Id(11)), &orphan);
}

TEST(NetworkIDManager, RegisterRefusesUnassignedTakenSlotsAndDoubleRegistration) {
  NetworkIDManager manager, other;
  NetworkIDObject a, b;
  EXPECT_FALSE(manager.Register(a, 0xFFFF));
  EXPECT_EQ(a.Manager(), nullptr);
  ASSERT_TRUE(manager.Register(a, 3));
  EXPECT_FALSE(manager.Register(b, 3));  // never silently replaces another object
  EXPECT_EQ(manager.Lookup(Id(3)), &a);
  EXPECT_FALSE(manager.Register(a, 4));  // one slot per object
  EXPECT_FALSE(other.Register(a, 4));    // and one table
  EXPECT_EQ(manager.Lookup(Id(4)), nullptr);
}

TEST(NetworkIDManager, UnregisterAndDestructionEmptyTheSlot) {
  NetworkIDManager manager;
  NetworkIDObject a;
  ASSERT_TRUE(manager.Register(a, 3));
  manager.Unregister(a);
  EXPECT_EQ(manager.Lookup(Id(3)), nullptr);
  EXPECT_EQ(a.LocalId(), 0xFFFF);
  EXPECT_TRUE(manager.Register(a, 3));  // free to register again

  {
    NetworkIDObject shortLived;
    ASSERT_TRUE(manager.Register(shortLived, 7));
  }
  // A destroyed object leaves no dangling pointer behind.
  EXPECT_EQ(manager.Lookup(Id(7)), nullptr);
}

TEST(NetworkIDManager, ObjectsMayOutliveTheTable) {
  NetworkIDObject a;
  {
    NetworkIDManager manager;
    ASSERT_TRUE(manager.Register(a, 3));
  }
  EXPECT_EQ(a.Manager(), nullptr);
  EXPECT_EQ(a.LocalId(), 0xFFFF);
  // a's destructor now runs without touching the destroyed table (ASan would tell).
}

TEST(NetworkIDManagerDeathTest, PeerToPeerModeIsAProgrammingFault) {
  NetworkIDManager manager;
  EXPECT_DEATH(
      {
        NetworkID::peerToPeerMode = true;  // in the child process only
        manager.Lookup(Id(1));
      },
      "Assertion \"NetworkID::peerToPeerMode==false\" failed in NetworkIDManager line");
}

}  // namespace
}  // namespace qv
