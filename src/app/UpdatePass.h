// One update pass: a peer, a connection to the update server, the autopatcher and the
// file-set transfer as plug-ins, and a polling loop until a message ends the pass.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "app/InstalledRelease.h"
#include "app/TestCB.h"
#include "app/UpdaterSettings.h"
#include "peer/InboundPacket.h"

namespace qv {

class AutopatcherClient;
class NetPeerInterface;

// The outcome of a pass.
enum UpdateStatus : std::uint16_t {
  UPDATE_SUCCEEDED = 0,  // the autopatcher reported MSG_PATCH_DONE
  UPDATE_FAILED = 1,     // anything else ended the pass
  UPDATE_RETRY = 2,      // the connection was lost: run another pass after a second
};

// What a pass reacts to while it polls: the console and the update it started.
class PassMessages {
 public:
  PassMessages(std::FILE* out, TestCB& progress, NetPeerInterface& peer, AutopatcherClient& client)
      : out_(out), progress_(progress), peer_(peer), client_(client) {}
  // Acts on one packet taken from the peer; true when it ends the pass (status then set).
  bool Handle(const InboundPacket& packet, UpdateStatus& status);

 private:
  std::FILE* out_;
  TestCB& progress_;
  NetPeerInterface& peer_;
  AutopatcherClient& client_;
};

// Runs one whole pass against server and returns its outcome. Console lines go to out.
// With a pinned key in trust, the release is checked (ReleaseGuard) and, once the pass
// succeeds, its number recorded in RELEASE_STATE_FILE; a trust problem, an unreadable
// state file or a refusal fails the pass with one "Update refused: " line.
UpdateStatus RunUpdatePass(const ServerEndpoint& server, TestCB& progress, std::FILE* out,
                           const ReleaseTrust& trust = ReleaseTrust{});

// Runs passes until one does not ask for a retry (a second apart), asks for a key press
// when the last one failed, then starts the game. waitForKey and launchGame are the
// console wait and the game start (replaceable for tests).
void RunUpdater(const ServerEndpoint& server, std::FILE* out, const std::function<void()>& waitForKey,
                const std::function<void()>& launchGame, const ReleaseTrust& trust = ReleaseTrust{});

}  // namespace qv
