#include "app/UpdatePass.h"

#include <memory>

#include "app/ReleaseGuard.h"
#include "autopatcher/AutopatcherClient.h"
#include "filetransfer/FileListTransfer.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeer.h"
#include "peer/NetPeerInterface.h"
#include "platform/Clock.h"
#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"

namespace qv {

namespace {

constexpr std::int32_t ERROR_TEXT_CHARS = 256;  // the server's error text
constexpr const char* KEY_MISMATCH_TEXT = "The update server's key is not the one this updater trusts.\n";

// Deleters so that the pass owns its peer and plug-ins and destroys them in order.
struct PeerDeleter {
  void operator()(NetPeer* peer) const { DestroyPeer(peer); }
};

}  // namespace

bool PassMessages::Handle(const InboundPacket& packet, UpdateStatus& status) {
  if (packet.byteCount == 0) return false;
  switch (packet.data[0]) {
    case MSG_CONNECTION_REQUEST_ACCEPTED:
      std::fputs("Connection Request Accepted: ", out_);
      if (client_.BeginUpdate(APPLICATION_NAME, APPLICATION_DIRECTORY, &progress_, peer_.AddressAtIndex(0))) {
        std::fputs("Patching process starting.\n", out_);
        progress_.lastFileNumber = 0;
        return false;
      }
      std::fputs("Failed to start patching.\n", out_);
      return true;
    case MSG_CONNECTION_ATTEMPT_FAILED:
      std::fputs("Connection Attempt Failed.\n", out_);
      return true;
    case MSG_SERVER_KEY_MISMATCH:
      std::fputs(KEY_MISMATCH_TEXT, out_);
      return true;
    case MSG_REFUSED_NO_FREE_SLOT:
    case MSG_REFUSED_BANNED:
    case MSG_REFUSED_ALREADY_CONNECTED:
    case MSG_REFUSED_BAD_PASSWORD:
      // A refusal ends the attempt: nothing else will come, so the pass must not wait on.
      std::fputs("The update server refused the connection.\n", out_);
      return true;
    case MSG_DISCONNECTED:
      std::fputs("We have been disconnected.\n", out_);
      return true;
    case MSG_CONNECTION_LOST:
      std::fputs("Connection lost.\n", out_);
      status = UPDATE_RETRY;
      return true;
    case MSG_AUTOPATCHER_ERROR: {
      char text[ERROR_TEXT_CHARS] = {};
      BitBuffer message(packet.data, packet.byteCount, false);
      message.SkipBits(8);
      StringCompressorReference compressor;
      if (!compressor->UnpackString(text, ERROR_TEXT_CHARS, message)) text[0] = '\0';
      std::fputs("Autopatcher Error:\n", out_);
      std::fprintf(out_, "%s\n", text);
      return true;
    }
    case MSG_PATCH_DONE:
      std::fputs("Patch done |D\n", out_);
      status = UPDATE_SUCCEEDED;
      return true;
    default:
      return false;  // MSG_AUTOPATCHER_RESTART_NEEDED and the rest: nothing to say
  }
}

UpdateStatus RunUpdatePass(const ServerEndpoint& server, TestCB& progress, std::FILE* out, const ReleaseTrust& trust) {
  // With a pinned key nothing is asked of the server before the key and the release
  // installed last are known. The guard outlives the plug-ins and their sets.
  std::unique_ptr<ReleaseGuard> guard;
  std::uint32_t installed = 0;
  if (trust.pinned || !trust.problem.empty()) {
    std::string problem = trust.problem;
    if (problem.empty() && !ReadInstalledRelease(RELEASE_STATE_FILE, installed, &problem))
      problem = "the record of the installed release cannot be read: " + problem;
    if (!problem.empty()) {
      std::fprintf(out, "%s%s\n", RELEASE_REFUSAL_PREFIX, problem.c_str());
      return UPDATE_FAILED;
    }
    // The state file's name beneath the application directory, which the server may not remove.
    guard = std::make_unique<ReleaseGuard>(trust.key, APPLICATION_NAME, installed, RELEASE_STATE_FILE);
  }
  // The concrete peer, for its wait on arrivals.
  std::unique_ptr<NetPeer, PeerDeleter> peer(static_cast<NetPeer*>(CreatePeer()));
  if (!peer) return UPDATE_FAILED;
  std::fputs("Quorvane Updater starting...", out);
  std::fflush(out);
  SocketBinding binding(0, nullptr);
  // A pinned key: the server must go through the key exchange with exactly that key.
  if (server.key.pinned) peer->SetUpSecurity(&server.key.exponent, server.key.modulus, nullptr, nullptr);
  peer->Start(1, 0, &binding, 1);
  peer->SetPartProgressInterval(PART_PROGRESS_INTERVAL);
  peer->SetArrivalLimit(ARRIVAL_LIMIT_BYTES);
  std::fputs("started\n", out);
  peer->ConnectTo(server.host.c_str(), server.port, nullptr, 0, 0);
  std::fputs("Connecting...\n", out);
  std::fflush(out);

  // The transfer plug-in must outlive the autopatcher, whose destruction cancels its sets
  // there; declared first, it is destroyed last.
  auto transfer = std::make_unique<FileListTransfer>();
  auto client = std::make_unique<AutopatcherClient>();
  peer->AddPlugin(client.get());
  client->SetFileListTransfer(transfer.get());
  client->SetReleaseCheck(guard.get());
  peer->AddPlugin(transfer.get());

  PassMessages messages(out, progress, *peer, *client);
  UpdateStatus status = UPDATE_FAILED;
  bool done = false;
  while (!done) {
    // Every packet already queued is handled: a later terminal message overrides an earlier.
    while (InboundPacket* packet = peer->NextPacket()) {
      if (messages.Handle(*packet, status)) done = true;
      peer->FreePacket(packet);
    }
    std::fflush(out);
    // At most the poll interval between looks (the plug-ins' Tick runs in NextPacket), and
    // at once when a packet arrives.
    if (!done) peer->WaitForPacket(static_cast<int>(POLL_INTERVAL_MS));
  }
  peer->Stop(STOP_BLOCK_MS, 0);
  peer.reset();
  client.reset();
  transfer.reset();
  // A checked release that is now in place is the floor for every later update (written
  // only when it moved: the replacement syncs the file and its folder).
  if (status == UPDATE_SUCCEEDED && guard != nullptr && guard->ListAccepted() && guard->ReleaseNumber() != installed) {
    std::string problem;
    if (!WriteInstalledRelease(RELEASE_STATE_FILE, guard->ReleaseNumber(), &problem)) {
      std::fprintf(out, "Could not record the installed release: %s\n", problem.c_str());
      status = UPDATE_FAILED;
    }
  }
  return status;
}

void RunUpdater(const ServerEndpoint& server, std::FILE* out, const std::function<void()>& waitForKey,
                const std::function<void()>& launchGame, const ReleaseTrust& trust) {
  static TestCB progress(out);  // one for the whole run: every pass reports to it
  UpdateStatus status = RunUpdatePass(server, progress, out, trust);
  while (status == UPDATE_RETRY) {
    SleepMilliseconds(RETRY_DELAY_MS);
    status = RunUpdatePass(server, progress, out, trust);
  }
  if (status == UPDATE_FAILED) {
    std::fputs("Please try running the Updater again.\nPress any key to continue running Quorvane", out);
    std::fflush(out);
    waitForKey();
  }
  launchGame();
}

}  // namespace qv
