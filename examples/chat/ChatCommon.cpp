/*
 * Fits the chat programs onto the shared example helpers: ParseOptions hands the common
 * command-line reader a callback that knows the chat options, and peer creation is passed straight
 * on with the program's name.
 */
#include "ChatCommon.h"

#include <cstring>

namespace chat {

bool ParseOptions(int argc, char** argv, const Program& program, Options& options, int& exitStatus) {
  const auto readOption = [&](int count, char** args, int& i, std::string& error) {
    const char* value = nullptr;
    // Without takesHost, --host matches no branch and is reported as an unknown argument.
    if (program.takesHost && example::MatchOption(count, args, i, "--host", value)) {
      if (value == nullptr || *value == '\0') {
        error = "--host needs a host name or dotted address";
      } else {
        options.host = value;
      }
    } else if (example::MatchOption(count, args, i, "--port", value)) {
      if (!example::ParsePort(value, options.port)) error = "--port needs a number 1..65535";
    } else if (example::MatchOption(count, args, i, "--password", value)) {
      // Null means no value followed; an empty password passes, as do 255 bytes, while 256 are
      // refused.
      if (value == nullptr || std::strlen(value) > MAX_PASSWORD_BYTES) {
        error = "--password needs a text of at most " + std::to_string(MAX_PASSWORD_BYTES) + " bytes";
      } else {
        options.password = value;
      }
    } else {
      return false;
    }
    return true;
  };
  return example::ReadCommandLine(argc, argv, program.name, program.usage, readOption, exitStatus);
}

PeerPtr CreateProgramPeer(const Program& program) { return example::CreateProgramPeer(program.name); }

}  // namespace chat
