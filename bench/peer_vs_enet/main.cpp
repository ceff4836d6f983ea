// peer_vs_enet: our network peer against ENet on the same work.
//
// Usage: peer_vs_enet SCENARIO --lib ours|ours-secure|enet [options]; --help lists them. Each run prints
// one "result ..." line; bench/peer_vs_enet.sh runs every scenario for both libraries and
// prints the table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "Scenarios.h"

namespace {

// Command line front end of the benchmark: it turns the arguments into one bench::Options and
// hands that to the scenario named by the first argument. Parsing starts from the defaults in
// Options, so a flag that is left out keeps its default, and range checks run once after the last
// flag, on the combined result. The scenario name is compared only after the options have passed.
// Bad usage prints one line on standard error and exits with 2; otherwise the exit code is 0 for
// help or whatever the scenario returns.
const char* const USAGE =
    "usage: peer_vs_enet SCENARIO --lib ours|ours-secure|enet [options]\n"
    "\n"
    "Runs one library on both sides of a connection over 127.0.0.1, the listening side in a\n"
    "second process, and prints one line \"result key=value ...\".\n"
    "\n"
    "scenarios:\n"
    "  throughput   --total-mib of reliable ordered messages of --message-bytes, one way:\n"
    "               MB/s and processor seconds of each process\n"
    "  rtt          --count round trips of one 100-byte message (after --warmup): median, 99th percentile\n"
    "  handshake    --count connections one after another from fresh endpoints (after --warmup):\n"
    "               time from the request until the connection is usable, median and 90th percentile\n"
    "  impaired     a stream through udp-impair for --seconds: goodput as a share of --link-bps,\n"
    "               whole and over the last --last-seconds\n"
    "  many         --connections peers each sending --rate 100-byte messages a second to one\n"
    "               accepting process: its processor time and memory per connection\n"
    "\n"
    "options:\n"
    "  --lib ours|ours-secure|enet  the library (required); ours-secure: our peer with every\n"
    "                         link going through the key exchange and sealed\n"
    "  --message-bytes N      payload message size (default 1024)\n"
    "  --total-mib N          throughput: payload to move (default 256)\n"
    "  --window-mib N         payload sent and not yet reported received (default 16; 0 = no limit)\n"
    "  --pacing written|fast  ours: the pacing of every connection (default written)\n"
    "  --poll-us N            ours: the application thread's nap when no packet waits (default 50)\n"
    "  --count N --warmup N   rtt: measured and discarded round trips (default 10000, 1000)\n"
    "  --connections N        many: connected peers (default 500)\n"
    "  --rate N               many: messages a second per peer (default 10)\n"
    "  --seconds N            impaired, many: measured seconds (default 30)\n"
    "  --settle-seconds N     many: seconds after the last connection before measuring (default 5)\n"
    "  --last-seconds N       impaired: closing part reported on its own (default 10)\n"
    "  --impair PATH          impaired: the udp-impair program\n"
    "  --impair-args \"...\"    impaired: its flags besides --listen and --target, space separated\n"
    "  --link-bps N           impaired: capacity goodput is measured against (default 100000000)\n"
    "  --deadline-seconds N   a run that takes longer fails (default 600)\n";

// The whole text has to be a number: strtod leaves end at the first character it could not use, so
// "10x" fails on the 'x' and an empty string fails because end never moved. The comparison with 0
// turns away negatives and also NaN, which compares false. out is written even when the result is
// false, so callers must test the result first.
bool ParseNumber(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (argc < 2) {
    std::fputs("peer_vs_enet: a scenario is needed (--help lists them)\n", stderr);
    return 2;
  }
  const std::string scenario = argv[1];
  bench::Options options;
  bool haveLibrary = false;
  // Options begin at index 2, after the scenario. Each takes exactly two arguments, the flag and
  // its value; the value is consumed by the ++i below.
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    // Tested before the check for a value, because help takes none and may be the last argument.
    if (flag == "--help" || flag == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "peer_vs_enet: %s needs a value\n", flag.c_str());
      return 2;
    }
    const char* value = argv[++i];
    double number = 0;
    // Parsed for every flag but not judged yet: the flags that take text are handled first and
    // continue, so a path or library name never reaches the numeric check.
    const bool numeric = ParseNumber(value, number);
    if (flag == "--lib") {
      options.library = value;
      haveLibrary = true;
      continue;
    }
    if (flag == "--pacing") {
      if (std::strcmp(value, "written") != 0 && std::strcmp(value, "fast") != 0) {
        std::fprintf(stderr, "peer_vs_enet: --pacing takes written or fast, not '%s'\n", value);
        return 2;
      }
      options.fastPacing = std::strcmp(value, "fast") == 0;
      continue;
    }
    if (flag == "--impair") {
      options.impairPath = value;
      continue;
    }
    if (flag == "--impair-args") {
      std::istringstream words(value);
      // Splits on whitespace only; quotes inside the value have no special meaning. Words are
      // appended, so a repeated --impair-args adds to the earlier ones, whereas repeating another
      // option replaces its value.
      for (std::string word; words >> word;) options.impairArgs.push_back(word);
      continue;
    }
    if (!numeric) {
      std::fprintf(stderr, "peer_vs_enet: %s takes a non-negative number, not '%s'\n", flag.c_str(), value);
      return 2;
    }
    if (flag == "--message-bytes") {
      // Conversions to whole numbers drop the fraction: 1500.9 becomes 1500.
      options.messageBytes = static_cast<std::uint32_t>(number);
    } else if (flag == "--total-mib") {
      // The multiplication happens in double before the cast, so fractions of a MiB work: 0.5
      // gives 524288 bytes.
      options.totalBytes = static_cast<std::uint64_t>(number * bench::MIB);
    } else if (flag == "--window-mib") {
      options.windowBytes = static_cast<std::uint64_t>(number * bench::MIB);
    } else if (flag == "--poll-us") {
      options.pollUs = static_cast<std::int64_t>(number);
    } else if (flag == "--count") {
      options.count = static_cast<int>(number);
    } else if (flag == "--warmup") {
      options.warmup = static_cast<int>(number);
    } else if (flag == "--connections") {
      options.connections = static_cast<int>(number);
    } else if (flag == "--rate") {
      options.rate = number;
    } else if (flag == "--seconds") {
      options.seconds = number;
    } else if (flag == "--settle-seconds") {
      options.settleSeconds = number;
    } else if (flag == "--last-seconds") {
      options.lastSeconds = number;
    } else if (flag == "--link-bps") {
      options.linkBitsPerSecond = number;
    } else if (flag == "--deadline-seconds") {
      options.deadlineSeconds = static_cast<int>(number);
    } else {
      std::fprintf(stderr, "peer_vs_enet: unknown option %s (--help lists them)\n", flag.c_str());
      return 2;
    }
  }
  // The flag is tracked separately because options.library already holds a valid default; without
  // haveLibrary, a missing --lib would silently run "ours".
  if (!haveLibrary || (options.library != "ours" && options.library != "ours-secure" && options.library != "enet")) {
    std::fputs("peer_vs_enet: --lib ours, --lib ours-secure or --lib enet is needed\n", stderr);
    return 2;
  }
  // Applied to the converted values, so --count 0.5 has become 0 and is refused. The checks are
  // the same for every scenario and include defaults: --seconds 5 alone is refused, since
  // lastSeconds is still 10.
  if (options.messageBytes < 9 || options.count < 1 || options.connections < 1 || options.connections > 65535 ||
      options.rate <= 0 || options.seconds <= 0 || options.lastSeconds > options.seconds) {
    std::fputs("peer_vs_enet: a value is out of range (--help lists the options)\n", stderr);
    return 2;
  }
  // Standard output to a pipe or file is normally fully buffered; line buffering sends each result
  // line out at its newline and keeps finished lines from sitting in a buffer that a forked
  // process would inherit. It has to come before anything is written to the stream, which holds
  // here because the earlier writes to stdout all return.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (scenario == "throughput") return bench::RunThroughput(options);
  if (scenario == "rtt") return bench::RunRoundTrip(options);
  if (scenario == "handshake") return bench::RunHandshake(options);
  if (scenario == "impaired") return bench::RunImpaired(options);
  if (scenario == "many") return bench::RunMany(options);
  std::fprintf(stderr, "peer_vs_enet: unknown scenario %s (--help lists them)\n", scenario.c_str());
  return 2;
}
