// What the chat server and the chat client share: the message they exchange, the timing of
// their main loops, and small helpers for the command line and the console.
#pragma once

#include <cstddef>
#include <cstdint>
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

// When argv[i] is the option `name`, as "--name VALUE" or "--name=VALUE": stores its value
// (null when none follows), moves i onto the last argument it used and returns true.
bool MatchOption(int argc, char** argv, int& i, const char* name, const char*& value);
// When argv[i] is one of the options both programs take (--port, --password): stores its
// value, or sets error when the value is missing or bad, and returns true.
bool MatchSharedOption(int argc, char** argv, int& i, std::uint16_t& port, std::string& password,
                       std::string& error);
// One line on standard error about a bad command line ("program: what (see --help)");
// returns EXIT_USAGE.
int UsageError(const char* program, const std::string& what);

// Bytes from the network made safe to print: control characters (which could move the
// cursor, clear the screen or retitle the terminal) become '?'; other bytes are kept.
std::string PrintableText(const unsigned char* bytes, std::size_t length);
// "a.b.c.d:port".
std::string AddressText(qv::SystemAddress address);

// SIGINT and SIGTERM ask the program to leave its loop and say goodbye.
void CatchStopSignals();
bool StopSignalled();

}  // namespace chat
