// What every example program needs around its peer: owning it, the command line's small
// pieces, stopping on a signal, and printing what came from the network safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "peer/NetPeerInterface.h"
#include "serialize/SystemAddress.h"

namespace example {

// Exit statuses of the example programs.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // could not listen, connect, stay connected or get an answer
constexpr int EXIT_USAGE = 2;   // bad command line

constexpr std::uint32_t LOOP_SLEEP_MS = 10;      // pause of a main loop once the peer has nothing for us
constexpr std::uint32_t GOODBYE_WAIT_MS = 1000;  // longest wait in Stop for goodbyes to be acknowledged
// The update thread sleeps until a datagram arrives or something falls due.
constexpr std::int32_t UPDATE_THREAD_SLEEP_MS = 0;

// Owns a peer from CreatePeer; DestroyPeer stops it if it still runs.
struct PeerDeleter {
  void operator()(qv::NetPeerInterface* peer) const { qv::DestroyPeer(peer); }
};
using PeerPtr = std::unique_ptr<qv::NetPeerInterface, PeerDeleter>;

// A port number 1..65535 in decimal; false for anything else (null included).
bool ParsePort(const char* text, std::uint16_t& port);
// When argv[i] is the option `name`, as "--name VALUE" or "--name=VALUE": stores its value
// (null when none follows), moves i onto the last argument it used and returns true.
bool MatchOption(int argc, char** argv, int& i, const char* name, const char*& value);

// Reads one option at argv[i] (moving i past a value it takes): false when it is not one of
// the program's; error set when it is, with a bad value.
using OptionReader = std::function<bool(int argc, char** argv, int& i, std::string& error)>;
// Reads the whole command line: --help or -h prints usage; an unknown argument or a bad
// value is one line on standard error. False, with the exit status, when the program ends
// here.
bool ReadCommandLine(int argc, char** argv, const char* programName, void (*usage)(std::FILE* to),
                     const OptionReader& readOption, int& exitStatus);

// Sets the process up as the example programs run (output a line at a time, also into a
// pipe; SIGINT and SIGTERM ask the main loop to end) and creates the peer; null after an
// error line naming programName.
PeerPtr CreateProgramPeer(const char* programName);
// True once SIGINT or SIGTERM came: the program leaves its loop and says goodbye.
bool StopSignalled();

// Bytes from the network made safe to print: control characters (which could move the
// cursor, clear the screen or retitle the terminal) become '?'; other bytes are kept.
std::string PrintableText(const unsigned char* bytes, std::size_t length);
// "a.b.c.d:port".
std::string AddressText(qv::SystemAddress address);

}  // namespace example
