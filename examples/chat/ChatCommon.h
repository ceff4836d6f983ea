// What the chat server and the chat client share: the message they exchange, the timing of
// their main loops, and small helpers for the command line and the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "../common/ExampleSupport.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeerInterface.h"
#include "serialize/SystemAddress.h"

namespace chat {

// The library's own messages stay below this; the server relays every message from here up,
// so new kinds of chat message need no change to the server.
constexpr qv::MessageId FIRST_RELAYED_MESSAGE_ID = 100;
constexpr qv::MessageId CHAT_LINE = FIRST_RELAYED_MESSAGE_ID;  // the id, then one line of text (no newline)

constexpr std::uint16_t DEFAULT_PORT = 60000;          // where the server listens
constexpr std::size_t MAX_LINE_BYTES = 1024;           // longer input lines are sent in pieces of this size
constexpr std::size_t MAX_PASSWORD_BYTES = 255;        // the peer keeps no more of a join password

using example::EXIT_FAILED;
using example::EXIT_OK;
using example::EXIT_USAGE;
using example::GOODBYE_WAIT_MS;
using example::LOOP_SLEEP_MS;
using example::PeerPtr;
using example::UPDATE_THREAD_SLEEP_MS;

// What the command line chose; the server takes no --host.
struct Options {
  std::string host = "127.0.0.1";    // the server to connect to (client)
  std::uint16_t port = DEFAULT_PORT;  // the server's UDP port
  std::string password;               // the join password; empty: none
};

// One of the two programs, as its command line sees it.
struct Program {
  const char* name;                 // "chat_server" or "chat_client"
  bool takesHost;                   // accepts --host
  void (*usage)(std::FILE* to);     // prints the --help text
};

// Reads the command line into options. False, with the exit status, when the program ends
// here: after --help, or after one line on standard error about a bad argument.
bool ParseOptions(int argc, char** argv, const Program& program, Options& options, int& exitStatus);

// Sets the process up as both programs run and creates the peer; null after an error line.
PeerPtr CreateProgramPeer(const Program& program);

using example::AddressText;
using example::PrintableText;
using example::StopSignalled;

}  // namespace chat
