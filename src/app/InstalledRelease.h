// What the updater keeps between runs when it checks releases: the pinned publisher key it
// looks for, and the number of the release installed last (the state file in the game
// folder, so an older signed release is never installed over a newer one).
//
//   game/.quorvane-release   "quorvane-release 1\n<number>\n", replaced atomically
#pragma once

#include <cstdint>
#include <string>

#include "release/PublisherKey.h"

namespace qv {

constexpr const char* RELEASE_STATE_FILE = "game/.quorvane-release";  // beside the game's files
constexpr const char* RELEASE_STATE_HEADER = "quorvane-release 1";

// Whether and how the updater checks releases.
struct ReleaseTrust {
  bool pinned = false;          // a publisher key is pinned: releases are checked
  PublisherPublicKey key{};     // that key
  std::string problem;          // a key was meant but cannot be used: every update is refused
};

// The build's pinned key (buildKey: 64 hex digits, empty for none); otherwise the
// publisher.pub file in programDirectory; otherwise none. A key that is there but cannot
// be read or parsed leaves pinned false and says why in problem (checks stay on: the
// updater refuses rather than trusting the server alone).
ReleaseTrust FindPinnedKey(const char* buildKey, const std::string& programDirectory);

// The folder holding the running program ("" when it cannot be found).
std::string ProgramDirectory();

// The release installed last: 0 when the state file does not exist; false with a reason
// when it exists and cannot be read.
bool ReadInstalledRelease(const char* path, std::uint32_t& number, std::string* problem);
// Records number as the release installed last (atomically).
bool WriteInstalledRelease(const char* path, std::uint32_t number, std::string* problem);

}  // namespace qv
