/*
 * Carries an example program from its command line to its shutdown. ReadCommandLine walks the
 * arguments and leaves the program's own options to a callback, which can build on MatchOption and
 * ParsePort. CreateProgramPeer installs the signal handler, whose flag the main loop polls through
 * StopSignalled.
 */
#include "ExampleSupport.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace example {

namespace {

// Of a type that a signal handler may write; once set it stays set.
volatile std::sig_atomic_t stopSignalled = 0;

void OnStopSignal(int) { stopSignalled = 1; }

constexpr unsigned char DELETE_CHARACTER = 0x7F;
constexpr unsigned char UTF8_C1_LEAD = 0xC2;           // U+0080..U+009F are 0xC2 then 0x80..0x9F:
constexpr unsigned char UTF8_C1_LAST_TRAIL = 0x9F;     // control characters in UTF-8 terminals too
constexpr unsigned char UTF8_CONTINUATION_FIRST = 0x80;

}  // namespace

bool ParsePort(const char* text, std::uint16_t& port) {
  if (text == nullptr || *text == '\0') return false;
  std::uint32_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(*c - '0');
    // Checked at each digit, so value never exceeds 655359 and cannot overflow however long the
    // text is. port is written only on success.
    if (value > 0xFFFF) return false;
  }
  if (value == 0) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool MatchOption(int argc, char** argv, int& i, const char* name, const char*& value) {
  const std::size_t nameLength = std::strlen(name);
  const char* arg = argv[i];
  if (std::strncmp(arg, name, nameLength) != 0) return false;
  if (arg[nameLength] == '=') {
    value = arg + nameLength + 1;
    return true;
  }
  if (arg[nameLength] != '\0') return false;  // a longer option that only starts like this one
  // Leaves i on the value, so the caller's own ++i moves to the next option.
  value = i + 1 < argc ? argv[++i] : nullptr;
  return true;
}

bool ReadCommandLine(int argc, char** argv, const char* programName, void (*usage)(std::FILE* to),
                     const OptionReader& readOption, int& exitStatus) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      usage(stdout);
      exitStatus = EXIT_OK;
      return false;
    }
    std::string error;
    // False from the callback means nobody knows the option; a bad value comes back as true with
    // error set.
    if (!readOption(argc, argv, i, error)) error = "unknown argument '" + option + "'";
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s (see --help)\n", programName, error.c_str());
      exitStatus = EXIT_USAGE;
      return false;
    }
  }
  return true;
}

std::string PrintableText(const unsigned char* bytes, std::size_t length) {
  std::string text;
  text.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = bytes[i];
    // Both bytes become one '?': C2 9B is replaced, while C2 A9 is kept because A9 lies above the
    // range.
    if (c == UTF8_C1_LEAD && i + 1 < length && bytes[i + 1] >= UTF8_CONTINUATION_FIRST &&
        bytes[i + 1] <= UTF8_C1_LAST_TRAIL) {
      text += '?';
      ++i;
    } else if ((c < ' ' && c != '\t') || c == DELETE_CHARACTER) {
      text += '?';
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

std::string AddressText(qv::SystemAddress address) {
  char text[qv::SYSTEM_ADDRESS_TEXT_BYTES];
  address.WriteText(true, text);
  return text;
}

PeerPtr CreateProgramPeer(const char* programName) {
  // Must come before anything is written to stdout.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Zeroed flags leave out SA_RESTART, so a blocking read can end with EINTR when a signal
  // arrives.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  PeerPtr peer(qv::CreatePeer());
  if (!peer) std::fprintf(stderr, "%s: out of memory\n", programName);
  return peer;
}

bool StopSignalled() { return stopSignalled != 0; }

}  // namespace example
