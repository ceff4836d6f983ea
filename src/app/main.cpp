// The updater: brings the game folder beside it up to date from the update server, then
// starts the game. It takes no arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PinnedServerKey.h"  // made by the build from QV_UPDATE_SERVER_KEY
#include "app/Console.h"
#include "app/UpdatePass.h"
#include "app/UpdaterSettings.h"

int main() {
  std::string problem;
  qv::ServerEndpoint server = qv::ResolveServerEndpoint(std::getenv(qv::SERVER_ENVIRONMENT_VARIABLE), &problem);
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  problem.clear();
  if (!qv::ReadServerKeyPin(qv::PINNED_SERVER_KEY, server.key, &problem)) std::fprintf(stderr, "%s\n", problem.c_str());
  qv::RunUpdater(server, stdout, qv::WaitForKeyPress, [] { qv::LaunchGame(); });
  return 0;
}
