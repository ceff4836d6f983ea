// The real updater and update-server under a bad link, sudden deaths, many clients, and a
// server that lies.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "e2e/E2eSupport.h"
#include "filetransfer/FileList.h"
#include "filetransfer/FileListTransferCBInterface.h"
#include "filetransfer/FileSetEncoder.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"
#include "support/UdpImpair.h"

namespace qv::e2e {
namespace {

// Each Stress test starts with two releases built and published; players' folders are filled from
// releaseA, or left empty, and must end as releaseB.
class Stress : public TwoReleases {
 protected:
  void SetUp() override {
    MakeReleases(21, 30, 60000);
    // A fatal assertion inside a helper returns only from that helper. The wrapper makes SetUp
    // stop as well, so no test body runs on half-published releases.
    ASSERT_NO_FATAL_FAILURE(PublishBoth());
  }

  // The updater runs with the player's folder as its working directory and takes the server
  // address from its environment, so the port can be a server's or a relay's. Callers give each
  // run within a test its own tag.
  std::unique_ptr<Process> StartUpdater(const fs::path& folder, std::uint16_t port, const std::string& tag) {
    Process::Options options;
    options.workingDirectory = folder;
    options.environment.push_back("QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(port));
    return std::make_unique<Process>(std::vector<std::string>{Programs{}.updater}, root() / tag, options);
  }
  static std::map<std::string, std::string> GameFiles(const fs::path& folder) {
    std::map<std::string, std::string> files = ReadTree(folder);
    // Trees are compared whole, map against map, so this one path has to be taken out first.
    // Erasing it does nothing when the file is not there.
    files.erase("game/Release/started.mark");
    return files;
  }

};

TEST_F(Stress, UpdateThroughLossDuplicationAndReorderingIsByteIdentical) {
  ServerProcess server(store(), root() / "server");
  ASSERT_NE(server.port(), 0);
  for (const char* loss : {"0.05", "0.2"}) {
    // The relay stands between the two sides: it is given the server's port, and the updater is
    // given the relay's.
    test::UdpImpair relay(Programs{}.impair, server.port(),
                          {"--loss", loss, "--dup", "0.02", "--reorder", "0.05", "--delay-ms", "2", "--seed", "17"});
    ASSERT_NE(relay.port(), 0);
    // Each loss rate gets its own folder, so the second update starts from releaseA again and not
    // from the result of the first.
    const fs::path folder = root() / (std::string("player-") + loss);
    WriteTree(folder, releaseA);
    auto updater = StartUpdater(folder, relay.port(), std::string("updater-") + loss);
    // The output and the folder are only final once the process has ended, so a timeout stops the
    // test here.
    ASSERT_TRUE(updater->Wait(std::chrono::seconds(180))) << loss << "\n" << updater->Output();
    EXPECT_NE(updater->Output().find("Patch done |D"), std::string::npos) << loss << "\n" << updater->Output();
    EXPECT_EQ(GameFiles(folder), releaseB) << loss;
  }
}

TEST_F(Stress, KilledAtRandomMomentsTheNextRunStillConverges) {
  ServerProcess server(store(), root() / "server");
  // The rate is 20,000,000 bits, or 2.5 MB, a second, which stretches the transfer so that a kill
  // can land in the middle of it.
  test::UdpImpair relay(Programs{}.impair, server.port(), {"--rate-bps", "20000000", "--seed", "3"});
  ASSERT_NE(relay.port(), 0);
  const auto outsideBefore = ReadTree(root() / "releaseA");
  for (const std::uint32_t seed : {1234u, 99u, 7u}) {
    const fs::path folder = root() / ("player" + std::to_string(seed));
    // The folder is filled once per seed. Each later round, and the final run, starts from
    // whatever the killed run before it left behind.
    WriteTree(folder, releaseA);
    std::mt19937 random(seed);
    for (int round = 0; round < 3; ++round) {
      auto updater = StartUpdater(folder, relay.port(), "killed" + std::to_string(seed) + "-" + std::to_string(round));
      // The delay lies between 100 and 799 ms; a draw of 1500, for example, gives 100 + 1500 % 700
      // = 200 ms. The generator's sequence is fixed by its seed, so the delays repeat from run to
      // run.
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 700));
      // SIGKILL cannot be caught, so the updater gets no chance to tidy up.
      updater->Signal(SIGKILL);
      // Waiting for the end keeps two updaters from working in the same folder at once.
      updater->Wait(std::chrono::seconds(5));
    }
    auto updater = StartUpdater(folder, relay.port(), "final" + std::to_string(seed));
    ASSERT_TRUE(updater->Wait(std::chrono::seconds(120))) << seed;
    EXPECT_NE(updater->Output().find("Patch done |D"), std::string::npos) << seed << "\n" << updater->Output();
    // Exactly the release: what the killed runs left beside the files (their temporaries)
    // is gone too.
    EXPECT_EQ(GameFiles(folder), releaseB) << seed;
  }
  EXPECT_EQ(ReadTree(root() / "releaseA"), outsideBefore) << "nothing outside the players' folders changed";
}

TEST_F(Stress, TwoServersOnOnePortServeTwentyUpdatersAtOnce) {
  ServerProcess first(store(), root() / "server1");
  ASSERT_NE(first.port(), 0);
  // The second server is asked for the port the first one already holds, so both must be able to
  // share it.
  ServerProcess second(store(), root() / "server2", {}, first.port());
  ASSERT_EQ(second.port(), first.port()) << second.Log();
  std::vector<std::unique_ptr<Process>> updaters;
  for (int i = 0; i < 20; ++i) {
    const fs::path folder = root() / ("player" + std::to_string(i));
    // Even players update from releaseA and odd ones install from nothing; both must reach the
    // same tree.
    WriteTree(folder, i % 2 == 0 ? releaseA : std::map<std::string, std::string>{});
    // An empty release writes no files, so the working directory has to be made here. For the even
    // players it already exists and the call changes nothing.
    fs::create_directories(folder / "game");
    updaters.push_back(StartUpdater(folder, first.port(), "updater" + std::to_string(i)));
  }
  // Waiting begins only after all twenty have been started, so they run side by side.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(updaters[i]->Wait(std::chrono::seconds(180))) << i;
    EXPECT_NE(updaters[i]->Output().find("Patch done |D"), std::string::npos) << i << "\n" << updaters[i]->Output();
    EXPECT_EQ(GameFiles(root() / ("player" + std::to_string(i))), releaseB) << i;
  }
  // Both instances took part: each client's datagrams went to one of them.
  const auto countLists = [](const std::string& log) {
    std::size_t count = 0;
    // The search resumes one character after the last hit, so two matches sharing a space both
    // count: " list list " gives 2.
    for (std::size_t at = log.find(" list "); at != std::string::npos; at = log.find(" list ", at + 1)) ++count;
    return count;
  };
  // The sum shows one logged list per updater. It would also hold if one server had done all the
  // work, hence the two checks that follow.
  EXPECT_EQ(countLists(first.Log()) + countLists(second.Log()), 20u);
  EXPECT_GT(countLists(first.Log()), 0u);
  EXPECT_GT(countLists(second.Log()), 0u);
}

// A server that answers with names meant to escape the game folder, whole files under each,
// and a removal list of its own.
class HostileServer {
 public:
  HostileServer(std::vector<std::string> names, std::vector<std::string> removals)
      : names_(std::move(names)), removals_(std::move(removals)) {
    // Port 0 lets the system choose a free port on the loopback address; port() reports which one
    // it was.
    SocketBinding binding(0, "127.0.0.1");
    peer_.SetIncomingLimit(4);
    peer_.Start(4, 0, &binding, 1);
    // The thread starts last because Run uses the peer at once.
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: Run must have returned before the peer is stopped, or it could still be
  // sending through it.
  ~HostileServer() {
    stop_ = true;
    thread_.join();
    peer_.Stop(0, 0);
  }
  std::uint16_t port() { return peer_.InternalAddressOf(UNASSIGNED_SYSTEM_ADDRESS).port; }

 private:
  void Run() {
    StringCompressorReference compressor;
    // The flag is looked at between rounds: all waiting packets are handled, then the thread
    // sleeps 2 ms.
    while (!stop_) {
      while (InboundPacket* packet = peer_.NextPacket()) {
        const SystemAddress client = packet->sender;
        if (packet->data[0] == MSG_AUTOPATCHER_LIST_REQUEST) {
          FileList removals;
          for (const std::string& name : removals_) removals.AddEntry(name.c_str(), nullptr, 0, 0, 0);
          BitBuffer removal;
          removal.Append<std::uint8_t>(MSG_AUTOPATCHER_REMOVAL_LIST);
          removals.WriteTo(removal);
          // Every send uses ordering channel 0, so the client gets the removal list before the
          // file list, and a set's header before its entries.
          peer_.SendBuffer(&removal, PRIORITY_HIGH, RELIABLE_ORDERED, 0, client, false);
          FileList files;
          const unsigned char sum[4] = {1, 2, 3, 4};
          // The checksum bytes are fixed and not computed from the content, while the length of 6
          // agrees with the six bytes sent later.
          for (const std::string& name : names_) files.AddEntry(name.c_str(), sum, 4, 6, 0);
          BitBuffer list;
          list.Append<std::uint8_t>(MSG_AUTOPATCHER_SERVER_LIST);
          files.WriteTo(list);
          compressor->PackString("", 128, list, 0);
          peer_.SendBuffer(&list, PRIORITY_HIGH, RELIABLE_ORDERED, 0, client, false);
        } else if (packet->data[0] == MSG_AUTOPATCHER_FETCH_REQUEST) {
          BitBuffer in(packet->data, packet->byteCount, false);
          // This steps over the message identifier. The set number after it is the client's choice
          // and has to be repeated in the header and in each entry.
          in.SkipBits(8);
          std::uint16_t setId = 0;
          in.Extract(setId);
          BitBuffer header;
          // The totals must agree with the entries that follow: eight names of 6 bytes each
          // announce 8 files and 48 bytes.
          EncodeFileSetHeader(header, setId, static_cast<std::uint32_t>(names_.size()),
                              static_cast<std::uint32_t>(6 * names_.size()), 0, nullptr);
          peer_.SendBuffer(&header, PRIORITY_HIGH, RELIABLE_ORDERED, 0, client, false);
          for (std::size_t i = 0; i < names_.size(); ++i) {
            BitBuffer entry;
            const unsigned char data[6] = {'E', 'V', 'I', 'L', '!', '\n'};
            EncodeFileSetEntry(entry, setId, PC_WHOLE_FILE, static_cast<std::uint32_t>(i), names_[i].c_str(), data, 6,
                               nullptr);
            peer_.SendBuffer(&entry, PRIORITY_HIGH, RELIABLE_ORDERED, 0, client, false);
          }
        }
        // Packets with other identifiers are ignored but still have to be given back to the peer.
        peer_.FreePacket(packet);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::vector<std::string> names_;
  std::vector<std::string> removals_;
  NetPeer peer_;
  // Written by the destructor's thread and read by Run's, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HostileServerEndToEnd, NothingOutsideTheApplicationFolderIsEverWritten) {
  ScratchFolder scratch;
  const fs::path outside = scratch.path() / "outside";
  const fs::path player = scratch.path() / "player";
  WriteFile(outside / "secret.txt", "keep me\n");
  WriteFile(outside / "victim.bin", "keep me too\n");
  WriteFile(player / "game/Release/tovel.exe", "#!/bin/sh\n", fs::perms(0755));
  // The link gives names without any parent reference, such as game/linked/new.txt, a way out of
  // the player's folder.
  fs::create_directory_symlink(outside, player / "game" / "linked");
  const auto outsideBefore = ReadTree(outside);
  std::string absolute = (outside / "absolute.txt").string();
  HostileServer server({"../escaped.txt", "..\\escaped2.txt", absolute, "game/linked/secret.txt",
                        "game/linked/new.txt", "game/./../../escaped3.txt", "game/linked/../../escaped4.txt", "."},
                       // A name with a parent reference ends a removal list, so it comes last.
                       {"game/linked/secret.txt", "game\\linked\\victim.bin", (outside / "victim.bin").string(),
                        "game/linked", "game/Release/../linked/secret.txt", "../escaped.txt"});
  Process::Options options;
  options.workingDirectory = player;
  options.environment.push_back("QUORVANE_UPDATE_SERVER=127.0.0.1:" + std::to_string(server.port()));
  Process updater({Programs{}.updater}, scratch.path() / "updater", options);
  // It has nothing to finish on (each file fails), so it ends when told goodbye or by time.
  updater.Wait(std::chrono::seconds(20));
  // The kill covers an updater that is still running after 20 seconds, and the second wait lets it
  // end before the folders are examined.
  updater.Signal(SIGKILL);
  updater.Wait(std::chrono::seconds(5));
  EXPECT_EQ(ReadTree(outside), outsideBefore) << updater.Output();
  if (std::getenv("QV_SHOW_OUTPUT") != nullptr) std::printf("%s\n", updater.Output().c_str());
  // From the player's folder, ../escaped.txt would land in the scratch folder beside it, so that
  // is where it is looked for.
  for (const char* escaped : {"escaped.txt", "escaped2.txt", "escaped3.txt", "escaped4.txt"})
    EXPECT_FALSE(fs::exists(scratch.path() / escaped)) << escaped;
  EXPECT_FALSE(fs::exists(absolute));
  // The link was itself named in the removal list. is_symlink examines the link and not the
  // directory behind it.
  EXPECT_TRUE(fs::is_symlink(player / "game" / "linked")) << "the planted link itself is left alone";
}

}  // namespace
}  // namespace qv::e2e
