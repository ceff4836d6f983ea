// tun-link: an emulated network link between two TUN devices, for benchmarks over a real
// IP path (TCP and UDP alike) where no netem exists.
//
//   tun-link --dev-a NAME --dev-b NAME [impairments...]   (see Usage)
//
// It creates the two TUN devices (IP packets, no extra header) in its own network namespace
// and prints exactly one line, "tun-link: ready NAME_A NAME_B", once they exist. The caller
// then moves each device into a namespace of its own and gives them addresses (the
// bench/real_link.sh script does this with ip netns / ip link / ip addr). Every IP packet
// read from one device is written to the other after the impairment of its direction: the
// same seeded LinkImpairment model udp-impair uses (loss, delay with jitter, a rate limit
// with a bounded queue), one per direction with independent draws.
//
// Needs CAP_NET_ADMIN (root) for /dev/net/tun. On SIGINT, SIGTERM or the end of
// --duration-s it prints what each direction did and exits 0; the devices go with it. Bad
// arguments: a one-line error and exit 2; a failure while running: exit 1.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LinkImpairment.h"

namespace {

using qv::DelayLine;
using qv::ImpairSettings;
using qv::ImpairTimeUs;
using qv::LinkImpairment;

constexpr const char* PROGRAM = "tun-link";
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_RUNTIME = 1;
constexpr std::size_t MAX_PACKET_BYTES = 65535;  // an IP packet at its largest
constexpr unsigned READ_BATCH = 256;             // packets read from one device per wake-up
constexpr ImpairTimeUs MICROSECONDS_PER_SECOND = 1000000;
constexpr ImpairTimeUs MICROSECONDS_PER_MILLISECOND = 1000;
constexpr std::uint64_t A_TO_B_SEED_SALT = 0x6162;  // the two directions draw independently
constexpr std::uint64_t B_TO_A_SEED_SALT = 0x6261;

enum Direction : unsigned { A_TO_B = 0, B_TO_A = 1, DIRECTION_COUNT = 2 };

volatile sig_atomic_t stopSignal = 0;
extern "C" void OnStopSignal(int signal) { stopSignal = signal; }

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: tun-link --dev-a NAME --dev-b NAME [options]\n"
               "Joins two TUN devices it creates into one emulated link: every IP packet read from\n"
               "one is written to the other after a seeded loss, delay and rate limit. Prints\n"
               "'tun-link: ready NAME_A NAME_B' once both exist; move them into network namespaces\n"
               "and give them addresses then. Needs root. SIGINT or SIGTERM ends it with a summary.\n"
               "\n"
               "  --dev-a NAME, --dev-b NAME   names of the two devices (at most 15 characters)\n"
               "  --loss P          share of packets dropped at random, each way (0 to 1)\n"
               "  --delay-ms MS     one-way delay, each way\n"
               "  --jitter-ms MS    extra delay drawn from 0..MS (never reorders)\n"
               "  --rate-bps N      rate limit in bits per second, each way (0 = none, the default)\n"
               "  --queue-bytes N   queue in front of the rate limit; overflow drops (default 1 MiB)\n"
               "  --burst-bytes N   token bucket depth of the rate limit (default 1500)\n"
               "  --seed N          seed of the random decisions (default 1)\n"
               "  --duration-s S    stop after S seconds (default: until a signal)\n"
               "  --help            this text\n");
}

bool ParseNumber(const char* text, double low, double high, double& value) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtod(text, &end);
  return errno == 0 && *end == '\0' && std::isfinite(value) && value >= low && value <= high;
}

struct Options {
  std::string devices[DIRECTION_COUNT];  // device A, device B
  ImpairSettings settings;               // the same for both directions
  std::uint64_t seed = 1;
  double durationSeconds = 0;            // 0: until a signal
};

// Parses the command line; false after a one-line error. help is set for --help.
bool ParseArguments(int argc, char** argv, Options& options, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      help = true;
      return true;
    }
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    if (value == nullptr) {
      std::fprintf(stderr, "%s: %s needs a value (see --help)\n", PROGRAM, flag.c_str());
      return false;
    }
    double number = 0;
    bool good = true;
    if (flag == "--dev-a" || flag == "--dev-b") {
      const std::size_t length = std::strlen(value);
      good = length > 0 && length < IFNAMSIZ;
      options.devices[flag == "--dev-a" ? 0 : 1] = value;
    } else if (flag == "--loss") {
      good = ParseNumber(value, 0, 1, options.settings.lossRate);
    } else if (flag == "--delay-ms" || flag == "--jitter-ms") {
      good = ParseNumber(value, 0, 3600e3, number);
      (flag == "--delay-ms" ? options.settings.delayUs : options.settings.jitterUs) =
          static_cast<ImpairTimeUs>(std::llround(number * MICROSECONDS_PER_MILLISECOND));
    } else if (flag == "--rate-bps") {
      good = ParseNumber(value, 0, 1e12, number);
      options.settings.rateBitsPerSecond = static_cast<std::uint64_t>(number);
    } else if (flag == "--queue-bytes") {
      good = ParseNumber(value, 1, 1e12, number);
      options.settings.queueBytes = static_cast<std::uint64_t>(number);
    } else if (flag == "--burst-bytes") {
      good = ParseNumber(value, 1, 1u << 31, number);
      options.settings.burstBytes = static_cast<std::uint32_t>(number);
    } else if (flag == "--seed") {
      good = ParseNumber(value, 0, 1e18, number);
      options.seed = static_cast<std::uint64_t>(number);
    } else if (flag == "--duration-s") {
      good = ParseNumber(value, 0.001, 1e9, options.durationSeconds);
    } else {
      std::fprintf(stderr, "%s: unknown option %s (see --help)\n", PROGRAM, flag.c_str());
      return false;
    }
    if (!good) {
      std::fprintf(stderr, "%s: bad value for %s: '%s'\n", PROGRAM, flag.c_str(), value);
      return false;
    }
  }
  if (options.devices[0].empty() || options.devices[1].empty() || options.devices[0] == options.devices[1]) {
    std::fprintf(stderr, "%s: --dev-a and --dev-b name two different devices (see --help)\n", PROGRAM);
    return false;
  }
  return true;
}

// Creates the TUN device name (IP packets, no packet information header); -1 on failure.
int OpenTun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

ImpairTimeUs NowUs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<ImpairTimeUs>(now.tv_sec) * MICROSECONDS_PER_SECOND +
         static_cast<ImpairTimeUs>(now.tv_nsec) / 1000u;
}

struct DirectionCounters {
  std::uint64_t writeFailures = 0;  // packets the far device would not take
};

void PrintSummary(const Options& options, LinkImpairment* const (&links)[DIRECTION_COUNT],
                  const DirectionCounters (&counters)[DIRECTION_COUNT]) {
  for (unsigned d = 0; d < DIRECTION_COUNT; ++d) {
    const qv::ImpairCounters& c = links[d]->Counters();
    const std::string& from = options.devices[d];
    const std::string& to = options.devices[1 - d];
    std::printf("tun-link: %s -> %s: %" PRIu64 " packets (%" PRIu64 " bytes) in, %" PRIu64 " lost, %" PRIu64
                " dropped by the queue, %" PRIu64 " passed, %" PRIu64 " not taken by %s\n",
                from.c_str(), to.c_str(), c.in, c.inBytes, c.droppedLoss, c.droppedQueue, c.scheduled,
                counters[d].writeFailures, to.c_str());
  }
  std::fflush(stdout);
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

  int fds[DIRECTION_COUNT] = {-1, -1};  // device A, device B
  for (unsigned d = 0; d < DIRECTION_COUNT; ++d) {
    fds[d] = OpenTun(options.devices[d]);
    if (fds[d] < 0) {
      std::fprintf(stderr, "%s: cannot create TUN device %s: %s\n", PROGRAM, options.devices[d].c_str(),
                   std::strerror(errno));
      return EXIT_RUNTIME;
    }
  }
  LinkImpairment aToB(options.settings, options.seed ^ A_TO_B_SEED_SALT);
  LinkImpairment bToA(options.settings, options.seed ^ B_TO_A_SEED_SALT);
  LinkImpairment* const links[DIRECTION_COUNT] = {&aToB, &bToA};
  DirectionCounters counters[DIRECTION_COUNT];
  DelayLine line;

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::printf("%s: ready %s %s\n", PROGRAM, options.devices[0].c_str(), options.devices[1].c_str());
  std::fflush(stdout);

  const ImpairTimeUs start = NowUs();
  const ImpairTimeUs end =
      options.durationSeconds > 0
          ? start + static_cast<ImpairTimeUs>(options.durationSeconds * static_cast<double>(MICROSECONDS_PER_SECOND))
          : 0;
  std::vector<unsigned char> packet(MAX_PACKET_BYTES);
  while (stopSignal == 0) {
    ImpairTimeUs now = NowUs();
    if (end != 0 && now >= end) break;
    // Deliver what is due; the flow tag is the device to write to.
    while (!line.Empty() && line.NextDue() <= now) {
      const qv::DelayedDatagram due = line.Pop();
      const ssize_t written = ::write(fds[due.flow], due.bytes.data(), due.bytes.size());
      if (written != static_cast<ssize_t>(due.bytes.size())) ++counters[1 - due.flow].writeFailures;
    }
    // Sleep until a device is readable, the next packet is due, or the end.
    ImpairTimeUs wake = line.Empty() ? now + MICROSECONDS_PER_SECOND : line.NextDue();
    if (end != 0 && end < wake) wake = end;
    const ImpairTimeUs waitUs = wake > now ? wake - now : 0;
    const timespec timeout{static_cast<time_t>(waitUs / MICROSECONDS_PER_SECOND),
                           static_cast<long>(waitUs % MICROSECONDS_PER_SECOND) * 1000};
    pollfd polls[DIRECTION_COUNT] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    const int ready = ::ppoll(polls, DIRECTION_COUNT, &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: poll failed: %s\n", PROGRAM, std::strerror(errno));
      return EXIT_RUNTIME;
    }
    now = NowUs();
    for (unsigned d = 0; d < DIRECTION_COUNT; ++d) {
      if ((polls[d].revents & POLLIN) == 0) continue;
      for (unsigned n = 0; n < READ_BATCH; ++n) {
        const ssize_t got = ::read(fds[d], packet.data(), packet.size());
        if (got <= 0) break;
        ImpairTimeUs deliveries[LinkImpairment::MAX_COPIES];
        const unsigned copies = links[d]->Offer(now, packet.data(), static_cast<std::uint32_t>(got), deliveries);
        for (unsigned c = 0; c < copies; ++c)
          line.Push(deliveries[c], 1 - d, std::vector<unsigned char>(packet.data(), packet.data() + got));
      }
    }
  }
  PrintSummary(options, links, counters);
  for (int fd : fds) ::close(fd);
  return 0;
}
