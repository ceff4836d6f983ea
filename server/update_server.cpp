// update-server: serves the newest release of each application in a release store to
// updaters over UDP.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ServerKeyFile.h"
#include "UpdateServer.h"

namespace {

constexpr const char* VERSION = "update-server 0.1.0";

// Set by the signal handler and passed by reference to Serve, which is how a signal reaches the
// serving loop.
std::atomic<bool> stopRequested{false};

// Entries of several MiB pass through the heap one after another (each queued send is a
// copy of its entry). A heap that hands every freed one back to the system faults all its
// pages in again for the next: a fifth of the server's time in a 200 MiB install. Blocks
// up to LARGEST_HEAP_BLOCK_BYTES come from the heap, and up to KEPT_FREE_HEAP_BYTES of
// freed memory stays there for the next entry.
constexpr int LARGEST_HEAP_BLOCK_BYTES = 32 << 20;  // the allocator's own ceiling for the setting
// Twice the largest heap block, so a freed block of the full 32 MiB stays below the trim limit and
// its pages remain mapped for the next one.
constexpr int KEPT_FREE_HEAP_BYTES = 64 << 20;

void OnSignal(int) { stopRequested.store(true); }

void Usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: update-server --store DIR [options]\n"
               "       update-server --generate-key FILE\n"
               "Serves the newest release of each application in the release store DIR (written by\n"
               "update-publish) to updaters over UDP. The store is only read, so several servers may\n"
               "serve one store; on one host they share the port.\n"
               "\n"
               "  --store DIR          the release store (required)\n"
               "  --port N             UDP port (default %u)\n"
               "  --bind ADDR          local IPv4 address to listen on (default: every address)\n"
               "  --max-clients N      connections served at once (default %u)\n"
               "  --idle-timeout S     close a connection idle for S seconds; 0 = never (default %u)\n"
               "  --exclusive-port     refuse to share the port with other processes\n"
               "  --pacing P           how datagrams are paced: fast (measures the link's rate and round\n"
               "                       trip; the default) or written (the protocol's own slow pace)\n"
               "  --key FILE           secure every link with the key pair in FILE (written by\n"
               "                       --generate-key; only its owner may read it)\n"
               "  --generate-key FILE  write a new key pair to FILE (mode 0600) and its public key\n"
               "                       to FILE.pub (what updaters pin), then exit\n"
               "  --help               this text\n"
               "  --version            the version\n"
               "\n"
               "One line per connection and request goes to standard error. SIGINT or SIGTERM stops it.\n",
               qv::DEFAULT_SERVER_PORT, qv::DEFAULT_MAX_CLIENTS, qv::DEFAULT_IDLE_TIMEOUT_S);
}

// Accepts a decimal number from low to high, both included. Null is refused here so that callers
// can pass a missing value straight in. The minus sign needs its own test because strtoul accepts
// it and wraps the result. "80a" fails since parsing stops at the 'a', and "70000" fails as a port
// on the upper bound. The output may be overwritten even when the result is false, so use it only
// after true.
bool ParseNumber(const char* text, unsigned long low, unsigned long high, unsigned long& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return *end == '\0' && text[0] != '-' && value >= low && value <= high;
}

// Exit status 2 covers every failure reported from main, from a bad option to a server that could
// not start.
int Fail(const std::string& message) {
  std::fprintf(stderr, "update-server: %s\n", message.c_str());
  return 2;
}

}  // namespace

// The two heap settings come before main allocates anything, so the options and the server's
// buffers all fall under them. Setting either one also turns off glibc's own adjustment of the
// mmap threshold, which keeps the limits fixed for the whole run.
int main(int argc, char** argv) {
  (void)mallopt(M_MMAP_THRESHOLD, LARGEST_HEAP_BLOCK_BYTES);
  (void)mallopt(M_TRIM_THRESHOLD, KEPT_FREE_HEAP_BYTES);
  qv::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Only a look ahead: a branch that uses the value must also advance i, or the value would be
    // parsed as an option in the next round.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long number = 0;
    if (option == "--help" || option == "-h") {
      Usage(stdout);
      return 0;
    } else if (option == "--version") {
      std::printf("%s\n", VERSION);
      return 0;
    } else if (option == "--store" && value != nullptr) {
      options.store = value;
      ++i;
    } else if (option == "--port") {
      // There is no null test in this condition, unlike --store: ParseNumber refuses a missing
      // value, so the user sees this option's own message and not the general one. The upper bound
      // also makes the narrowing to 16 bits below lossless; --max-clients relies on the same
      // limit.
      if (!ParseNumber(value, 0, 65535, number)) return Fail("--port needs a number from 0 to 65535");
      options.port = static_cast<std::uint16_t>(number);
      ++i;
    } else if (option == "--bind" && value != nullptr) {
      options.bind = value;
      ++i;
    } else if (option == "--max-clients") {
      if (!ParseNumber(value, 1, 65535, number)) return Fail("--max-clients needs a number from 1 to 65535");
      options.maxClients = static_cast<std::uint16_t>(number);
      ++i;
    } else if (option == "--idle-timeout") {
      // Zero is let through because it stands for never; the upper bound of 86400 seconds is one
      // day.
      if (!ParseNumber(value, 0, 86400, number)) return Fail("--idle-timeout needs seconds from 0 to 86400");
      options.idleTimeoutSeconds = static_cast<std::uint32_t>(number);
      ++i;
    } else if (option == "--exclusive-port") {
      options.sharePort = false;
    } else if (option == "--pacing") {
      // A missing value becomes an empty string, which matches neither name and so ends in the
      // refusal below.
      const std::string pacing = value != nullptr ? value : "";
      if (pacing == "fast") {
        options.pacing = qv::PACING_FAST;
      } else if (pacing == "written") {
        options.pacing = qv::PACING_WRITTEN;
      } else {
        return Fail("--pacing needs fast or written");
      }
      ++i;
    } else if (option == "--key" && value != nullptr) {
      options.keyFile = value;
      ++i;
    } else if (option == "--generate-key" && value != nullptr) {
      std::string error;
      // Acts as soon as it is reached: options to its left have been parsed already, those to its
      // right are not looked at, and --store is not required.
      if (!qv::GenerateServerKeyFiles(value, &error)) return Fail(error);
      std::printf("key pair written to %s, public key to %s%s\n", value, value, qv::PUBLIC_KEY_SUFFIX);
      return 0;
    } else {
      Usage(stderr);
      return Fail("unknown option or missing value: " + option);
    }
  }
  // Checked after the loop, since --store may stand anywhere on the command line.
  if (options.store.empty()) {
    Usage(stderr);
    return Fail("--store is required");
  }
  // Looks at the first character only, enough to turn away a name such as localhost with a clear
  // message; the rest of the text goes on to Start as given.
  if (!options.bind.empty() && (options.bind[0] < '0' || options.bind[0] > '9'))
    return Fail("--bind needs a dotted IPv4 address");

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Without this, writing a log line to a pipe whose reader has gone would kill the server; now
  // the write just fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  // The handlers are in place before the server exists, so a signal that arrives during Start is
  // kept in the flag and is already set when Serve receives it. Stop follows once Serve has
  // returned, and the exit status is then 0, so ending the server by a signal counts as success.
  qv::UpdateServer server(stderr);
  std::string error;
  if (!server.Start(options, &error)) return Fail(error);
  server.Serve(stopRequested);
  server.Stop();
  return 0;
}
