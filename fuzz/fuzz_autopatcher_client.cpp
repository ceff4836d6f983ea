// The autopatcher client's side of the conversation, fed to the real plug-ins
// (AutopatcherClient attached first, then FileListTransfer) through the RecordingPeer test
// double: server and removal lists, notes, completions, errors, disconnections and the file
// sets that follow a fetch request, with the patch worker writing into a scratch
// application directory that is laid out afresh for every input. The directory holds a link
// to a folder beside it, a link to a file there and a FIFO; after every input that folder
// must be exactly as it was (else the harness traps), and nothing may block on the FIFO.
//
// Input: chunks of [kind byte][16-bit little-endian length][that many bytes]. Bit 0 of kind
// picks the sender (the server or another connected system); bits 1-2 give how many
// NextPacket rounds run after the message. At the end the peer is driven a while longer so
// that the worker's results are reported, then everything is torn down.
//
// Seeds: run with QV_FUZZ_WRITE_SEEDS=<dir> to write a few well-formed conversations there
// (fuzz/seeds/fuzz_autopatcher_client/ holds them).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/RecordingPeer.h"
#include "autopatcher/AutopatcherClient.h"
#include "filetransfer/ContentChecksum.h"
#include "filetransfer/FileList.h"
#include "filetransfer/FileListTransfer.h"
#include "filetransfer/FileSetEncoder.h"
#include "peer/MessageIdentifiers.h"
#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::filesystem::path scratch;  // the application directory's parent, made at start-up
constexpr char OUTSIDE_SECRET[] = "outside, never to be touched";

// Counts what reaches the application, touching every byte.
class UserCallback : public qv::FileListTransferCBInterface {
 public:
  bool FileArrived(qv::OnFileStruct* file) override {
    for (std::uint32_t i = 0; file->data != nullptr && i < file->dataLength; ++i) sum += file->data[i];
    return false;
  }
  std::uint32_t sum = 0;
};

void LayOutApplication(const std::filesystem::path& app) {
  std::error_code ignored;
  std::filesystem::remove_all(app, ignored);
  std::filesystem::create_directories(app / "bin", ignored);
  std::ofstream(app / "a.txt", std::ios::binary) << "first file";
  std::ofstream(app / "bin" / "b.dll", std::ios::binary) << "second file, a little longer";
  std::filesystem::create_directory_symlink("../outside", app / "data", ignored);
  std::filesystem::create_symlink("../outside/secret", app / "link.txt", ignored);
  ::mkfifo((app / "pipe").c_str(), 0644);
}

// The folder beside the application holds only its one file, unchanged.
bool OutsideUntouched() {
  std::error_code error;
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch / "outside", error)) {
    ++entries;
    if (entry.path().filename() != "secret" || !entry.is_regular_file()) return false;
  }
  std::ifstream in(scratch / "outside" / "secret", std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return !error && entries == 1 && content == OUTSIDE_SECRET;
}

Bytes Chunk(std::uint8_t kind, const qv::BitBuffer& message) {
  const std::uint32_t length = message.ByteLength();
  Bytes chunk{kind, static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8)};
  chunk.insert(chunk.end(), message.Data(), message.Data() + length);
  return chunk;
}

// A few conversations that reach the interesting states: a list that asks for files, the
// set that answers it (whole files, a patch entry, an unknown context), a removal list.
void WriteSeeds(const char* directory) {
  std::filesystem::create_directories(directory);
  auto write = [&](const char* name, const std::vector<Bytes>& chunks) {
    std::ofstream out(std::filesystem::path(directory) / name, std::ios::binary);
    for (const Bytes& chunk : chunks) out.write(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  };
  qv::StringCompressorReference compressor;
  auto serverList = [&](std::initializer_list<const char*> names) {
    qv::FileList list;
    const unsigned char sum[4] = {1, 2, 3, 4};
    for (const char* name : names) list.AddEntry(name, sum, 4, 12, 0);
    qv::BitBuffer message;
    message.Append(static_cast<std::uint8_t>(qv::MSG_AUTOPATCHER_SERVER_LIST));
    list.WriteTo(message);
    compressor->PackString("note", 128, message, 0);
    return Chunk(2, message);
  };
  auto entry = [&](std::uint8_t context, std::uint32_t index, const char* path, const Bytes& data) {
    qv::BitBuffer message;
    qv::EncodeFileSetEntry(message, 0, context, index, path, data.data(), static_cast<std::uint32_t>(data.size()),
                           nullptr);
    return Chunk(2, message);
  };
  qv::BitBuffer header;
  qv::EncodeFileSetHeader(header, 0, 3, 30, 30, nullptr);
  const Bytes text{'n', 'e', 'w', ' ', 't', 'e', 'x', 't'};
  Bytes patch{0, 0, 0, 0, 'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  patch.resize(40, 0);
  write("set", {serverList({"a.txt", "new/c.txt", "bin/b.dll"}), Chunk(2, header),
                entry(qv::PC_WHOLE_FILE, 0, "a.txt", text), entry(qv::PC_WHOLE_FILE, 1, "new/c.txt", text),
                entry(qv::PC_HASH_WITH_PATCH, 2, "bin/b.dll", patch)});
  write("odd_context", {serverList({"a.txt"}), Chunk(2, header), entry(7, 0, "a.txt", text)});
  write("hostile_names",
        {serverList({"data/secret", "link.txt", "pipe"}), Chunk(2, header),
         entry(qv::PC_WHOLE_FILE, 0, "data/secret", text), entry(qv::PC_HASH_WITH_PATCH, 1, "link.txt", patch),
         entry(qv::PC_WHOLE_FILE, 2, "pipe", text)});

  qv::FileList removals;
  for (const char* name : {"data/secret", "link.txt", "a.txt", "x/../b", "bin/b.dll"}) {
    removals.AddEntry(name, nullptr, 0, 0, 0);
  }
  qv::BitBuffer removal;
  removal.Append(static_cast<std::uint8_t>(qv::MSG_AUTOPATCHER_REMOVAL_LIST));
  removals.WriteTo(removal);
  qv::BitBuffer note;
  note.Append(static_cast<std::uint8_t>(qv::MSG_AUTOPATCHER_SERVER_NOTE));
  compressor->PackString("moved", 128, note, 0);
  qv::BitBuffer done;
  done.Append(static_cast<std::uint8_t>(qv::MSG_PATCH_DONE));
  compressor->PackString("done", 128, done, 0);
  write("removal_and_notes", {Chunk(0, removal), Chunk(1, note), Chunk(0, done)});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::StringCompressor::AcquireShared();  // as a peer would hold it, for the whole run
  char pattern[] = "/tmp/qv-fuzz-autopatcher-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  scratch = pattern;
  std::filesystem::create_directories(scratch / "outside");
  std::ofstream(scratch / "outside" / "secret", std::ios::binary) << OUTSIDE_SECRET;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
  if (const char* seeds = std::getenv("QV_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(seeds);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path app = scratch / "app";
  LayOutApplication(app);
  const std::string appDir = app.string() + "/";
  const qv::SystemAddress server = qv::test::TestAddress(60123);
  const qv::SystemAddress stranger = qv::test::TestAddress(60124);
  UserCallback user;
  qv::test::RecordingPeer peer;
  peer.connected = {server, stranger};
  {
    qv::FileListTransfer transfer;
    {
      qv::AutopatcherClient client;
      client.SetFileListTransfer(&transfer);
      peer.AddPlugin(&client);
      peer.AddPlugin(&transfer);
      client.BeginUpdate("Tovel", appDir.c_str(), &user, server);

      auto drain = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
          while (qv::InboundPacket* packet = peer.NextPacket()) peer.FreePacket(packet);
        }
      };
      std::size_t at = 0;
      while (at + 3 <= size) {
        const std::uint8_t kind = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
        at += 3;
        if (length > 0) {
          qv::InboundPacket* packet = peer.Packet(Bytes(data + at, data + at + length), kind & 1 ? stranger : server);
          if (packet != nullptr && peer.Offer(packet) == qv::PLUGIN_CONTINUE) peer.FreePacket(packet);
        }
        at += length;
        drain((kind >> 1) & 3);
      }
      // Let the worker finish what it was given, so that its results are reported too.
      for (int i = 0; i < 200; ++i) {
        drain(1);
        std::this_thread::yield();
      }
      // The client goes first: it cancels its sets in the transfer plug-in.
    }
    peer.plugins.clear();
  }
  if (!OutsideUntouched()) __builtin_trap();
  return 0;
}
