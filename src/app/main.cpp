// The updater: brings the game folder beside it up to date from the update server, then
// starts the game. It takes no arguments. With a pinned publisher key (built in, or
// publisher.pub beside the program) it installs only releases signed with that key.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PinnedServerKey.h"  // made by the build from QV_UPDATE_SERVER_KEY

#ifndef QV_PUBLISHER_KEY
#define QV_PUBLISHER_KEY ""
#endif

#include "app/Console.h"
#include "app/InstalledRelease.h"
#include "app/UpdatePass.h"
#include "app/UpdaterSettings.h"

int main() {
  std::string problem;
  qv::ServerEndpoint server = qv::ResolveServerEndpoint(std::getenv(qv::SERVER_ENVIRONMENT_VARIABLE), &problem);
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  problem.clear();
  if (!qv::ReadServerKeyPin(qv::PINNED_SERVER_KEY, server.key, &problem)) std::fprintf(stderr, "%s\n", problem.c_str());
  const qv::ReleaseTrust trust = qv::FindPinnedKey(QV_PUBLISHER_KEY, qv::ProgramDirectory());
  qv::RunUpdater(server, stdout, qv::WaitForKeyPress, [] { qv::LaunchGame(); }, trust);
  return 0;
}
