// What the chat server and the chat client share: the message they exchange, the timing of
// their main loops, and small helpers for the command line and the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "peer/MessageIdentifiers.h"
#include "peer/NetPeerInterface.h"
#include "serialize/SystemAddress.h"

namespace chat {

// The library's own messages stay below this; the server relays every message from here up,
// so new kinds of chat message need no change to the server.
constexpr qv::MessageId FIRST_RELAYED_MESSAGE_ID = 100;
constexpr qv::MessageId CHAT_LINE = FIRST_RELAYED_MESSAGE_ID;  // the id, then one line of text (no newline)

constexpr std::uint16_t DEFAULT_PORT = 60000;          // where the server listens
constexpr std::uint32_t LOOP_SLEEP_MS = 10;            // pause of a main loop once the peer has nothing for us
constexpr std::uint32_t GOODBYE_WAIT_MS = 1000;        // longest wait in Stop for goodbyes to be acknowledged
constexpr std::size_t MAX_LINE_BYTES = 1024;           // longer input lines are sent in pieces of this size
constexpr std::size_t MAX_PASSWORD_BYTES = 255;        // the peer keeps no more of a join password
// The update thread sleeps until a datagram arrives or something falls due.
constexpr std::int32_t UPDATE_THREAD_SLEEP_MS = 0;

// Exit statuses of both programs.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // could not listen, connect or stay connected
constexpr int EXIT_USAGE = 2;   // bad command line

// Owns a peer from CreatePeer; DestroyPeer stops it if it still runs.
struct PeerDeleter {
  void operator()(qv::NetPeerInterface* peer) const { qv::DestroyPeer(peer); }
};
using PeerPtr = std::unique_ptr<qv::NetPeerInterface, PeerDeleter>;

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

// Sets the process up as both programs run (output a line at a time, also into a pipe;
// SIGINT and SIGTERM ask the main loop to end) and creates the peer; null after an error line.
PeerPtr CreateProgramPeer(const Program& program);

// Bytes from the network made safe to print: control characters (which could move the
// cursor, clear the screen or retitle the terminal) become '?'; other bytes are kept.
std::string PrintableText(const unsigned char* bytes, std::size_t length);
// "a.b.c.d:port".
std::string AddressText(qv::SystemAddress address);

// True once SIGINT or SIGTERM came: the program leaves its loop and says goodbye.
bool StopSignalled();

}  // namespace chat
