// Helpers for the autopatcher client tests: an application callback that records what it
// hears, counting allocation hooks, a stand-in update server that builds the
// server's messages with the real encoders (file lists, file sets, BSDIFF40 patches), and a
// loop that drives the peer until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PatchTestSupport.h"
#include "patch/PatchBuilder.h"
#include "autopatcher/AutopatcherClient.h"
#include "autopatcher/PatchWorker.h"
#include "filetransfer/ContentChecksum.h"
#include "filetransfer/FileList.h"
#include "filetransfer/FileListTransfer.h"
#include "filetransfer/FileSetEncoder.h"
#include "peer/MessageIdentifiers.h"
#include "platform/MemoryHooks.h"
#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"
#include "support/RecordingPeer.h"

namespace qv::aptest {

using patchtest::Bytes;
using patchtest::ReadFile;
using patchtest::TempDir;
using patchtest::WriteFile;

// ---- the application's callback ----

// One call the application's callback received.
struct UserCall {
  enum Kind { ARRIVED, PROGRESS } kind;
  std::uint8_t context;        // file->context at the call
  std::string path;            // file->path
  std::uint32_t indexInSet;    // file->indexInSet
  std::uint32_t dataLength;    // file->dataLength
  std::uint32_t sentLength;    // file->sentLength
  Bytes data;                  // a copy of dataLength bytes of file->data (empty when null)
  std::uint32_t partsReceived; // progress calls only
  std::uint32_t partsTotal;    // progress calls only
};

// Records every call; answers Poll and SetComplete as the test says (by default like the
// updater's console callback: Poll true, SetComplete false). Runs on the test's thread only.
class RecordingUserCallback : public FileListTransferCBInterface {
 public:
  bool FileArrived(OnFileStruct* file) override {
    UserCall call{UserCall::ARRIVED, file->context, file->path, file->indexInSet, file->dataLength,
                  file->sentLength, {}, 0, 0};
    if (file->data != nullptr) call.data.assign(file->data, file->data + file->dataLength);
    calls.push_back(std::move(call));
    return false;
  }
  void FileProgress(OnFileStruct* file, std::uint32_t partsReceived, std::uint32_t partsTotal,
                    std::uint32_t partLength) override {
    (void)partLength;
    calls.push_back({UserCall::PROGRESS, file->context, file->path, file->indexInSet, file->dataLength,
                     file->sentLength, {}, partsReceived, partsTotal});
  }
  bool Poll() override { return pollResult; }
  bool SetComplete() override {
    ++completions;
    return setCompleteResult;
  }
  void Released() override { ++releases; }

  // The arrival calls for path, in order.
  std::vector<const UserCall*> CallsFor(const std::string& path) const {
    std::vector<const UserCall*> found;
    for (const UserCall& call : calls) {
      if (call.kind == UserCall::ARRIVED && call.path == path) found.push_back(&call);
    }
    return found;
  }

  std::vector<UserCall> calls;
  bool pollResult = true;
  bool setCompleteResult = false;
  int completions = 0;
  int releases = 0;
};

// ---- memory and threads ----

// Allocation hooks that count live blocks, so a test can see that every message, packet,
// file and patch block came back. Worker threads allocate too, hence atomics.
struct BlockCounter {
  static std::atomic<long>& Live() {
    static std::atomic<long> live{0};
    return live;
  }
  static void* Allocate(std::size_t size) {
    void* block = std::malloc(size);
    if (block != nullptr) Live().fetch_add(1);
    return block;
  }
  static void* Reallocate(void* block, std::size_t size) {
    void* moved = std::realloc(block, size);
    if (block == nullptr && moved != nullptr) Live().fetch_add(1);
    return moved;
  }
  static void Release(void* block) {
    if (block == nullptr) return;
    Live().fetch_sub(1);
    std::free(block);
  }
  static void Install() {
    Live().store(0);
    SetAllocationFunctions(&Allocate, &Reallocate, &Release);
  }
  static void Uninstall() { SetAllocationFunctions(nullptr, nullptr, nullptr); }
};

// Waits (generously) until condition holds; false when it never did.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---- messages ----

inline Bytes ChecksumBytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}
inline std::uint32_t ChecksumOf(const Bytes& data) {
  return ContentChecksum(data.data(), static_cast<std::uint32_t>(data.size()));
}

// A file as the server describes or sends it.
struct ServerFile {
  std::string name;
  Bytes content;
};

// MSG_AUTOPATCHER_SERVER_LIST: every file with its checksum and length, then the note.
inline std::vector<unsigned char> ServerListMessage(const std::vector<ServerFile>& files, const char* note) {
  FileList list;
  for (const ServerFile& file : files) {
    const Bytes sum = ChecksumBytes(ChecksumOf(file.content));
    list.AddEntry(file.name.c_str(), sum.data(), 4, static_cast<std::uint32_t>(file.content.size()), 0);
  }
  BitBuffer out;
  out.Append(static_cast<std::uint8_t>(MSG_AUTOPATCHER_SERVER_LIST));
  list.WriteTo(out);
  StringCompressorReference compressor;
  compressor->PackString(note, 128, out, 0);
  return {out.Data(), out.Data() + out.ByteLength()};
}

// MSG_AUTOPATCHER_REMOVAL_LIST of names.
inline std::vector<unsigned char> RemovalListMessage(const std::vector<std::string>& names) {
  FileList list;
  for (const std::string& name : names) list.AddEntry(name.c_str(), nullptr, 0, 0, 0);
  BitBuffer out;
  out.Append(static_cast<std::uint8_t>(MSG_AUTOPATCHER_REMOVAL_LIST));
  list.WriteTo(out);
  return {out.Data(), out.Data() + out.ByteLength()};
}

// A message holding an identifier and a packed note (59, or 60 with a note).
inline std::vector<unsigned char> NoteMessage(std::uint8_t id, const char* note) {
  BitBuffer out;
  out.Append(id);
  StringCompressorReference compressor;
  compressor->PackString(note, 128, out, 0);
  return {out.Data(), out.Data() + out.ByteLength()};
}

// One entry of a decoded request list.
struct RequestedFile {
  std::string name;
  Bytes data;
  std::uint32_t fileLength;
};

// A decoded MSG_AUTOPATCHER_FETCH_REQUEST.
struct FetchRequest {
  bool valid = false;
  std::uint16_t setId = 0;
  std::string applicationName;
  std::vector<RequestedFile> files;
};

inline FetchRequest ParseFetchRequest(const test::SentMessage& message) {
  FetchRequest request;
  BitBuffer in(message.bytes.data(), static_cast<std::uint32_t>(message.bytes.size()), false);
  in.SetBitLength(message.bitLength);
  std::uint8_t id = 0;
  char name[512];
  FileList list;
  StringCompressorReference compressor;
  if (!in.Extract(id) || id != MSG_AUTOPATCHER_FETCH_REQUEST || !in.Extract(request.setId) ||
      !compressor->UnpackString(name, 512, in, 0) || !list.ReadFrom(in)) {
    return request;
  }
  request.applicationName = name;
  for (std::uint32_t i = 0; i < list.Size(); ++i) {
    const FileEntry& entry = list[i];
    request.files.push_back({entry.name, Bytes(entry.data, entry.data + entry.dataLength), entry.fileLength});
  }
  request.valid = true;
  return request;
}

// A file-set entry as the server sends it.
struct SetEntry {
  std::uint8_t context;  // PC_WHOLE_FILE, PC_HASH_WITH_PATCH, or anything a test wants
  std::string name;
  Bytes data;            // whole file, or checksum and patch
};

// The 4-byte checksum of newContent followed by a real patch from oldContent to it.
inline Bytes PatchData(const Bytes& oldContent, const Bytes& newContent, std::uint32_t checksum) {
  MemoryPatchSink sink;
  std::string error;
  if (!BuildBinaryPatch(oldContent.data(), oldContent.size(), newContent.data(), newContent.size(), sink, &error)) {
    ADD_FAILURE() << "patch build failed: " << error;
    return {};
  }
  Bytes data = ChecksumBytes(checksum);
  data.insert(data.end(), sink.Bytes().begin(), sink.Bytes().end());
  return data;
}
inline Bytes PatchData(const Bytes& oldContent, const Bytes& newContent) {
  return PatchData(oldContent, newContent, ChecksumOf(newContent));
}

// MSG_FILE_SET_HEADER then one MSG_FILE_SET_ENTRY per entry, uncompressed, as byte vectors.
inline std::vector<std::vector<unsigned char>> FileSetMessages(std::uint16_t setId, const std::vector<SetEntry>& entries) {
  std::vector<std::vector<unsigned char>> messages;
  std::uint32_t total = 0;
  for (const SetEntry& entry : entries) total += static_cast<std::uint32_t>(entry.data.size());
  {
    BitBuffer header;
    EncodeFileSetHeader(header, setId, static_cast<std::uint32_t>(entries.size()), total, total, nullptr);
    messages.emplace_back(header.Data(), header.Data() + header.ByteLength());
  }
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    BitBuffer message;
    EncodeFileSetEntry(message, setId, entries[i].context, i, entries[i].name.c_str(), entries[i].data.data(),
                       static_cast<std::uint32_t>(entries[i].data.size()), nullptr);
    messages.emplace_back(message.Data(), message.Data() + message.ByteLength());
  }
  return messages;
}

// ---- the fixture ----

// The real plug-ins (AutopatcherClient attached first, then FileListTransfer) on a
// RecordingPeer connected to one server, over a fresh application directory. Holds a
// reference to the shared StringCompressor as a peer would, and counts blocks: every test
// ends with none live.
class AutopatcherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    StringCompressor::AcquireShared();
    BlockCounter::Install();
    peer = std::make_unique<test::RecordingPeer>();
    peer->connected.push_back(server);
    transfer = std::make_unique<FileListTransfer>();
    client = std::make_unique<AutopatcherClient>();
    client->SetFileListTransfer(transfer.get());
    peer->AddPlugin(client.get());
    peer->AddPlugin(transfer.get());
    // Tests that run several cases call TearDown and SetUp in between: start clean.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove_all(entry.path());
    appDir = (dir.Path() / "app").string() + "/";
    std::filesystem::create_directories(appDir);
    user = RecordingUserCallback();
    delivered.clear();
  }
  void TearDown() override {
    client.reset();  // first: it cancels its sets in the transfer plug-in
    transfer.reset();
    peer.reset();
    EXPECT_EQ(BlockCounter::Live().load(), 0) << "blocks left allocated";
    // Every worker thread ends with its set.
    EXPECT_TRUE(Eventually([] { return PatchWorker::LiveThreads() == 0; })) << "a worker thread is left";
    BlockCounter::Uninstall();
    StringCompressor::ReleaseShared();
  }

  std::filesystem::path AppPath(const std::string& name) const { return std::filesystem::path(appDir) / name; }
  void WriteAppFile(const std::string& name, const Bytes& content) {
    std::filesystem::create_directories(AppPath(name).parent_path());
    WriteFile(AppPath(name), content);
  }

  bool Begin() { return client->BeginUpdate("Tovel", appDir.c_str(), &user, server); }

  // Runs NextPacket until done() holds (or a generous deadline passes); packets that reach
  // the application are recorded by identifier and released.
  bool DriveUntil(const std::function<bool()>& done) {
    return Eventually([&] {
      while (InboundPacket* packet = peer->NextPacket()) {
        delivered.push_back(packet->data[0]);
        peer->FreePacket(packet);
      }
      return done();
    });
  }
  bool Delivered(std::uint8_t id) const {
    for (std::uint8_t d : delivered) {
      if (d == id) return true;
    }
    return false;
  }
  // The results the application's callback heard so far (its second call for each file),
  // in the order they were reported.
  std::vector<std::pair<std::string, std::uint8_t>> Results() const {
    std::vector<std::pair<std::string, std::uint8_t>> results;
    for (const UserCall& call : user.calls) {
      if (call.kind == UserCall::ARRIVED && call.context != PC_FILE_RECEIVED && call.context != PC_PATCH_RECEIVED) {
        results.emplace_back(call.path, call.context);
      }
    }
    return results;
  }
  // Fetch requests sent so far, decoded.
  std::vector<FetchRequest> FetchRequests() const {
    std::vector<FetchRequest> requests;
    for (const test::SentMessage* message : peer->SentWithId(MSG_AUTOPATCHER_FETCH_REQUEST)) {
      requests.push_back(ParseFetchRequest(*message));
    }
    return requests;
  }
  // Delivers a whole file set from the server.
  void SendSet(std::uint16_t setId, const std::vector<SetEntry>& entries) {
    for (const auto& message : FileSetMessages(setId, entries)) peer->Deliver(message, server);
  }

  TempDir dir;
  std::string appDir;
  SystemAddress server = test::TestAddress(60123);
  RecordingUserCallback user;
  std::unique_ptr<test::RecordingPeer> peer;
  std::unique_ptr<FileListTransfer> transfer;
  std::unique_ptr<AutopatcherClient> client;
  std::vector<std::uint8_t> delivered;  // identifiers of the packets the application received
};

}  // namespace qv::aptest
