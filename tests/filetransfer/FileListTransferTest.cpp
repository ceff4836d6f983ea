/*
 * Drives the receiving side of a file transfer through a recording peer. A test registers a
 * callback for a sender, delivers header, entry and progress messages as bytes, and checks what
 * the callback was told and what the plug-in answered. Registration has to come first, because it
 * hands out the set id that the messages carry. The callback's own answers decide who frees a
 * file's data and whether a set stays registered. Messages come from the encoder, except where a
 * test cuts them short or writes fields that lie.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "filetransfer/FileListTransfer.h"
#include "filetransfer/FileSetEncoder.h"
#include "peer/MessageIdentifiers.h"
#include "platform/MemoryHooks.h"
#include "serialize/BitBuffer.h"
#include "serialize/HuffmanCodeTree.h"
#include "serialize/StringCompressor.h"
#include "support/RecordingPeer.h"

namespace qv {
namespace {

using test::RecordingPeer;
using test::TestAddress;

// One call a RecordingCallback saw.
struct Call {
  // For ARRIVED the three part numbers are 0; for PROGRESS bytes is empty.
  enum Kind { ARRIVED, PROGRESS } kind;
  // After FileArrived has returned true the block behind file.data is released, so tests compare
  // this pointer with null at most and read the content from bytes.
  OnFileStruct file;                // the record as passed (data pointer kept as given)
  std::vector<unsigned char> bytes;  // a copy of the data
  std::uint32_t partsReceived, partsTotal, partLength;
};

// A callback that records everything and answers as the test says.
class RecordingCallback : public FileListTransferCBInterface {
 public:
  // The counter belongs to the test, because a handler owned by the plug-in no longer exists when
  // the test wants to know whether it was destroyed.
  explicit RecordingCallback(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~RecordingCallback() override {
    // Blocks for which FileArrived returned false belong to this object, and the plug-in will not
    // free them.
    for (unsigned char* block : kept) ReleaseBlock(block);
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  bool FileArrived(OnFileStruct* file) override {
    calls.push_back({Call::ARRIVED, *file, {}, 0, 0, 0});
    // Copied before returning, since the answer true lets the plug-in release the block straight
    // after the call.
    if (file->data != nullptr) calls.back().bytes.assign(file->data, file->data + file->dataLength);
    // Only a block that is really taken over is remembered; with releaseData true the plug-in
    // frees it, and a second release here would be a double free.
    if (!releaseData && file->data != nullptr) kept.push_back(file->data);
    return releaseData;
  }
  void FileProgress(OnFileStruct* file, std::uint32_t received, std::uint32_t total, std::uint32_t length) override {
    calls.push_back({Call::PROGRESS, *file, {}, received, total, length});
  }
  bool Poll() override {
    ++polls;
    // False asks the plug-in to drop the set during the tick that made this call.
    return pollResult;
  }
  bool SetComplete() override {
    ++completions;
    // True keeps the set registered after its last file, false drops it. The default is false, so
    // tests that go on using a completed set change it.
    return setCompleteResult;
  }
  void Released() override { ++releases; }

  std::vector<Call> calls;
  std::vector<unsigned char*> kept;  // data taken over (FileArrived returned false)
  bool releaseData = true;
  bool pollResult = true;
  bool setCompleteResult = false;
  int polls = 0, completions = 0, releases = 0;

 private:
  int* destroyed_;
};

std::vector<unsigned char> Text(const std::string& s) { return {s.begin(), s.end()}; }

// With the default arguments this is the header of a plain set; passing frequencies makes it a
// compressed one, whose entries must then be encoded with the matching code.
std::vector<unsigned char> Header(std::uint16_t setId, std::uint32_t files, std::uint32_t dataLength,
                                  std::uint32_t sentLength = 0, const std::uint32_t* frequencies = nullptr) {
  BitBuffer b;
  EncodeFileSetHeader(b, setId, files, dataLength, sentLength, frequencies);
  return {b.Data(), b.Data() + b.ByteLength()};
}

// Without a coder the data goes in as it is. The set's header and its entries have to agree on
// this, since an entry is decoded by what the header announced.
std::vector<unsigned char> Entry(std::uint16_t setId, std::uint32_t index, const char* path,
                                 const std::vector<unsigned char>& data, std::uint8_t context = PC_WHOLE_FILE,
                                 const HuffmanCodeTree* coder = nullptr) {
  BitBuffer b;
  EncodeFileSetEntry(b, setId, context, index, path, data.data(), static_cast<std::uint32_t>(data.size()), coder);
  return {b.Data(), b.Data() + b.ByteLength()};
}

// The peer's local progress report for a split message whose first part is firstPart.
std::vector<unsigned char> Progress(std::uint32_t received, std::uint32_t total, const std::vector<unsigned char>& firstPart) {
  // One id byte and three 32-bit values, lowest byte first, make 13 bytes, so the first part
  // starts at offset 13. A received count of 10 is written as 0A 00 00 00.
  std::vector<unsigned char> p{MSG_PART_PROGRESS};
  for (std::uint32_t v : {received, total, static_cast<std::uint32_t>(firstPart.size())}) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  p.insert(p.end(), firstPart.begin(), firstPart.end());
  return p;
}

class FileListTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both senders count as connected from the start; registering a set for another address is
    // refused.
    peer.connected = {server, other};
    peer.AddPlugin(&transfer);
  }
  void TearDown() override {
    // Drops the sets that are left while the callbacks still exist, so Released reaches live
    // objects.
    transfer.CancelAll();
    // Each packet the peer made must have been freed by now, whichever result the plug-in returned
    // for it.
    EXPECT_EQ(peer.packetsMade, peer.packetsFreed) << "a packet was neither released nor handed on";
  }

  // A callback that lives until after the plug-in (declared before it, so destroyed after).
  template <class T = RecordingCallback, class... Args>
  T& Make(Args&&... args) {
    // The vector may move its pointers when it grows, but the callbacks stay where they are, so
    // references returned earlier remain valid.
    callbacks.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    return static_cast<T&>(*callbacks.back());
  }

  const SystemAddress server = TestAddress(60123);
  const SystemAddress other = TestAddress(60124);
  // Members are destroyed in reverse order, so transfer goes before the callbacks it may still
  // point to. Moving this line below transfer would break that.
  std::vector<std::unique_ptr<RecordingCallback>> callbacks;
  RecordingPeer peer;
  FileListTransfer transfer;
};

TEST_F(FileListTransferTest, RegistersOnlyForConnectedSenders) {
  RecordingCallback& callback = Make();
  // This address is not among the connected ones.
  EXPECT_EQ(transfer.ExpectFileSet(&callback, false, TestAddress(9)), INVALID_SET_ID);
  EXPECT_EQ(transfer.ExpectFileSet(nullptr, false, server), INVALID_SET_ID);
  // The two refused calls used up no id, so the first set that is accepted gets 0.
  EXPECT_EQ(transfer.ExpectFileSet(&callback, false, server), 0);
  EXPECT_EQ(transfer.ExpectFileSet(&callback, false, other), 1);
  EXPECT_TRUE(transfer.IsExpecting(0));
  EXPECT_TRUE(transfer.IsExpecting(1));
  EXPECT_FALSE(transfer.IsExpecting(2));
  EXPECT_FALSE(transfer.IsExpecting(INVALID_SET_ID));

  FileListTransfer detached;
  // This instance was never added to a peer, so it has no connection to accept a sender on.
  EXPECT_EQ(detached.ExpectFileSet(&callback, false, server), INVALID_SET_ID);
}

TEST_F(FileListTransferTest, HeaderThenEntriesReportsEachFileAndTheLastCompletesTheSet) {
  RecordingCallback& callback = Make();
  const std::uint16_t id = transfer.ExpectFileSet(&callback, false, server);
  EXPECT_EQ(peer.Deliver(Header(id, 2, 9), server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(peer.Deliver(Entry(id, 0, "dir/one.txt", Text("abcd")), server), PLUGIN_STOP_AND_RELEASE);
  // The header announced two files and one has arrived, so the set is not complete yet.
  EXPECT_EQ(callback.completions, 0);
  EXPECT_EQ(peer.Deliver(Entry(id, 1, "two.bin", Text("efghi"), PC_HASH_WITH_PATCH), server), PLUGIN_STOP_AND_RELEASE);

  ASSERT_EQ(callback.calls.size(), 2u);
  const OnFileStruct& first = callback.calls[0].file;
  EXPECT_STREQ(first.path, "dir/one.txt");
  EXPECT_EQ(first.indexInSet, 0u);
  EXPECT_EQ(first.dataLength, 4u);
  EXPECT_EQ(first.sentLength, 4u);
  EXPECT_EQ(first.setId, id);
  EXPECT_EQ(first.filesInSet, 2u);
  EXPECT_EQ(first.setDataLength, 9u);
  // Header was called with a sent length of 0 and no frequencies, yet the record says 9: in a
  // plain set the sent length is the data length.
  EXPECT_EQ(first.setSentLength, 9u);
  EXPECT_EQ(first.context, PC_WHOLE_FILE);
  EXPECT_EQ(callback.calls[0].bytes, Text("abcd"));
  EXPECT_EQ(callback.calls[1].file.context, PC_HASH_WITH_PATCH);
  EXPECT_EQ(callback.calls[1].bytes, Text("efghi"));

  EXPECT_EQ(callback.completions, 1);
  EXPECT_FALSE(transfer.IsExpecting(id));  // SetComplete said false: dropped
  EXPECT_EQ(callback.releases, 1);
}

TEST_F(FileListTransferTest, EntriesBeforeTheHeaderCarryZeroSetFields) {
  RecordingCallback& callback = Make();
  callback.setCompleteResult = true;
  const std::uint16_t id = transfer.ExpectFileSet(&callback, false, server);
  // Delivered before the header, so the plug-in has no totals to fill in, but the file still
  // counts towards the set.
  peer.Deliver(Entry(id, 0, "early", Text("xy")), server);
  peer.Deliver(Header(id, 2, 5), server);
  peer.Deliver(Entry(id, 1, "late", Text("xyz")), server);
  ASSERT_EQ(callback.calls.size(), 2u);
  EXPECT_EQ(callback.calls[0].file.filesInSet, 0u);
  EXPECT_EQ(callback.calls[0].file.setDataLength, 0u);
  EXPECT_EQ(callback.calls[1].file.filesInSet, 2u);
  // The header announces 2 files and only one entry follows it, so completion shows that the early
  // entry was counted.
  EXPECT_EQ(callback.completions, 1);
  EXPECT_TRUE(transfer.IsExpecting(id));  // SetComplete said true: kept
  EXPECT_EQ(callback.releases, 0);
}

TEST_F(FileListTransferTest, ForeignSenderAndUnregisteredSetAreConsumedSilently) {
  RecordingCallback& callback = Make();
  const std::uint16_t id = transfer.ExpectFileSet(&callback, false, server);
  // Stopped rather than passed on, although the sender is not the one the set was registered for;
  // neither the callback nor the application gets to see the message.
  EXPECT_EQ(peer.Deliver(Header(id, 1, 1), other), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(peer.Deliver(Entry(id, 0, "f", Text("a")), other), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(peer.Deliver(Entry(id + 1, 0, "f", Text("a")), server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(peer.Deliver(Header(id + 1, 1, 1), server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_TRUE(callback.calls.empty());
  // The foreign header set nothing: the set is still without a header.
  peer.Deliver(Entry(id, 0, "f", Text("a")), server);
  ASSERT_EQ(callback.calls.size(), 1u);
  EXPECT_EQ(callback.calls[0].file.filesInSet, 0u);
}

TEST_F(FileListTransferTest, OtherMessagesPassOn) {
  // A progress report is the plug-in's business only when the split message inside it is a
  // file-set entry, which the byte at offset 13 tells. The other messages here are of kinds it
  // does not handle.
  const std::vector<std::vector<unsigned char>> passing = {
      {MSG_AUTOPATCHER_SERVER_LIST, 1, 2}, {MSG_PATCH_DONE}, {200},
      std::vector<unsigned char>(13, MSG_PART_PROGRESS),  // 13 bytes: no entry inside
      Progress(1, 2, {MSG_AUTOPATCHER_SERVER_LIST, 0, 0}),  // byte 13 is not 33
  };
  for (const auto& bytes : passing) EXPECT_EQ(peer.Deliver(bytes, server), PLUGIN_CONTINUE) << int(bytes[0]);
}

TEST_F(FileListTransferTest, EmptySetHeaderGivesOneZeroRecord) {
  RecordingCallback& callback = Make();
  const std::uint16_t id = transfer.ExpectFileSet(&callback, false, server);
  peer.Deliver(Header(id, 0, 0), server);
  ASSERT_EQ(callback.calls.size(), 1u);
  const OnFileStruct& f = callback.calls[0].file;
  EXPECT_EQ(f.setId, id);
  EXPECT_EQ(f.indexInSet, 0u);
  EXPECT_STREQ(f.path, "");
  EXPECT_EQ(f.context, 0);
  EXPECT_EQ(f.data, nullptr);
  EXPECT_EQ(f.dataLength, 0u);
  // The callback would answer false to SetComplete, so a set that counted as complete would be
  // gone by now. An empty header reports its record and leaves the set registered.
  EXPECT_TRUE(transfer.IsExpecting(id));

  // A header cut right after its set id counts as has-files 0 too.
  const std::vector<unsigned char> bare = {MSG_FILE_SET_HEADER, static_cast<unsigned char>(id), 0};
  peer.Deliver(bare, server);
  EXPECT_EQ(callback.calls.size(), 2u);
}

TEST_F(FileListTransferTest, CompressedSetDecodesWithTheHeadersCode) {
  const std::vector<unsigned char> a = Text("aaaaaaaabbbbcc d"), b = Text(""), c = Text("dcba");
  std::uint32_t frequencies[256] = {};
  CountByteFrequencies(a.data(), static_cast<std::uint32_t>(a.size()), frequencies);
  // Both files add to the same table, because one code serves the whole set. The empty file adds
  // nothing.
  CountByteFrequencies(c.data(), static_cast<std::uint32_t>(c.size()), frequencies);
  HuffmanCodeTree coder;
  coder.BuildFromFrequencies(frequencies);
  // a has 16 bytes and c has 4, which gives the 20 in the header; the sent length is the sum of
  // the coded lengths of the two.
  const std::uint32_t sent = CodedLength(coder, a.data(), 16) + CodedLength(coder, c.data(), 4);

  RecordingCallback& callback = Make();
  const std::uint16_t id = transfer.ExpectFileSet(&callback, false, server);
  peer.Deliver(Header(id, 3, 20, sent, frequencies), server);
  peer.Deliver(Entry(id, 0, "a", a, PC_WHOLE_FILE, &coder), server);
  peer.Deliver(Entry(id, 1, "b", b, PC_WHOLE_FILE, &coder), server);
  peer.Deliver(Entry(id, 2, "c", c, PC_WHOLE_FILE, &coder), server);
  ASSERT_EQ(callback.calls.size(), 3u);
  EXPECT_EQ(callback.calls[0].bytes, a);
  EXPECT_EQ(callback.calls[0].file.sentLength, CodedLength(coder, a.data(), 16));
  EXPECT_LT(callback.calls[0].file.sentLength, 16u);
  EXPECT_EQ(callback.calls[0].file.setSentLength, sent);
  EXPECT_EQ(callback.calls[0].file.setDataLength, 20u);
  EXPECT_EQ(callback.calls[1].bytes, b);
  EXPECT_NE(callback.calls[1].file.data, nullptr);  // an empty file still has a block
  EXPECT_EQ(callback.calls[2].bytes, c);
  // Three files were announced and three arrived, so the empty one counts like the others.
  EXPECT_FALSE(transfer.IsExpecting(id));
}

TEST_F(FileListTransferTest, ProgressReportsComeFromTheFirstPart) {
  RecordingCallback& callback = Make();
  const std::uint16_t id = transfer.ExpectFileSet(&callback, false, server);
  peer.Deliver(Header(id, 1, 5000), server);
  const std::vector<unsigned char> whole = Entry(id, 0, "big/file.dat", std::vector<unsigned char>(5000, 7));
  // The first 1200 bytes hold the entry's fields and path but only part of its 5000 data bytes.
  // The report can therefore give the path and the announced length, while data stays null.
  const std::vector<unsigned char> firstPart(whole.begin(), whole.begin() + 1200);
  EXPECT_EQ(peer.Deliver(Progress(10, 40, firstPart), server), PLUGIN_STOP_AND_RELEASE);
  ASSERT_EQ(callback.calls.size(), 1u);
  const Call& call = callback.calls[0];
  EXPECT_EQ(call.kind, Call::PROGRESS);
  EXPECT_EQ(call.partsReceived, 10u);
  EXPECT_EQ(call.partsTotal, 40u);
  // The length of the first part as carried in the report, not the amount received so far.
  EXPECT_EQ(call.partLength, 1200u);
  EXPECT_STREQ(call.file.path, "big/file.dat");
  EXPECT_EQ(call.file.data, nullptr);
  EXPECT_EQ(call.file.dataLength, 5000u);
  EXPECT_EQ(call.file.filesInSet, 1u);
  EXPECT_EQ(callback.completions, 0);  // progress never completes a set
  EXPECT_TRUE(transfer.IsExpecting(id));

  // Progress for a set from someone else, or an unknown set, is consumed without a call.
  EXPECT_EQ(peer.Deliver(Progress(10, 40, firstPart), other), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(callback.calls.size(), 1u);
}

TEST_F(FileListTransferTest, DataOwnershipFollowsFileArrivedsAnswer) {
  RecordingCallback& callback = Make();
  callback.releaseData = false;  // the callee keeps the block; its destructor frees it
  callback.setCompleteResult = true;
  const std::uint16_t id = transfer.ExpectFileSet(&callback, false, server);
  peer.Deliver(Entry(id, 0, "kept", Text("payload")), server);
  ASSERT_EQ(callback.kept.size(), 1u);
  EXPECT_EQ(std::memcmp(callback.kept[0], "payload", 7), 0);  // still valid after the call
  // With true the plug-in released it: ASan would report a leak or a double free otherwise.
  callback.releaseData = true;
  peer.Deliver(Entry(id, 1, "freed", Text("x")), server);
  // Still one block: the second was not taken over, so the callback's destructor frees only
  // "kept".
  EXPECT_EQ(callback.kept.size(), 1u);
}

TEST_F(FileListTransferTest, PollFalseDropsAtTheNextTickAndDestroysAnOwnedHandler) {
  int destroyed = 0;
  // Created with plain new because the plug-in takes ownership below and deletes it; a unique_ptr
  // in callbacks would delete it a second time.
  auto* owned = new RecordingCallback(&destroyed);
  owned->pollResult = false;
  RecordingCallback& staying = Make();
  const std::uint16_t a = transfer.ExpectFileSet(owned, true, server);
  const std::uint16_t b = transfer.ExpectFileSet(&staying, false, server);
  // Nothing was delivered, so no packet comes back; the call is made for the tick, which polls
  // both sets.
  EXPECT_EQ(peer.NextPacket(), nullptr);  // runs Tick
  EXPECT_FALSE(transfer.IsExpecting(a));
  EXPECT_TRUE(transfer.IsExpecting(b));
  EXPECT_EQ(destroyed, 1);
  // Dropping the first set during the walk must neither skip the next one nor poll it twice.
  EXPECT_EQ(staying.polls, 1);
  peer.NextPacket();
  EXPECT_EQ(staying.polls, 2);
  EXPECT_EQ(staying.releases, 0);
}

// Polls that drop other sets while the walk runs.
class DroppingCallback : public RecordingCallback {
 public:
  DroppingCallback(FileListTransfer& transfer, SystemAddress victim) : transfer_(transfer), victim_(victim) {}
  bool Poll() override {
    // Removes registrations while the plug-in is walking through them, so the walk can't rely on a
    // position or pointer that such a removal makes invalid.
    transfer_.CancelReceivesFrom(victim_);
    return RecordingCallback::Poll();
  }

 private:
  FileListTransfer& transfer_;
  SystemAddress victim_;
};

TEST_F(FileListTransferTest, TickSurvivesPollsThatCancelSets) {
  RecordingCallback& first = Make();
  RecordingCallback& last = Make();
  DroppingCallback& dropper = Make<DroppingCallback>(transfer, other);
  // Registered in the order first, dropper, last, and only last belongs to the sender that the
  // dropper cancels.
  transfer.ExpectFileSet(&first, false, server);
  transfer.ExpectFileSet(&dropper, false, server);
  transfer.ExpectFileSet(&last, false, other);
  peer.NextPacket();
  EXPECT_EQ(first.polls, 1);
  EXPECT_EQ(dropper.polls, 1);
  // last was cancelled before its turn, so it must not be polled any more, but it is still told
  // once that it was released.
  EXPECT_EQ(last.polls, 0);
  EXPECT_EQ(last.releases, 1);
}

TEST_F(FileListTransferTest, DisconnectionsAndStopsDropTheSets) {
  RecordingCallback& fromServer = Make();
  RecordingCallback& fromOther = Make();
  RecordingCallback& third = Make();
  const std::uint16_t s = transfer.ExpectFileSet(&fromServer, false, server);
  const std::uint16_t o = transfer.ExpectFileSet(&fromOther, false, other);
  // The notice is passed on, since others need to know about the lost connection too; the plug-in
  // only drops the sets of that sender.
  EXPECT_EQ(peer.Deliver(std::vector<unsigned char>{MSG_CONNECTION_LOST}, server), PLUGIN_CONTINUE);
  EXPECT_FALSE(transfer.IsExpecting(s));
  EXPECT_TRUE(transfer.IsExpecting(o));
  EXPECT_EQ(peer.Deliver(std::vector<unsigned char>{MSG_DISCONNECTED}, other), PLUGIN_CONTINUE);
  EXPECT_FALSE(transfer.IsExpecting(o));
  EXPECT_EQ(fromServer.releases, 1);
  EXPECT_EQ(fromOther.releases, 1);

  const std::uint16_t t = transfer.ExpectFileSet(&third, false, server);
  peer.Disconnect(server, true, 0);  // ConnectionClosing
  EXPECT_FALSE(transfer.IsExpecting(t));
  peer.connected = {server};
  const std::uint16_t u = transfer.ExpectFileSet(&third, false, server);
  peer.Stop(0, 0);  // PeerStopping
  EXPECT_FALSE(transfer.IsExpecting(u));
  // The same callback was registered twice and hears of each drop: once for the closing connection
  // and once for the stop.
  EXPECT_EQ(third.releases, 2);
}

TEST_F(FileListTransferTest, The65536thRegistrationReusesIdZeroAfterDroppingItsSet) {
  RecordingCallback& oldest = Make();
  RecordingCallback& passing = Make();
  RecordingCallback& newest = Make();
  ASSERT_EQ(transfer.ExpectFileSet(&oldest, false, server), 0);
  // Ids 1 to 0xFFFE are 65534 registrations. With id 0 before them that makes 65535, so the next
  // one is the 65536th and wraps to 0; 0xFFFF is not handed out.
  for (std::uint32_t expected = 1; expected <= 0xFFFE; ++expected) {
    ASSERT_EQ(transfer.ExpectFileSet(&passing, false, other), expected);
    transfer.CancelReceivesFrom(other);  // keep only set 0 alive
  }
  EXPECT_EQ(oldest.releases, 0);
  EXPECT_EQ(transfer.ExpectFileSet(&newest, false, server), 0);
  // The old set has to be dropped before its id is given away, or two callbacks would claim the
  // same entries.
  EXPECT_EQ(oldest.releases, 1);
  EXPECT_TRUE(transfer.IsExpecting(0));
  peer.Deliver(Entry(0, 0, "f", Text("z")), server);
  EXPECT_TRUE(oldest.calls.empty());
  EXPECT_EQ(newest.calls.size(), 1u);
  // Counting goes on from the reused id, and 1 is free because its set was cancelled in the loop.
  EXPECT_EQ(transfer.ExpectFileSet(&newest, false, server), 1);
}

// ---- bad input ----

std::size_t largeRequests = 0;
// Counts large requests and still allocates, so honest messages keep working while it is
// installed.
void* CountingAllocate(std::size_t size) {
  if (size >= 100000) ++largeRequests;
  return std::malloc(size);
}

// An entry whose fields are written by hand, so they can lie.
std::vector<unsigned char> LyingEntry(std::uint16_t setId, std::uint32_t dataLength, std::uint32_t codedBits,
                                      bool compressed, const std::vector<unsigned char>& payload) {
  // Writes the fields in the order the decoder expects them. The coded bit count is present only
  // for a compressed set, so the flag must fit the header that the set received.
  StringCompressorReference compressor;
  BitBuffer b;
  b.Append(static_cast<std::uint8_t>(MSG_FILE_SET_ENTRY));
  b.Append(std::uint8_t{PC_WHOLE_FILE});
  b.Append(setId);
  b.AppendPackedValue(std::uint32_t{0});
  b.AppendPackedValue(dataLength);
  if (compressed) b.AppendPackedValue(codedBits);
  compressor->PackString("victim", 512, b);
  // The payload starts on a byte boundary, after whatever bits the name leaves over.
  b.AppendAlignedBytes(payload.data(), static_cast<std::uint32_t>(payload.size()));
  return {b.Data(), b.Data() + b.ByteLength()};
}

TEST_F(FileListTransferTest, AnnouncedLengthsBeyondTheMessageAllocateNothing) {
  RecordingCallback& plain = Make();
  RecordingCallback& packed = Make();
  const std::uint16_t p = transfer.ExpectFileSet(&plain, false, server);
  const std::uint16_t c = transfer.ExpectFileSet(&packed, false, server);
  std::uint32_t frequencies[256] = {};
  frequencies[0x55] = 1000;  // 'U' gets the shortest code
  // Five files are announced so that the one honest entry at the end doesn't complete the set. The
  // header also switches this set to coded entries, while the other set has no header and stays
  // plain.
  peer.Deliver(Header(c, 5, 100, 100, frequencies), server);
  const std::vector<unsigned char> sixteen(16, 0x55);

  // A code is at least one bit long, so 128 bits give at most 128 bytes and an announced 1000000
  // can be refused before decoding.
  const std::vector<std::vector<unsigned char>> lies = {
      LyingEntry(p, 2000000000u, 0, false, sixteen),  // plain: far more than present
      LyingEntry(p, 17, 0, false, sixteen),           // plain: one byte more than present
      LyingEntry(c, 1000000, 128, true, sixteen),     // coded: more bytes than 128 bits can hold
      LyingEntry(c, 10, 129, true, sixteen),          // coded: more bits than present
      LyingEntry(c, 0xFFFFFFFFu, 0xFFFFFFFFu, true, sixteen),
  };
  largeRequests = 0;
  SetAllocationFunctions(&CountingAllocate, nullptr, nullptr);
  for (const auto& lie : lies) EXPECT_EQ(peer.Deliver(lie, server), PLUGIN_STOP_AND_RELEASE);
  SetAllocationFunctions(nullptr, nullptr, nullptr);
  EXPECT_EQ(largeRequests, 0u);
  // The small lies, 17 and 10 bytes, stay under the counter's threshold; that they were refused
  // shows only here.
  EXPECT_TRUE(plain.calls.empty());
  EXPECT_TRUE(packed.calls.empty());

  // Coded bits that decode to another number of bytes than announced are refused too.
  HuffmanCodeTree coder;
  coder.BuildFromFrequencies(frequencies);
  const std::vector<unsigned char> text = Text("UUUUUUUU");
  BitBuffer coded;
  coder.EncodeBytes(text.data(), 8, coded);
  const std::vector<unsigned char> codedBytes(coded.Data(), coded.Data() + coded.ByteLength());
  // The bits decode to eight bytes. Announcing 7 leaves data over and announcing 9 leaves the
  // block partly unfilled, so the count has to match exactly.
  EXPECT_EQ(peer.Deliver(LyingEntry(c, 7, coded.BitLength(), true, codedBytes), server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_EQ(peer.Deliver(LyingEntry(c, 9, coded.BitLength(), true, codedBytes), server), PLUGIN_STOP_AND_RELEASE);
  EXPECT_TRUE(packed.calls.empty());
  // The honest versions go through.
  peer.Deliver(LyingEntry(c, 8, coded.BitLength(), true, codedBytes), server);
  peer.Deliver(LyingEntry(p, 16, 0, false, sixteen), server);
  ASSERT_EQ(packed.calls.size(), 1u);
  EXPECT_EQ(packed.calls[0].bytes, text);
  EXPECT_EQ(plain.calls.size(), 1u);
}

TEST_F(FileListTransferTest, ATruncatedHeaderChangesNothing) {
  RecordingCallback& callback = Make();
  callback.setCompleteResult = true;
  const std::uint16_t id = transfer.ExpectFileSet(&callback, false, server);
  std::uint32_t frequencies[256];
  for (std::uint32_t& f : frequencies) f = 3;
  const std::vector<unsigned char> full = Header(id, 2, 10, 7, frequencies);
  // Starts at 4 because a header of 3 bytes, cut right after the set id, is valid and reports an
  // empty set. The full length is left out, since it would be accepted.
  for (std::size_t cut = 4; cut < full.size(); ++cut) {
    peer.Deliver(std::vector<unsigned char>(full.begin(), full.begin() + static_cast<long>(cut)), server);
  }
  // Still uncompressed and without a header: a plain entry decodes and sees no set fields.
  peer.Deliver(Entry(id, 0, "f", Text("plain")), server);
  ASSERT_EQ(callback.calls.size(), 1u);
  // Had a cut header left its frequencies behind, this plain entry would be read as coded data and
  // would not give this text.
  EXPECT_EQ(callback.calls[0].bytes, Text("plain"));
  EXPECT_EQ(callback.calls[0].file.filesInSet, 0u);
}

TEST_F(FileListTransferTest, EveryTruncationOfAnEntryIsRefusedWithoutACall) {
  RecordingCallback& callback = Make();
  callback.setCompleteResult = true;
  const std::uint16_t id = transfer.ExpectFileSet(&callback, false, server);
  const std::vector<unsigned char> full = Entry(id, 3, "some/path.bin", Text("0123456789"));
  // Starts at 1, the shortest message that still has its id. Each longer cut ends inside a field,
  // the path or the data.
  for (std::size_t cut = 1; cut < full.size(); ++cut) {
    peer.Deliver(std::vector<unsigned char>(full.begin(), full.begin() + static_cast<long>(cut)), server);
  }
  EXPECT_TRUE(callback.calls.empty());
  peer.Deliver(full, server);
  // The whole entry is accepted after all the refusals, so they left the registration intact.
  EXPECT_EQ(callback.calls.size(), 1u);
}

}  // namespace
}  // namespace qv
