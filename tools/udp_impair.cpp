// udp-impair: a UDP relay that impairs what it forwards, for tests, benchmarks and operators.
//
//   udp-impair --target HOST:PORT [--listen [ADDR:]PORT] [impairments...]   (see Usage)
//
// It listens on one UDP port and forwards every datagram to the target. Each client source
// address gets its own upstream socket, connected to the target (so the target sees one
// sender per client and only the target's datagrams come back on it); what the target
// sends there goes back to that client. Mappings idle for --idle-s are closed. Both
// directions are impaired by a LinkImpairment each (loss, duplication, reordering, delay
// with jitter, a rate limit with a bounded queue, deterministic drops), seeded from --seed.
//
// On start it prints exactly one line, "udp-impair: listening on ADDR:PORT", and flushes.
// On SIGINT, SIGTERM or the end of --duration-s it prints what each direction did and exits
// 0. Bad arguments: a one-line error and exit 2; a failure while running: exit 1.
//
// One thread: a ppoll() loop over the sockets that sleeps until a socket is readable, the
// next delayed datagram is due or a mapping may expire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LinkImpairment.h"

namespace {

using qv::DelayLine;
using qv::ImpairSettings;
using qv::ImpairTimeUs;
using qv::LinkImpairment;

constexpr const char* PROGRAM = "udp-impair";
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_RUNTIME = 1;
constexpr std::size_t MAX_DATAGRAM_BYTES = 65535;      // a receive takes any UDP datagram
constexpr int SOCKET_BUFFER_BYTES = 4 << 20;           // asked for both ways, the kernel may give less
constexpr unsigned READ_BATCH = 256;                   // datagrams read from one socket per wake-up
constexpr double DEFAULT_IDLE_SECONDS = 60.0;          // mapping lifetime without traffic
constexpr std::uint32_t DEFAULT_MAX_CLIENTS = 1024;    // mappings at once
constexpr std::uint64_t DEFAULT_SEED = 1;
constexpr ImpairTimeUs MICROSECONDS_PER_SECOND = 1000000;
constexpr ImpairTimeUs MICROSECONDS_PER_MILLISECOND = 1000;
constexpr std::uint64_t UP_SEED_SALT = 0x7570;    // "up": the two directions draw independently
constexpr std::uint64_t DOWN_SEED_SALT = 0x646F776E;  // "down"

enum Direction : unsigned { DIRECTION_UP = 0, DIRECTION_DOWN = 1, DIRECTION_COUNT = 2 };
constexpr const char* DIRECTION_NAMES[DIRECTION_COUNT] = {"up", "down"};

volatile sig_atomic_t stopSignal = 0;
extern "C" void OnStopSignal(int signal) { stopSignal = signal; }

void Usage(std::FILE* to) {
  std::fprintf(
      to,
      "usage: udp-impair --target HOST:PORT [--listen [ADDR:]PORT] [options]\n"
      "Relays UDP datagrams between clients and a target, impairing both directions.\n"
      "'up' is client to target, 'down' target to client. Prints 'udp-impair: listening on\n"
      "ADDR:PORT' once started; on SIGINT, SIGTERM or after --duration-s prints a summary per\n"
      "direction and exits 0.\n"
      "\n"
      "  --target HOST:PORT     where datagrams go (required)\n"
      "  --listen [ADDR:]PORT   where clients send (default 127.0.0.1:0; port 0 = any free\n"
      "                         port; ADDR defaults to 127.0.0.1, give 0.0.0.0 for every host)\n"
      "  --seed N               seed of the random decisions (default 1)\n"
      "  --duration-s S         stop after S seconds (default: run until a signal)\n"
      "  --idle-s S             close a client's mapping after S idle seconds (default 60)\n"
      "  --max-clients N        mappings at once; datagrams from more clients are refused\n"
      "                         (default 1024)\n"
      "\n"
      "Impairments, for both directions, or one with --up-NAME / --down-NAME (later wins):\n"
      "  --loss P               share of datagrams dropped at random (0 to 1)\n"
      "  --dup P                share of datagrams sent twice\n"
      "  --reorder P            share of datagrams held back --reorder-ms so later ones pass\n"
      "  --reorder-ms MS        hold of a reordered datagram (default 10)\n"
      "  --delay-ms MS          fixed one-way delay\n"
      "  --jitter-ms MS         extra delay drawn from 0..MS (never reorders by itself)\n"
      "  --rate-bps N           rate limit in bits per second (0 = none, the default)\n"
      "  --queue-bytes N        queue in front of the rate limit; overflow drops (default 1 MiB)\n"
      "  --burst-bytes N        token bucket depth of the rate limit (default 1500)\n"
      "\n"
      "Deterministic drops (before the random ones; counted per direction over all clients):\n"
      "  --drop-first-up N      drop the first N datagrams client to target\n"
      "  --drop-first-down N    drop the first N datagrams target to client\n"
      "  --drop-up-first-byte HEX, --drop-down-first-byte HEX\n"
      "                         drop the first --drop-count datagrams whose first byte is HEX\n"
      "  --drop-count N         datagrams the first-byte rules drop (default 1)\n"
      "  --help                 this text\n");
}

// ---- argument parsing ----

bool ParseUnsigned(const char* text, std::uint64_t& value) {
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

bool ParseReal(const char* text, double low, double high, double& value) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

bool ParseByte(const char* text, int& value) {
  if (text == nullptr) return false;
  if (std::strncmp(text, "0x", 2) == 0 || std::strncmp(text, "0X", 2) == 0) text += 2;
  if (*text == '\0' || std::strlen(text) > 2) return false;
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 16);
  if (*end != '\0' || parsed < 0 || parsed > 0xFF) return false;
  value = static_cast<int>(parsed);
  return true;
}

// "HOST:PORT", or "PORT" alone when defaultHost is given; the host may be a name.
bool ParseEndpoint(const std::string& text, const char* defaultHost, sockaddr_in& out, std::string& error) {
  std::string host;
  std::string port = text;
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else if (defaultHost != nullptr) {
    host = defaultHost;
  }
  std::uint64_t portNumber = 0;
  if (host.empty() || !ParseUnsigned(port.c_str(), portNumber) || portNumber > 0xFFFF) {
    error = "'" + text + "' is not " + (defaultHost != nullptr ? "[ADDR:]PORT" : "HOST:PORT");
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0 || found == nullptr) {
    error = "cannot resolve '" + host + "': " + ::gai_strerror(status);
    return false;
  }
  out = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  out.sin_port = htons(static_cast<std::uint16_t>(portNumber));
  ::freeaddrinfo(found);
  return true;
}

struct Options {
  sockaddr_in listen{};
  sockaddr_in target{};
  bool haveTarget = false;
  std::uint64_t seed = DEFAULT_SEED;
  double durationSeconds = 0.0;  // 0: until a signal
  double idleSeconds = DEFAULT_IDLE_SECONDS;
  std::uint64_t maxClients = DEFAULT_MAX_CLIENTS;
  ImpairSettings directions[DIRECTION_COUNT];
  bool dropByCount[DIRECTION_COUNT] = {};  // --drop-first-* given
  bool dropByByte[DIRECTION_COUNT] = {};   // --drop-*-first-byte given
  std::uint64_t dropCount = 1;
};

// An impairment that takes a value and applies it to one direction's settings.
struct Impairment {
  const char* name;       // flag without "--", "--up-" or "--down-"
  const char* valueHint;  // what the value must be, for the error text
  bool (*apply)(ImpairSettings& settings, const char* value);
};

bool SetMilliseconds(ImpairTimeUs& field, const char* value) {
  double ms = 0;
  if (!ParseReal(value, 0.0, 3600.0 * 1000.0, ms)) return false;
  field = static_cast<ImpairTimeUs>(std::llround(ms * MICROSECONDS_PER_MILLISECOND));
  return true;
}

const Impairment IMPAIRMENTS[] = {
    {"loss", "a probability from 0 to 1", [](ImpairSettings& s, const char* v) { return ParseReal(v, 0, 1, s.lossRate); }},
    {"dup", "a probability from 0 to 1",
     [](ImpairSettings& s, const char* v) { return ParseReal(v, 0, 1, s.duplicateRate); }},
    {"reorder", "a probability from 0 to 1",
     [](ImpairSettings& s, const char* v) { return ParseReal(v, 0, 1, s.reorderRate); }},
    {"reorder-ms", "milliseconds (0 or more)",
     [](ImpairSettings& s, const char* v) { return SetMilliseconds(s.reorderHoldUs, v); }},
    {"delay-ms", "milliseconds (0 or more)", [](ImpairSettings& s, const char* v) { return SetMilliseconds(s.delayUs, v); }},
    {"jitter-ms", "milliseconds (0 or more)",
     [](ImpairSettings& s, const char* v) { return SetMilliseconds(s.jitterUs, v); }},
    {"rate-bps", "bits per second (0 = none)",
     [](ImpairSettings& s, const char* v) { return ParseUnsigned(v, s.rateBitsPerSecond); }},
    {"queue-bytes", "a byte count of 1 or more",
     [](ImpairSettings& s, const char* v) { return ParseUnsigned(v, s.queueBytes) && s.queueBytes > 0; }},
    {"burst-bytes", "a byte count from 1 to 2^31",
     [](ImpairSettings& s, const char* v) {
       std::uint64_t bytes = 0;
       if (!ParseUnsigned(v, bytes) || bytes == 0 || bytes > (1ull << 31)) return false;
       s.burstBytes = static_cast<std::uint32_t>(bytes);
       return true;
     }},
};

// Applies "--NAME", "--up-NAME" or "--down-NAME"; 0 when flag is none of them, 1 when
// applied, -1 (after an error line) for a bad value.
int ApplyImpairment(Options& options, const std::string& flag, const char* value) {
  for (const Impairment& impairment : IMPAIRMENTS) {
    const std::string name = impairment.name;
    bool directions[DIRECTION_COUNT] = {false, false};
    if (flag == "--" + name) {
      directions[DIRECTION_UP] = directions[DIRECTION_DOWN] = true;
    } else if (flag == "--up-" + name) {
      directions[DIRECTION_UP] = true;
    } else if (flag == "--down-" + name) {
      directions[DIRECTION_DOWN] = true;
    } else {
      continue;
    }
    for (unsigned d = 0; d < DIRECTION_COUNT; ++d) {
      if (directions[d] && !impairment.apply(options.directions[d], value)) {
        std::fprintf(stderr, "%s: bad value for %s: '%s' (%s)\n", PROGRAM, flag.c_str(), value, impairment.valueHint);
        return -1;
      }
    }
    return 1;
  }
  return 0;
}

// Parses the command line into options; false after a one-line error. help is set for --help.
bool ParseArguments(int argc, char** argv, Options& options, bool& help) {
  std::string error;
  if (!ParseEndpoint("127.0.0.1:0", nullptr, options.listen, error)) return false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      help = true;
      return true;
    }
    const char* value = nullptr;
    std::string inlineValue;
    const std::size_t equals = flag.find('=');
    if (flag.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = flag.substr(equals + 1);
      flag.resize(equals);
      value = inlineValue.c_str();
    } else if (i + 1 < argc) {
      value = argv[i + 1];
    }
    if (flag.rfind("--", 0) != 0) {
      std::fprintf(stderr, "%s: unexpected argument '%s' (see --help)\n", PROGRAM, flag.c_str());
      return false;
    }
    if (value == nullptr) {
      std::fprintf(stderr, "%s: %s needs a value (see --help)\n", PROGRAM, flag.c_str());
      return false;
    }
    if (equals == std::string::npos) ++i;  // the value was the next argument

    const int applied = ApplyImpairment(options, flag, value);
    if (applied < 0) return false;
    if (applied > 0) continue;

    bool good = true;
    const char* hint = "";
    if (flag == "--target") {
      good = ParseEndpoint(value, nullptr, options.target, error);
      options.haveTarget = good;
      hint = error.c_str();
    } else if (flag == "--listen") {
      good = ParseEndpoint(value, "127.0.0.1", options.listen, error);
      hint = error.c_str();
    } else if (flag == "--seed") {
      good = ParseUnsigned(value, options.seed);
      hint = "an unsigned integer";
    } else if (flag == "--duration-s") {
      good = ParseReal(value, 0.001, 1e9, options.durationSeconds);
      hint = "seconds above 0";
    } else if (flag == "--idle-s") {
      good = ParseReal(value, 0.001, 1e9, options.idleSeconds);
      hint = "seconds above 0";
    } else if (flag == "--max-clients") {
      good = ParseUnsigned(value, options.maxClients) && options.maxClients > 0 && options.maxClients <= 1000000;
      hint = "a count from 1 to 1000000";
    } else if (flag == "--drop-first-up" || flag == "--drop-first-down") {
      const unsigned d = flag == "--drop-first-up" ? DIRECTION_UP : DIRECTION_DOWN;
      good = ParseUnsigned(value, options.directions[d].drop.count);
      options.dropByCount[d] = true;
      hint = "a count";
    } else if (flag == "--drop-up-first-byte" || flag == "--drop-down-first-byte") {
      const unsigned d = flag == "--drop-up-first-byte" ? DIRECTION_UP : DIRECTION_DOWN;
      good = ParseByte(value, options.directions[d].drop.firstByte);
      options.dropByByte[d] = true;
      hint = "a byte in hexadecimal, 00 to FF";
    } else if (flag == "--drop-count") {
      good = ParseUnsigned(value, options.dropCount);
      hint = "a count";
    } else {
      std::fprintf(stderr, "%s: unknown option %s (see --help)\n", PROGRAM, flag.c_str());
      return false;
    }
    if (!good) {
      std::fprintf(stderr, "%s: bad value for %s: '%s' (%s)\n", PROGRAM, flag.c_str(), value, hint);
      return false;
    }
  }
  for (unsigned d = 0; d < DIRECTION_COUNT; ++d) {
    if (options.dropByCount[d] && options.dropByByte[d]) {
      std::fprintf(stderr, "%s: --drop-first-%s and --drop-%s-first-byte cannot be combined\n", PROGRAM,
                   DIRECTION_NAMES[d], DIRECTION_NAMES[d]);
      return false;
    }
    if (options.dropByByte[d]) options.directions[d].drop.count = options.dropCount;
  }
  if (!options.haveTarget) {
    std::fprintf(stderr, "%s: --target HOST:PORT is required (see --help)\n", PROGRAM);
    return false;
  }
  return true;
}

// ---- the relay ----

ImpairTimeUs Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<ImpairTimeUs>(now.tv_sec) * MICROSECONDS_PER_SECOND +
         static_cast<ImpairTimeUs>(now.tv_nsec) / 1000u;
}

std::string EndpointText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::uint64_t SeedFor(std::uint64_t seed, std::uint64_t salt) {
  qv::ImpairRandom mixer(seed ^ (salt * 0x9E3779B97F4A7C15ull));
  return mixer.Next();
}

int OpenUdpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int size = SOCKET_BUFFER_BYTES;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);  // best effort
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

// What the relay itself counts per direction, beside the impairment's counters.
struct DeliveryCounters {
  std::uint64_t forwarded = 0;       // copies sent
  std::uint64_t forwardedBytes = 0;  // their bytes
  std::uint64_t sendFailed = 0;      // copies the socket refused, or whose mapping had expired
};

class Relay {
 public:
  explicit Relay(const Options& options)
      : options_(options),
        impairments_{LinkImpairment(options.directions[DIRECTION_UP], SeedFor(options.seed, UP_SEED_SALT)),
                     LinkImpairment(options.directions[DIRECTION_DOWN], SeedFor(options.seed, DOWN_SEED_SALT))},
        idleUs_(static_cast<ImpairTimeUs>(options.idleSeconds * MICROSECONDS_PER_SECOND)),
        buffer_(MAX_DATAGRAM_BYTES) {}
  ~Relay() {
    if (listenFd_ >= 0) ::close(listenFd_);
    for (auto& [id, mapping] : mappings_) ::close(mapping.fd);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds the listening socket; false after an error line.
  bool Open() {
    listenFd_ = OpenUdpSocket();
    sockaddr_in bound = options_.listen;
    socklen_t length = sizeof bound;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      std::fprintf(stderr, "%s: cannot listen on %s: %s\n", PROGRAM, EndpointText(options_.listen).c_str(),
                   std::strerror(errno));
      return false;
    }
    std::printf("%s: listening on %s\n", PROGRAM, EndpointText(bound).c_str());
    std::fflush(stdout);
    return true;
  }

  // Relays until a stop signal or the end of the duration; false after an error line.
  bool Run(const sigset_t& waitMask) {
    started_ = Now();
    const ImpairTimeUs end =
        options_.durationSeconds > 0 ? started_ + static_cast<ImpairTimeUs>(options_.durationSeconds * MICROSECONDS_PER_SECOND) : 0;
    ImpairTimeUs nextExpiry = started_ + ExpiryCheckInterval();
    while (stopSignal == 0) {
      ImpairTimeUs now = Now();
      DeliverDue(now);
      if (now >= nextExpiry) {
        ExpireIdle(now);
        nextExpiry = now + ExpiryCheckInterval();
      }
      if (end != 0 && now >= end) break;

      ImpairTimeUs wake = nextExpiry;
      if (!line_.Empty()) wake = std::min(wake, line_.NextDue());
      if (end != 0) wake = std::min(wake, end);
      const ImpairTimeUs wait = wake > now ? wake - now : 0;
      const timespec timeout{static_cast<time_t>(wait / MICROSECONDS_PER_SECOND),
                             static_cast<long>(wait % MICROSECONDS_PER_SECOND) * 1000L};
      RebuildPollSet();
      const int ready = ::ppoll(pollSet_.data(), pollSet_.size(), &timeout, &waitMask);
      if (ready < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "%s: waiting for datagrams: %s\n", PROGRAM, std::strerror(errno));
        return false;
      }
      if (ready == 0) continue;
      now = Now();
      for (std::size_t i = 0; i < pollSet_.size(); ++i) {
        if ((pollSet_[i].revents & (POLLIN | POLLERR)) == 0) continue;
        if (i == 0)
          ReadFromClients(now);
        else
          ReadFromTarget(pollIds_[i], now);
      }
    }
    return true;
  }

  void PrintSummary() const {
    for (unsigned d = 0; d < DIRECTION_COUNT; ++d) {
      const qv::ImpairCounters& c = impairments_[d].Counters();
      const DeliveryCounters& s = delivered_[d];
      std::printf("%s: %s: in=%" PRIu64 " in_bytes=%" PRIu64 " forwarded=%" PRIu64 " forwarded_bytes=%" PRIu64
                  " dropped_rule=%" PRIu64 " dropped_loss=%" PRIu64 " dropped_queue=%" PRIu64 " duplicated=%" PRIu64
                  " reordered=%" PRIu64 " send_failed=%" PRIu64 " pending=%" PRIu64 "\n",
                  PROGRAM, DIRECTION_NAMES[d], c.in, c.inBytes, s.forwarded, s.forwardedBytes, c.droppedRule,
                  c.droppedLoss, c.droppedQueue, c.duplicated, c.reordered, s.sendFailed,
                  c.scheduled - s.forwarded - s.sendFailed);
    }
    std::printf("%s: clients=%" PRIu64 " refused_clients=%" PRIu64 " seconds=%.3f\n", PROGRAM, clientsSeen_,
                clientsRefused_, static_cast<double>(Now() - started_) / MICROSECONDS_PER_SECOND);
    std::fflush(stdout);
  }

 private:
  struct Mapping {
    sockaddr_in client{};          // where the target's datagrams go back to
    int fd = -1;                   // connected to the target
    ImpairTimeUs lastActive = 0;   // last datagram either way
  };

  ImpairTimeUs ExpiryCheckInterval() const { return std::max<ImpairTimeUs>(idleUs_ / 4, 1000); }

  static std::uint64_t ClientKey(const sockaddr_in& client) {
    return (static_cast<std::uint64_t>(client.sin_addr.s_addr) << 16) | client.sin_port;
  }

  // The mapping of a client, made on its first datagram; 0 when refused.
  std::uint32_t MappingFor(const sockaddr_in& client, ImpairTimeUs now) {
    const auto found = byClient_.find(ClientKey(client));
    if (found != byClient_.end()) return found->second;
    if (mappings_.size() >= options_.maxClients) {
      ++clientsRefused_;
      return 0;
    }
    const int fd = OpenUdpSocket();
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&options_.target), sizeof options_.target) != 0) {
      if (fd >= 0) ::close(fd);
      ++clientsRefused_;
      return 0;
    }
    const std::uint32_t id = nextId_++;
    mappings_[id] = Mapping{client, fd, now};
    byClient_[ClientKey(client)] = id;
    ++clientsSeen_;
    pollSetStale_ = true;
    return id;
  }

  void Offer(unsigned direction, std::uint32_t id, std::uint32_t length, ImpairTimeUs now) {
    ImpairTimeUs deliveries[LinkImpairment::MAX_COPIES];
    const unsigned copies = impairments_[direction].Offer(now, buffer_.data(), length, deliveries);
    for (unsigned c = 0; c < copies; ++c) {
      line_.Push(deliveries[c], (static_cast<std::uint64_t>(id) << 1) | direction,
                 std::vector<unsigned char>(buffer_.begin(), buffer_.begin() + length));
    }
  }

  void ReadFromClients(ImpairTimeUs now) {
    for (unsigned n = 0; n < READ_BATCH; ++n) {
      sockaddr_in client{};
      socklen_t clientLength = sizeof client;
      const ssize_t got = ::recvfrom(listenFd_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&client),
                                     &clientLength);
      if (got < 0) return;  // drained (or a transient error; the next wake-up tries again)
      const std::uint32_t id = MappingFor(client, now);
      if (id == 0) continue;
      mappings_[id].lastActive = now;
      Offer(DIRECTION_UP, id, static_cast<std::uint32_t>(got), now);
    }
  }

  void ReadFromTarget(std::uint32_t id, ImpairTimeUs now) {
    const auto found = mappings_.find(id);
    if (found == mappings_.end()) return;
    for (unsigned n = 0; n < READ_BATCH; ++n) {
      const ssize_t got = ::recv(found->second.fd, buffer_.data(), buffer_.size(), 0);
      if (got < 0) return;  // drained, or an error reported by the target's host (refused)
      found->second.lastActive = now;
      Offer(DIRECTION_DOWN, id, static_cast<std::uint32_t>(got), now);
    }
  }

  void DeliverDue(ImpairTimeUs now) {
    while (!line_.Empty() && line_.NextDue() <= now) {
      const qv::DelayedDatagram datagram = line_.Pop();
      const unsigned direction = static_cast<unsigned>(datagram.flow & 1u);
      const auto found = mappings_.find(static_cast<std::uint32_t>(datagram.flow >> 1));
      DeliveryCounters& counters = delivered_[direction];
      ssize_t sent = -1;
      if (found != mappings_.end()) {
        Mapping& mapping = found->second;
        mapping.lastActive = now;
        if (direction == DIRECTION_UP) {
          sent = ::send(mapping.fd, datagram.bytes.data(), datagram.bytes.size(), 0);
        } else {
          sent = ::sendto(listenFd_, datagram.bytes.data(), datagram.bytes.size(), 0,
                          reinterpret_cast<const sockaddr*>(&mapping.client), sizeof mapping.client);
        }
      }
      if (sent < 0) {
        ++counters.sendFailed;
        continue;
      }
      ++counters.forwarded;
      counters.forwardedBytes += datagram.bytes.size();
    }
  }

  void ExpireIdle(ImpairTimeUs now) {
    for (auto it = mappings_.begin(); it != mappings_.end();) {
      if (now - it->second.lastActive < idleUs_) {
        ++it;
        continue;
      }
      ::close(it->second.fd);
      byClient_.erase(ClientKey(it->second.client));
      it = mappings_.erase(it);
      pollSetStale_ = true;
    }
  }

  void RebuildPollSet() {
    if (!pollSetStale_) return;
    pollSet_.assign(1, pollfd{listenFd_, POLLIN, 0});
    pollIds_.assign(1, 0);
    for (const auto& [id, mapping] : mappings_) {
      pollSet_.push_back(pollfd{mapping.fd, POLLIN, 0});
      pollIds_.push_back(id);
    }
    pollSetStale_ = false;
  }

  const Options& options_;
  LinkImpairment impairments_[DIRECTION_COUNT];
  DeliveryCounters delivered_[DIRECTION_COUNT];
  ImpairTimeUs idleUs_;
  DelayLine line_;
  std::vector<unsigned char> buffer_;  // the datagram being read
  int listenFd_ = -1;
  std::unordered_map<std::uint32_t, Mapping> mappings_;   // by id (ids start at 1)
  std::unordered_map<std::uint64_t, std::uint32_t> byClient_;  // client address to id
  std::uint32_t nextId_ = 1;
  std::uint64_t clientsSeen_ = 0;
  std::uint64_t clientsRefused_ = 0;
  std::vector<pollfd> pollSet_;        // the listening socket first, then one per mapping
  std::vector<std::uint32_t> pollIds_;  // mapping id of each entry of pollSet_
  bool pollSetStale_ = true;
  ImpairTimeUs started_ = 0;
};

// Lets the process hold a socket per client, as far as the hard limit allows.
void RaiseDescriptorLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  if (!ParseArguments(argc, argv, options, help)) return EXIT_USAGE;
  if (help) {
    Usage(stdout);
    return 0;
  }
  constexpr std::uint64_t RESERVED_DESCRIPTORS = 16;  // standard streams, the listening socket, slack
  RaiseDescriptorLimit(options.maxClients + RESERVED_DESCRIPTORS);

  // The stop signals stay blocked except while waiting, so that none is lost between a
  // test of the flag and the wait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigset_t waitMask;
  ::sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  Relay relay(options);
  if (!relay.Open()) return EXIT_RUNTIME;
  const bool ran = relay.Run(waitMask);
  relay.PrintSummary();
  return ran ? 0 : EXIT_RUNTIME;
}
