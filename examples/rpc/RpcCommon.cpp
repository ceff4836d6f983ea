/*
 * Writes and reads the short texts that both ends of a call exchange, and fills Options from the
 * command line. AppendText and ExtractText mirror each other, length byte first and under one
 * limit, so a change to either must be made in both. ParseOptions supplies a callback that handles
 * one option at a time, and ReadCommandLine does the rest; an option not given keeps its default.
 */
#include "RpcCommon.h"

#include <cstdlib>
#include <cstring>

namespace rpc {

void AppendText(qv::BitBuffer& out, const std::string& text) {
  // A 64-byte name answered with "hello, " in front makes 71 bytes, of which the first 64 are
  // sent.
  const std::size_t length = text.size() < MAX_TEXT_BYTES ? text.size() : MAX_TEXT_BYTES;
  out.Append<std::uint8_t>(static_cast<std::uint8_t>(length));
  out.AppendBytes(text.data(), static_cast<std::uint32_t>(length));
}

bool ExtractText(qv::BitBuffer& in, std::string& text) {
  std::uint8_t length = 0;
  // The length byte can claim up to 255, so it is checked before it sizes the read into the
  // 64-byte array. On failure text keeps its old value.
  if (!in.Extract(length) || length > MAX_TEXT_BYTES) return false;
  char bytes[MAX_TEXT_BYTES];
  if (length > 0 && !in.ExtractBytes(bytes, length)) return false;
  text.assign(bytes, length);
  return true;
}

bool ParseOptions(int argc, char** argv, const Program& program, Options& options, int& exitStatus) {
  const auto readOption = [&](int count, char** args, int& i, std::string& error) {
    const char* value = nullptr;
    if (example::MatchOption(count, args, i, "--port", value)) {
      if (!example::ParsePort(value, options.port)) error = "--port needs a number 1..65535";
    } else if (program.isClient && example::MatchOption(count, args, i, "--host", value)) {
      if (value == nullptr || *value == '\0') {
        error = "--host needs a host name or dotted address";
      } else {
        options.host = value;
      }
    } else if (program.isClient && example::MatchOption(count, args, i, "--name", value)) {
      // A longer name is refused here because AppendText would cut it silently.
      if (value == nullptr || *value == '\0' || std::strlen(value) > MAX_TEXT_BYTES) {
        error = "--name needs a text of 1.." + std::to_string(MAX_TEXT_BYTES) + " bytes";
      } else {
        options.name = value;
      }
    } else if (program.isClient && example::MatchOption(count, args, i, "--door", value)) {
      char* end = nullptr;
      const unsigned long door = value != nullptr ? std::strtoul(value, &end, 10) : 0;
      // "12x" leaves end at the x, and an empty value would otherwise pass as door 0. Overflow
      // makes strtoul return ULONG_MAX, which the range test catches.
      if (value == nullptr || *value == '\0' || *end != '\0' || door >= 0xFFFF) {
        error = "--door needs a door number 0..65534";
      } else {
        options.door = static_cast<std::uint16_t>(door);
      }
    } else {
      // The server also ends up here for --host, --name and --door.
      return false;
    }
    // True means the option was recognised, even when its value was bad and error is set.
    return true;
  };
  return example::ReadCommandLine(argc, argv, program.name, program.usage, readOption, exitStatus);
}

}  // namespace rpc
