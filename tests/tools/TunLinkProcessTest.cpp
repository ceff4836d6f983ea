// tun-link as a process between two network namespaces the test makes: UDP datagrams sent
// from one namespace to the other cross it with the loss and the delay asked for, and its
// summary on exit counts what it did. Needs root and /dev/net/tun (CI has both); skipped
// without them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DATAGRAMS = 2000;          // sent from the first namespace to the second
constexpr double LOSS = 0.1;             // what the link drops, each way
constexpr int ONE_WAY_DELAY_MS = 20;     // what it delays, each way
constexpr std::uint16_t PORT = 47001;    // inside the namespaces, which hold nothing else

bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces of this process's own, removed with the object.
class Namespaces {
 public:
  Namespaces() : a_("qvtl" + std::to_string(::getpid()) + "a"), b_("qvtl" + std::to_string(::getpid()) + "b") {
    ok_ = RunQuietly("ip netns add " + a_) && RunQuietly("ip netns add " + b_);
  }
  ~Namespaces() {
    RunQuietly("ip netns del " + a_);
    RunQuietly("ip netns del " + b_);
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
  bool ok_ = false;
};

// A UDP socket made inside a named namespace (on a thread that enters it, so the test's own
// thread stays where it is), bound to address:PORT.
int SocketIn(const std::string& name, const char* address) {
  int result = -1;
  std::thread maker([&] {
    const int ns = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(PORT);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) result = fd;
  });
  maker.join();
  return result;
}

// tun-link started with arguments, its standard output read through a pipe.
class LinkProcess {
 public:
  explicit LinkProcess(std::vector<std::string> arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    arguments.insert(arguments.begin(), QV_TUN_LINK_PATH);
    std::vector<char*> argv;
    for (std::string& arg : arguments) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~LinkProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Reads its output until text appears or seconds pass.
  bool WaitFor(const std::string& text, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (output_.find(text) == std::string::npos && Clock::now() < end) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) break;
      output_.append(chunk, static_cast<std::size_t>(got));
    }
    return output_.find(text) != std::string::npos;
  }
  // Asks it to stop and gives its exit code (-1 when it did not exit normally).
  int Stop() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    char chunk[4096];
    for (ssize_t got; (got = ::read(out_, chunk, sizeof chunk)) > 0;) output_.append(chunk, static_cast<std::size_t>(got));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool started() const { return pid_ > 0; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

TEST(TunLinkProcess, DatagramsCrossWithTheLossAndDelayAskedForAndTheSummaryCountsThem) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 || !RunQuietly("ip -V"))
    GTEST_SKIP() << "needs root, /dev/net/tun and iproute2";
  Namespaces spaces;
  ASSERT_TRUE(spaces.ok());
  const std::string devA = "qvtla" + std::to_string(::getpid() % 100000);
  const std::string devB = "qvtlb" + std::to_string(::getpid() % 100000);
  LinkProcess link({"--dev-a", devA, "--dev-b", devB, "--loss", std::to_string(LOSS), "--delay-ms",
                    std::to_string(ONE_WAY_DELAY_MS), "--seed", "7"});
  ASSERT_TRUE(link.started());
  ASSERT_TRUE(link.WaitFor("tun-link: ready " + devA + " " + devB, 10)) << link.output();
  const char* addressA = "10.231.77.1";
  const char* addressB = "10.231.77.2";
  for (const auto& [ns, dev, self, other] :
       {std::tuple{spaces.a(), devA, addressA, addressB}, std::tuple{spaces.b(), devB, addressB, addressA}}) {
    ASSERT_TRUE(RunQuietly("ip link set " + dev + " netns " + ns));
    ASSERT_TRUE(RunQuietly("ip -n " + ns + " addr add " + self + " peer " + other + " dev " + dev));
    ASSERT_TRUE(RunQuietly("ip -n " + ns + " link set " + dev + " up"));
  }
  const int sender = SocketIn(spaces.a(), addressA);
  const int receiver = SocketIn(spaces.b(), addressB);
  ASSERT_GE(sender, 0);
  ASSERT_GE(receiver, 0);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(PORT);
  ::inet_pton(AF_INET, addressB, &to.sin_addr);
  const auto start = Clock::now();
  int received = 0;
  std::int64_t fastestUs = INT64_MAX;  // the quickest crossing seen
  std::vector<bool> seen(DATAGRAMS, false);
  auto drain = [&](int waitMs) {
    pollfd ready{receiver, POLLIN, 0};
    while (::poll(&ready, 1, waitMs) > 0) {
      unsigned char datagram[64];
      if (::recv(receiver, datagram, sizeof datagram, 0) != 12) continue;
      std::int32_t index;
      std::int64_t sentUs;
      std::memcpy(&index, datagram, sizeof index);
      std::memcpy(&sentUs, datagram + sizeof index, sizeof sentUs);
      const std::int64_t nowUs =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      fastestUs = std::min(fastestUs, nowUs - sentUs);
      if (index >= 0 && index < DATAGRAMS && !seen[index]) {
        seen[index] = true;
        ++received;
      }
    }
  };
  for (std::int32_t i = 0; i < DATAGRAMS; ++i) {
    unsigned char datagram[12];
    const std::int64_t sentUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::memcpy(datagram, &i, sizeof i);
    std::memcpy(datagram + sizeof i, &sentUs, sizeof sentUs);
    ASSERT_EQ(::sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 12);
    if (i % 50 == 49) drain(1);  // a pace the receiving socket keeps up with
  }
  drain(500);
  ::close(sender);
  ::close(receiver);

  // 10% loss of 2000: 1800 expected, a standard deviation of about 13.
  EXPECT_GT(received, 1700);
  EXPECT_LT(received, 1900);
  EXPECT_GE(fastestUs, ONE_WAY_DELAY_MS * 1000) << "no datagram may cross faster than the delay";
  EXPECT_LT(fastestUs, (ONE_WAY_DELAY_MS + 200) * 1000);

  ASSERT_EQ(link.Stop(), 0) << link.output();
  // The first direction's summary: what came in from the sender, what it dropped, what passed.
  const std::regex line(devA + " -> " + devB + R"(: (\d+) packets \(\d+ bytes\) in, (\d+) lost, (\d+) dropped by the queue, (\d+) passed)");
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(link.output(), counts, line)) << link.output();
  const long in = std::stol(counts[1]), lost = std::stol(counts[2]), queued = std::stol(counts[3]),
             passed = std::stol(counts[4]);
  EXPECT_GE(in, DATAGRAMS);  // the system may add a packet of its own (a router solicitation)
  EXPECT_EQ(lost + queued + passed, in);
  EXPECT_GE(passed, received);
}

}  // namespace
