// What the rpc server and client agree on: the names of the calls, how their arguments
// travel, the server's doors, and the command line of both programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../common/ExampleSupport.h"
#include "serialize/BitBuffer.h"

namespace rpc {

// "Greet", a plain call. Arguments: the caller's name as a short text (below). The reply:
// the server's answer, also a short text.
constexpr const char* GREET = "Greet";
// "Door.Open", an object-bound call: opens the server's door that the call's NetworkID
// names. No arguments, no reply.
constexpr const char* DOOR_OPEN = "Door.Open";

constexpr std::size_t MAX_TEXT_BYTES = 64;  // longest short text; the length travels in 8 bits
constexpr std::uint16_t GATE_ID = 1;        // the server's doors, by NetworkID localId
constexpr std::uint16_t VAULT_ID = 2;
constexpr std::uint16_t DEFAULT_PORT = 60001;  // where the server listens

// A short text: an 8-bit length, then that many bytes (a longer text is cut).
void AppendText(qv::BitBuffer& out, const std::string& text);
// Reads a short text; false when the bits do not hold one (bits from the network may be
// anything: nothing is read past what arrived).
bool ExtractText(qv::BitBuffer& in, std::string& text);

// What the command line chose. The server reads only --port.
struct Options {
  std::string host = "127.0.0.1";     // the server to connect to (client)
  std::uint16_t port = DEFAULT_PORT;  // the server's UDP port
  std::string name = "player";        // who greets (client)
  std::uint16_t door = GATE_ID;       // the door to open (client)
};

// One of the two programs, as its command line sees it.
struct Program {
  const char* name;              // "rpc_server" or "rpc_client"
  bool isClient;                 // takes --host, --name and --door
  void (*usage)(std::FILE* to);  // prints the --help text
};

// Reads the command line into options. False, with the exit status, when the program ends
// here: after --help, or after one line on standard error about a bad argument.
bool ParseOptions(int argc, char** argv, const Program& program, Options& options, int& exitStatus);

}  // namespace rpc
