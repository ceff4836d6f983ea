// Where the updater finds its server and the game: the fixed settings of the updater.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

constexpr std::uint16_t UPDATE_SERVER_PORT = 60123;              // the update server's UDP port
constexpr const char* APPLICATION_DIRECTORY = "game/../";        // the folder brought up to date
constexpr const char* APPLICATION_NAME = "tovel.exe";            // the server's name of the application
constexpr const char* GAME_PROGRAM = "game/Release/tovel.exe";   // what is started at the end
constexpr const char* GAME_WORKING_DIRECTORY = "game/Release/";  // and where
constexpr std::uint32_t RETRY_DELAY_MS = 1000;                   // before a pass after a lost connection
constexpr std::uint32_t POLL_INTERVAL_MS = 30;                   // longest time between two looks at the peer
constexpr std::uint32_t STOP_BLOCK_MS = 500;                     // grace for the goodbye at the end of a pass
constexpr std::int32_t PART_PROGRESS_INTERVAL = 10;              // progress after every 10th part
// Packets waiting for the updater past which its peer reads no more datagrams: with the write
// worker's own bound, the server slows to the pace the files are written.
constexpr std::uint64_t ARRIVAL_LIMIT_BYTES = std::uint64_t{8} << 20;
constexpr const char* SERVER_ENVIRONMENT_VARIABLE = "QUORVANE_UPDATE_SERVER";  // host or host:port

// The update server's public key that this updater demands (the build's QV_UPDATE_SERVER_KEY).
// With a pin, a server that presents another key, or none, is refused.
struct ServerKeyPin {
  bool pinned = false;           // false: any server is taken, secured or not
  std::uint32_t exponent = 0;    // the key's public exponent
  std::uint32_t modulus[8] = {}; // its modulus, least significant word first
};

// The server to contact.
struct ServerEndpoint {
  std::string host;   // host name or dotted address
  std::uint16_t port; // UDP port
  ServerKeyPin key;   // the key it must present
};

// The pin from the build's key text: none for an empty text, else the public key it holds
// (72 hex digits, see secure/KeyText.h). A text that is no public key still pins, a key no
// server has, so no server is taken; false then, with *problem set to a line saying why.
bool ReadServerKeyPin(const char* text, ServerKeyPin& pin, std::string* problem);

// The built-in server (the build's setting, port 60123), overridden by the environment
// variable when it holds "host" or "host:port". A value that cannot be read leaves the
// built-in server and sets *problem to a line saying why.
ServerEndpoint ResolveServerEndpoint(const char* environmentValue, std::string* problem);

}  // namespace qv
