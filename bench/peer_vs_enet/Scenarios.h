// The benchmark's scenarios. Each runs one library on both sides, the listening side in a
// forked second process, and prints one "result key=value ..." line on standard output.
// Each returns the process's exit code (0 when the scenario completed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr std::uint64_t MIB = 1024 * 1024;

struct Options {
  std::string library = "ours";            // "ours", "ours-secure" or "enet"
  std::int64_t pollUs = 50;                // our application thread's nap when no packet waits
  bool fastPacing = false;                 // ours: every connection paced with PACING_FAST
  std::uint32_t messageBytes = 1024;       // size of each payload message
  std::uint64_t totalBytes = 256 * MIB;    // throughput: payload to move
  std::uint64_t windowBytes = 16 * MIB;    // payload sent and not yet reported received; 0 = no limit
  int count = 10000;                       // round trips (handshake: connections) measured
  int warmup = 1000;                       // round trips before measuring
  int connections = 500;                   // many: connected peers
  double rate = 10;                        // many: messages a second per peer
  double seconds = 30;                     // impaired, many: measured time
  double settleSeconds = 5;                // many: time after the last connection before measuring
  double lastSeconds = 10;                 // impaired: the closing part reported on its own
  std::string impairPath;                  // impaired: the udp-impair program
  std::vector<std::string> impairArgs;     // impaired: its flags besides --listen and --target
  double linkBitsPerSecond = 100e6;        // impaired: the capacity goodput is a share of
  int deadlineSeconds = 600;               // a run that takes longer fails
};

int RunThroughput(const Options& options);  // totalBytes one way over loopback
int RunRoundTrip(const Options& options);   // one small message at a time, echoed
int RunHandshake(const Options& options);   // `count` connections one after another, each timed
int RunImpaired(const Options& options);    // a stream through udp-impair for `seconds`
int RunMany(const Options& options);        // `connections` peers sending `rate` messages a second

}  // namespace bench
