// Slots and their queries, round-trip samples, settings, plug-in rules and packets.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>

#include "peer/PeerTestSupport.h"
#include "platform/MemoryHooks.h"

namespace qv::test {
namespace {

// A server with one connection made by hand, whose slot holds no round-trip sample.
class PeerSlot : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(link.Handshake()); }
  // Returns the raw sample table and leaves the lowest round trip and the next index in the
  // members below, so call it before reading those. It uses EXPECT because gtest's ASSERT macros
  // only work in functions returning void.
  std::vector<std::uint16_t> Samples() {
    PingSample samples[PING_SAMPLE_COUNT];
    std::uint16_t lowest = 0;
    std::uint32_t next = 0;
    EXPECT_TRUE(server.peer().PingSamplesOf(link.address(), samples, &lowest, &next));
    std::vector<std::uint16_t> out;
    for (const PingSample& s : samples) out.push_back(s.roundTripMs);
    lowestSeen = lowest;
    nextIndex = next;
    return out;
  }
  TestPeer server;
  // Must stay below server: members are initialised in the order they are declared, and this one
  // reads the server's port.
  RawLink link{server.port()};
  std::uint16_t lowestSeen = 0;
  std::uint32_t nextIndex = 0;
};

TEST_F(PeerSlot, ConnectedByHandWithNoSample) {
  EXPECT_TRUE(server->IsLinked(link.address(), false));
  // Without a sample the best ping is 65535, the same value an empty table entry holds, while the
  // mean reports -1.
  EXPECT_EQ(server->BestPingMs(link.address()), 65535);
  EXPECT_EQ(server->MeanPingMs(link.address()), -1);
}

TEST_F(PeerSlot, PongSamplesReplaceInTurn) {
  // The round trip is the last argument minus the second, so 1040 - 1000 gives 40. The table has
  // five entries, and the sixth sample, 65, overwrites the oldest, 40.
  for (TimeMs rtt : {40u, 45u, 50u, 55u, 60u, 65u}) server.peer().TakePongSample(link.address(), 1000, 0, 1000 + rtt);
  EXPECT_EQ(Samples(), (std::vector<std::uint16_t>{65, 45, 50, 55, 60}));
  EXPECT_EQ(nextIndex, 1u);
  // The lowest value outlives its entry: 40 is no longer in the table but is still reported as
  // best. The mean uses only the table: 275 / 5 = 55.
  EXPECT_EQ(lowestSeen, 40);
  EXPECT_EQ(server->MeanPingMs(link.address()), 55);
  EXPECT_EQ(server->BestPingMs(link.address()), 40);
}

TEST_F(PeerSlot, PongSampleRules) {
  server.peer().TakePongSample(link.address(), 1000, 0, 2500);  // 1500 ms: never stored
  EXPECT_EQ(Samples()[0], 65535);
  EXPECT_EQ(nextIndex, 0u);
  server.peer().TakePongSample(link.address(), 1000, 0, 1030);
  server.peer().TakePongSample(link.address(), 1000, 0, 1041);
  // Empty entries are left out and the result is rounded down: (30 + 41) / 2 gives 35.
  EXPECT_EQ(server->MeanPingMs(link.address()), 35);
  // Three more samples fill entries 2 to 4, and the next index wraps round to 0.
  for (int i = 0; i < 3; ++i) server.peer().TakePongSample(link.address(), 1000, 0, 1050);
  // The entry to replace now holds 30: a sample of 200 (at least three times it) is discarded.
  EXPECT_EQ(nextIndex, 0u);
  // Three times 30 is 90, so 200 is dropped. The entry keeps its value and the index does not move
  // on.
  server.peer().TakePongSample(link.address(), 1000, 0, 1200);
  EXPECT_EQ(Samples()[0], 30);
  EXPECT_EQ(nextIndex, 0u);
}

TEST_F(PeerSlot, TimePrefixIsConvertedWithTheOffsetOfTheBestSample) {
  // offset = remote - sent/2 - now/2: sent 1000, now 1040, remote 2220 gives 1200.
  server.peer().TakePongSample(link.address(), 1000, 2220, 1040);
  // This round trip of 300 ms is longer than the 40 ms before it. Its own offset would be 9999 -
  // 500 - 650 = 8849, which would spoil the result below.
  server.peer().TakePongSample(link.address(), 1000, 9999, 1300);  // a worse sample does not count
  std::vector<unsigned char> message{MSG_TIME_PREFIX, 0, 0, 0, 0, 200};
  StoreLe32(&message[1], 5000);
  link.Send(message);
  link.Pump(50);
  ASSERT_TRUE(WaitUntil([&] { return server.Find(MSG_TIME_PREFIX) >= 0; }, {&server}));
  // The offset is subtracted from the sender's time: 5000 - 1200 = 3800.
  EXPECT_EQ(LoadLe32(&server.received[server.Find(MSG_TIME_PREFIX)].bytes[1]), 3800u);
}

TEST_F(PeerSlot, OwnMessagesOverTheLinkAreConsumedAndTheRestDelivered) {
  link.Send({MSG_CONNECTION_ATTEMPT_FAILED});  // never delivered from a link
  link.Send({MSG_TAMPERED_DATAGRAM});
  link.Send({MSG_LIVENESS_PROBE});
  link.Send({MSG_SECURE_OFFER, 1, 2});
  link.Send({MSG_CALL_INDEX, 1});
  link.Send({MSG_LINK_PONG, 1, 2});  // wrong length: dropped
  link.Send({MSG_PEER_JOINED, 1, 2});  // wrong length: delivered like application data
  link.Send({MSG_REMOTE_CALL, 1, 2, 3});  // no function is registered: consumed, nothing run
  // An ordinary application message goes last and serves as the marker that the wait looks for.
  link.Send({200, 5});
  link.Pump(100);
  ASSERT_TRUE(WaitUntil([&] { return server.Find(200) >= 0; }, {&server}));
  std::vector<MessageId> ids;
  for (const Received& r : server.received) ids.push_back(r.Id());
  // The first entry comes from the handshake in SetUp, which is why the list starts before
  // anything this test sent.
  const std::vector<MessageId> expected{MSG_PEER_JOINED, MSG_PEER_JOINED, 200};
  EXPECT_EQ(ids, expected) << "the handshake's confirmation, the short one, then the application's";
}

TEST_F(PeerSlot, GoodbyeFromTheRemoteClosesOnceAcknowledged) {
  link.Send({MSG_DISCONNECTED}, RELIABLE_ORDERED);
  link.Pump(100);
  ASSERT_TRUE(WaitUntil([&] { return server.Find(MSG_DISCONNECTED) >= 0; }, {&server}));
  EXPECT_EQ(server->ActiveSlotCount(), 0);
  EXPECT_EQ(server.peer().ModeOf(link.address()), MODE_CLOSE_WHEN_ACKED) << "a freed slot keeps its last mode";
}

TEST(PeerSettings, MtuClampsOnlyWhileStopped) {
  NetPeer peer;
  EXPECT_EQ(peer.MtuOf(UNASSIGNED_SYSTEM_ADDRESS), 1492);
  // A value out of range is not refused: the call returns true and the nearest limit, 1492 or 512,
  // is used.
  EXPECT_TRUE(peer.SetDefaultMtu(2000));
  EXPECT_EQ(peer.MtuOf(UNASSIGNED_SYSTEM_ADDRESS), 1492);
  EXPECT_TRUE(peer.SetDefaultMtu(100));
  EXPECT_EQ(peer.MtuOf(UNASSIGNED_SYSTEM_ADDRESS), 512);
  SocketBinding binding(0, "127.0.0.1");
  ASSERT_TRUE(peer.Start(2, 0, &binding, 1));
  EXPECT_FALSE(peer.SetDefaultMtu(1000));
  EXPECT_FALSE(peer.Start(2, 0, &binding, 1)) << "already running";
  peer.Stop(0, 0);
}

TEST(PeerSettings, PasswordIsCutTo255AndReadBack) {
  NetPeer peer;
  std::vector<unsigned char> password(300, 'x');
  peer.SetJoinPassword(password.data(), 300);
  std::int32_t length = 0;
  // With a null buffer the call only reports the length. With a buffer, the length goes in as its
  // capacity, so the call below copies no more than 10 of the 255 bytes.
  peer.GetJoinPassword(nullptr, &length);
  EXPECT_EQ(length, 255);
  unsigned char out[10];
  length = 10;
  peer.GetJoinPassword(out, &length);
  EXPECT_EQ(length, 10);
  // A null password clears the stored one, whatever length comes with it.
  peer.SetJoinPassword(nullptr, 5);
  peer.GetJoinPassword(nullptr, &length);
  EXPECT_EQ(length, 0);
}

TEST(PeerSettings, StoppedPeerAnswersNeutrally) {
  NetPeer peer;
  const unsigned char data[] = {1};
  EXPECT_FALSE(peer.IsRunning());
  EXPECT_EQ(peer.NextPacket(), nullptr);
  EXPECT_FALSE(peer.SendBytes(data, 1, PRIORITY_HIGH, RELIABLE, 0, SystemAddress{LOOPBACK, 5}, false));
  EXPECT_FALSE(peer.ConnectTo("127.0.0.1", 5, nullptr, 0, 0));
  // Starts at a value that cannot be right, to show that the count is set to 0 even though the
  // call returns false.
  std::uint16_t count = 7;
  EXPECT_FALSE(peer.ListConnections(nullptr, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(peer.LinkStatistics(UNASSIGNED_SYSTEM_ADDRESS), nullptr);
  EXPECT_EQ(peer.SlotCount(), 0);
  EXPECT_EQ(peer.IndexOfAddress(UNASSIGNED_SYSTEM_ADDRESS), -1);
  EXPECT_EQ(peer.AddressAtIndex(0), UNASSIGNED_SYSTEM_ADDRESS);
  EXPECT_FALSE(peer.IgnoredQuery());
  DestroyPeer(nullptr);
}

// Counts every directory entry, including "." and "..", and for the descriptor folder also the one
// opendir itself holds. These extras are the same each time, so only differences between two
// counts mean anything. A folder that cannot be opened gives 0.
int Entries(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

int OpenDescriptors() { return Entries("/proc/self/fd"); }
int Threads() { return Entries("/proc/self/task"); }

TEST(PeerSettings, StopAndDestructionLeaveNoSocketOrThread) {
  // Both counts are taken before any peer exists. The inner block makes the destructors run before
  // the counts are compared again.
  const int before = OpenDescriptors();
  const int threadsBefore = Threads();
  {
    TestPeer client, server;
    ASSERT_TRUE(Connect(client, server));
    // Stop alone must give back the client's socket, descriptors and thread, since the object
    // itself lives on to the end of the block.
    client->Stop(0, 0);
    EXPECT_EQ(OpenDescriptors(), before + 3) << "the server's socket and both wake-up descriptors remain";
    EXPECT_EQ(Threads(), threadsBefore + 1) << "the server's update thread alone";
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(Threads(), threadsBefore);
}

TEST(PeerSettings, StartWithNoSlotsIsAProgrammingFault) {
  SocketBinding binding(0, "127.0.0.1");
  // EXPECT_DEATH runs the statement in a child process and matches the text against its error
  // output, so the test program itself survives the abort.
  EXPECT_DEATH(
      {
        NetPeer peer;
        peer.Start(0, 0, &binding, 1);
      },
      "maxConnections > 0");
}

TEST(PeerSettings, StartFailsWithoutBindingsOrWithAForeignAddress) {
  NetPeer peer;
  EXPECT_FALSE(peer.Start(2, 0, nullptr, 1));
  SocketBinding binding(0, "127.0.0.1");
  EXPECT_FALSE(peer.Start(2, 0, &binding, 0));
  SocketBinding bad(0, "203.0.113.7");  // not an address of this machine
  EXPECT_FALSE(peer.Start(2, 0, &bad, 1));
  EXPECT_FALSE(peer.IsRunning());
  // The failed attempts must leave nothing behind that keeps the same object from starting with a
  // valid binding.
  EXPECT_TRUE(peer.Start(2, 0, &binding, 1)) << "and it can start after a failure";
}

// ---- plug-ins ----

struct RecordingPlugin : PluginInterface {
  // Several plug-ins write to one log, so it also shows the order in which the peer calls them.
  // The log is borrowed and must outlive the plug-in.
  explicit RecordingPlugin(std::vector<std::string>* log, std::string name, PluginVerdict verdict = PLUGIN_CONTINUE)
      : log_(log), name_(std::move(name)), verdict_(verdict) {}
  void Attached(NetPeerInterface*) override { log_->push_back(name_ + ".attached"); }
  void Detached(NetPeerInterface*) override { log_->push_back(name_ + ".detached"); }
  void PeerStarted(NetPeerInterface*) override { log_->push_back(name_ + ".started"); }
  void Tick(NetPeerInterface*) override { log_->push_back(name_ + ".tick"); }
  void PeerStopping(NetPeerInterface*) override { log_->push_back(name_ + ".stopping"); }
  PluginVerdict HandleMessage(NetPeerInterface* peer, InboundPacket* packet) override {
    log_->push_back(name_ + ".handle" + std::to_string(packet->data[0]));
    // With the keep verdict the packet becomes the plug-in's, so the test must free whatever ends
    // up in this list.
    if (verdict_ == PLUGIN_STOP_AND_KEEP) kept.push_back(packet);
    (void)peer;
    return verdict_;
  }
  std::vector<InboundPacket*> kept;

 private:
  std::vector<std::string>* log_;
  std::string name_;
  PluginVerdict verdict_;
};

InboundPacket* Local(NetPeer& peer, MessageId id) {
  InboundPacket* packet = peer.MakePacket(1);
  packet->data[0] = id;
  // MakePacket is given a size in bytes, so the length in bits is set here by hand.
  packet->bitCount = 8;
  return packet;
}

TEST(PeerPlugins, AttachOnceRemoveSwapsInTheLast) {
  NetPeer peer;
  std::vector<std::string> log;
  RecordingPlugin first(&log, "a"), second(&log, "b"), third(&log, "c");
  peer.AddPlugin(&first);
  // Adding the same plug-in again is ignored, which the single "a.attached" confirms.
  peer.AddPlugin(&first);
  peer.AddPlugin(&second);
  peer.AddPlugin(&third);
  EXPECT_EQ(std::count(log.begin(), log.end(), "a.attached"), 1);
  // Removing the first of a, b, c moves the last into its place, leaving c, b. That is the order
  // in which the log below shows them called.
  peer.RemovePlugin(&first);
  peer.RemovePlugin(nullptr);
  SocketBinding binding(0, "127.0.0.1");
  ASSERT_TRUE(peer.Start(2, 0, &binding, 1));
  log.clear();
  peer.QueueLocalPacket(Local(peer, 150), false);
  InboundPacket* packet = peer.NextPacket();
  ASSERT_NE(packet, nullptr);
  peer.FreePacket(packet);
  // One NextPacket call first ticks all the plug-ins and only then offers them the packet.
  EXPECT_EQ(log, (std::vector<std::string>{"c.tick", "b.tick", "c.handle150", "b.handle150"}));
  peer.Stop(0, 0);
  // The plug-ins are declared after the peer and so are destroyed before it. The peer's destructor
  // calls the plug-ins still attached, so they have to be removed first.
  peer.RemovePlugin(&second);
  peer.RemovePlugin(&third);
}

TEST(PeerPlugins, VerdictsDecideWhoSeesAPacket) {
  NetPeer peer;
  std::vector<std::string> log;
  RecordingPlugin keeper(&log, "keep", PLUGIN_STOP_AND_KEEP);
  RecordingPlugin later(&log, "later");
  SocketBinding binding(0, "127.0.0.1");
  ASSERT_TRUE(peer.Start(2, 0, &binding, 1));
  peer.AddPlugin(&keeper);
  peer.AddPlugin(&later);
  peer.QueueLocalPacket(Local(peer, 150), false);
  EXPECT_EQ(peer.NextPacket(), nullptr) << "a kept packet is never returned";
  ASSERT_EQ(keeper.kept.size(), 1u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "later.handle150"), 0);
  // The peer gave this packet up when the plug-in kept it, so it must be handed back explicitly.
  peer.FreePacket(keeper.kept[0]);
  peer.RemovePlugin(&keeper);
  peer.RemovePlugin(&later);

  RecordingPlugin eater(&log, "eat", PLUGIN_STOP_AND_RELEASE);
  peer.AddPlugin(&eater);
  for (int i = 0; i < 3; ++i) peer.QueueLocalPacket(Local(peer, 160), false);
  // A released packet does not end the call: NextPacket goes on to the next one, so a single call
  // gets through all three and then finds the queue empty.
  EXPECT_EQ(peer.NextPacket(), nullptr);
  EXPECT_EQ(std::count(log.begin(), log.end(), "eat.handle160"), 3);
  peer.RemovePlugin(&eater);

  // Queued at the head, a packet comes before older ones.
  peer.QueueLocalPacket(Local(peer, 170), false);
  peer.QueueLocalPacket(Local(peer, 171), true);
  InboundPacket* first = peer.NextPacket();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->data[0], 171);
  peer.FreePacket(first);
  peer.FreePacket(peer.NextPacket());
  peer.Stop(0, 0);
}

TEST(PeerPlugins, StoppedPeerTicksNoneAndStopAlwaysTellsPlugins) {
  std::vector<std::string> log;
  // Log and plug-in live outside the block because the peer still calls the plug-in while it is
  // being destroyed.
  RecordingPlugin plugin(&log, "p");
  {
    NetPeer peer;
    peer.AddPlugin(&plugin);
    EXPECT_EQ(peer.NextPacket(), nullptr);
    peer.Stop(0, 0);
    SocketBinding binding(0, "127.0.0.1");
    ASSERT_TRUE(peer.Start(2, 0, &binding, 1));
    peer.NextPacket();
  }  // the destructor stops once more
  // The first "p.stopping" comes from stopping a peer that never ran, whose NextPacket caused no
  // tick. The destructor tells the plug-in of the stop but does not detach it.
  EXPECT_EQ(log, (std::vector<std::string>{"p.attached", "p.stopping", "p.started", "p.tick", "p.stopping"}));
}

std::atomic<int> liveBlocks{0};
void* CountingAllocate(std::size_t size) {
  ++liveBlocks;
  return std::malloc(size);
}
// Resizing an existing block leaves the number of live blocks unchanged, so nothing is counted.
void* CountingReallocate(void* block, std::size_t size) { return std::realloc(block, size); }
void CountingRelease(void* block) {
  // Releasing null frees nothing and must not lower the count.
  if (block != nullptr) --liveBlocks;
  std::free(block);
}

TEST(PeerPackets, MakeAndFreeIsOneBlock) {
  NetPeer peer;
  SetAllocationFunctions(CountingAllocate, CountingReallocate, CountingRelease);
  // Read after the hooks are in place, so whatever the peer allocated when it was built stays out
  // of the comparison.
  const int before = liveBlocks.load();
  InboundPacket* packet = peer.MakePacket(1);
  EXPECT_EQ(liveBlocks.load(), before + 1);
  // A small packet carries its data in the same block as its header, which is why one allocation
  // is enough.
  EXPECT_FALSE(packet->dataIsSeparate);
  EXPECT_EQ(packet->byteCount, 1u);
  peer.FreePacket(packet);
  peer.FreePacket(nullptr);
  EXPECT_EQ(liveBlocks.load(), before);
  // Ends the counting before the peer is destroyed and before other tests allocate.
  SetAllocationFunctions(nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

TEST(PeerWaiting, WaitForPacketWakesOnArrivalAndTimesOut) {
  TestPeer client, server;
  ASSERT_TRUE(Connect(client, server));
  client.Drain();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->WaitForPacket(60));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const unsigned char hello[] = {180, 1};
    server->SendBytes(hello, 2, PRIORITY_HIGH, RELIABLE, 0, client.address(), false);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->WaitForPacket(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  sender.join();
  InboundPacket* packet = client->NextPacket();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->data[0], 180);
  client->FreePacket(packet);
}

// A quiet connection is pinged reliably after five seconds; when nobody answers any more,
// the connection is lost after its time-out, with nothing else queued on it.
TEST(PeerKeepAlive, QuietConnectionToAVanishedSystemIsLost) {
  TestPeer client;
  auto server = std::make_unique<TestPeer>();
  ASSERT_TRUE(Connect(client, *server));
  client->SetLinkTimeout(1000, UNASSIGNED_SYSTEM_ADDRESS);
  const SystemAddress serverAddress = server->address();
  // Quiet means nothing of the handshake is still waiting for its acknowledgement (that
  // would make the link die at the time-out, without any keep-alive).
  ASSERT_TRUE(WaitUntil([&] {
    const ConnectionStats* stats = client->LinkStatistics(serverAddress);
    return stats != nullptr && stats->messagesAwaitingAck == 0;
  }, {&client, server.get()}));
  server.reset();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return client.Find(MSG_CONNECTION_LOST) >= 0; }, {&client}, std::chrono::seconds(12)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4500)) << "lost only once the keep-alive went unanswered";
  EXPECT_EQ(client.received[client.Find(MSG_CONNECTION_LOST)].sender, serverAddress);
}

}  // namespace
}  // namespace qv::test
