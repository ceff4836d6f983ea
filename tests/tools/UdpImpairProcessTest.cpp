// udp-impair as a process over loopback: a UDP echo in the test, the relay between it and
// the test's client sockets. Checks what arrives against the relay's own summary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// A datagram goes from a client socket of EchoRig to the port RelayProcess learned from the
// relay's first output line, on to the rig's echo, and back the same way. Everything in the test
// runs on one thread, so echoing and recording happen only while EchoRig::Pump runs. A test starts
// the relay, pumps until the expected datagrams are in or a limit passes, and ends the process.
// Only then are Summary, Rest and Errors filled, because the relay's remaining output is read
// after it has been reaped.
extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Asked for in both directions on each test socket, so that bursts sent between two pumps can wait
// in the kernel; the system may grant less.
constexpr int TEST_SOCKET_BUFFER_BYTES = 1 << 20;

// Reads until end of file or a real error and returns what came so far. A read interrupted by a
// signal is repeated. End of file comes only when every write end of the pipe is closed.
std::string ReadAll(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

// udp-impair started with arguments, its standard output and error read through pipes.
class RelayProcess {
 public:
  explicit RelayProcess(const std::vector<std::string>& arguments) {
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe ends themselves out of the child. The duplicates made below as
    // descriptors 1 and 2 do not inherit that flag, so they are all the child keeps.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> command{QV_UDP_IMPAIR_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings in command, which must therefore stay alive and unchanged
    // until the spawn call returns.
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends by now, so the child's exit is what brings end of file
    // on these two.
    out_ = out[0];
    err_ = err[0];
  }
  ~RelayProcess() {
    // pid_ is positive only while the child has not been reaped; Wait and Exited reset it, so a
    // number the system may have given to another process is not signalled here. A test that
    // leaves early through a failed ASSERT still ends its relay this way.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Reads the first line of standard output (waiting up to 10 s) and takes the port from it.
  bool ReadListeningLine() {
    // Reads one byte at a time so that nothing behind the newline is consumed; whatever follows is
    // left in the pipe for rest_. The poll limit applies to each byte's wait.
    while (firstLine_.find('\n') == std::string::npos) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) return false;
      char c = 0;
      if (::read(out_, &c, 1) != 1) return false;
      firstLine_ += c;
    }
    std::smatch match;
    static const std::regex LINE("udp-impair: listening on 127\\.0\\.0\\.1:([0-9]+)\n");
    if (!std::regex_match(firstLine_, match, LINE)) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    return port_ != 0;
  }
  // Sends signal and waits for the end; the exit status, -1 when it did not exit normally.
  int Stop(int signal) {
    ::kill(pid_, signal);
    return Wait();
  }
  // Waits for the end; the exit status, -1 when it did not exit normally.
  int Wait() {
    // Ends with the pipes drained, and only after the child is gone, so ReadAll meets end of file
    // instead of waiting for more. The status is returned and not stored: ExitCode() is set by
    // Exited alone.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    rest_ = ReadAll(out_);
    errors_ = ReadAll(err_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The polling counterpart of Wait: WNOHANG makes waitpid return 0 while the child runs, which
  // gives false. The call that returns true has reaped the child and collected its output, so the
  // caller stops asking after it.
  bool Exited() {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done != pid_) return false;
    pid_ = -1;
    rest_ = ReadAll(out_);
    errors_ = ReadAll(err_);
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  // A direction's counters from the summary ("up" or "down"), or the closing line ("").
  std::map<std::string, double> Summary(const std::string& direction) const {
    // Empty when no line matches, which is also the case before Wait or Exited has filled rest_. A
    // name the line lacks is not in the map, and reading it with operator[] gives 0.
    std::map<std::string, double> values;
    std::istringstream lines(rest_);
    const std::string prefix = direction.empty() ? "udp-impair: clients=" : "udp-impair: " + direction + ": ";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      // The closing line's prefix includes its first field name, so only "udp-impair: " is cut
      // there and "clients=2" stays a field. For a direction the full prefix goes: "udp-impair:
      // up: in=100" leaves "in=100", stored as in -> 100.
      std::istringstream fields(direction.empty() ? line.substr(std::string("udp-impair: ").size())
                                                  : line.substr(prefix.size()));
      for (std::string field; fields >> field;) {
        const std::size_t equals = field.find('=');
        // Words without an equals sign are skipped; the value after one must be a number, since
        // std::stod throws otherwise.
        if (equals != std::string::npos) values[field.substr(0, equals)] = std::stod(field.substr(equals + 1));
      }
    }
    return values;
  }

  std::uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& Rest() const { return rest_; }
  const std::string& Errors() const { return errors_; }
  int ExitCode() const { return exitCode_; }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  // Built up by ReadListeningLine. When that is not called, as for --help, the first line ends up
  // in rest_ instead.
  std::string firstLine_;
  std::string rest_;    // standard output after the first line
  std::string errors_;  // standard error
  std::uint16_t port_ = 0;
  // Stays -1 until Exited has seen a normal exit.
  int exitCode_ = -1;
};

// A non-blocking UDP socket on 127.0.0.1, any port.
class UdpSocket {
 public:
  UdpSocket() {
    // Non-blocking, so that Receive can be called until nothing waits; close-on-exec, so that a
    // relay started later does not inherit the socket.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int size = TEST_SOCKET_BUFFER_BYTES;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    // The port was left 0 in bind, which lets the system choose a free one; getsockname tells
    // which.
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // True only when the kernel took the whole datagram. A full send buffer gives false at once, and
  // nothing is retried.
  bool SendTo(std::uint16_t port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
  }
  // One waiting datagram and its sender's port; false when none waits.
  bool Receive(Bytes& bytes, std::uint16_t& fromPort) const {
    // Larger than any UDP payload over IPv4, so nothing is cut off; the vector is then shrunk to
    // the length received. After a false return it keeps this full size and holds no datagram.
    bytes.resize(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got = ::recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    // A length of 0 is a valid empty datagram and counts as received; only a negative result means
    // that none was taken.
    if (got < 0) return false;
    bytes.resize(static_cast<std::size_t>(got));
    fromPort = ntohs(from.sin_port);
    return true;
  }
  int Fd() const { return fd_; }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// What arrived where, and when.
struct Arrival {
  Bytes bytes;
  std::uint16_t fromPort = 0;  // sender's port
  // Taken when the test reads the datagram, which can be later than its arrival but not earlier.
  // Checks on a minimum delay can therefore be strict, while those on a maximum need slack.
  Clock::time_point at;
};

// The echo target and the clients. Pump runs one poll loop: the echo sends every datagram
// back to its sender; what clients receive is recorded per client.
class EchoRig {
 public:
  // The sockets cannot be copied, so the vector constructs all of them in place here and does not
  // grow afterwards.
  explicit EchoRig(unsigned clientCount) : clients(clientCount), received(clientCount) {}

  // Pumps until done() holds or limit passes; true when done() held.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    for (;;) {
      // Checked before the limit, so a condition that already holds succeeds even when no time is
      // left.
      if (done()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      std::vector<pollfd> fds{{echo.Fd(), POLLIN, 0}};
      for (const UdpSocket& client : clients) fds.push_back({client.Fd(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 20)));
      Arrival arrival;
      while (echo.Receive(arrival.bytes, arrival.fromPort)) {
        arrival.at = Clock::now();
        echo.SendTo(arrival.fromPort, arrival.bytes);
        // Stored as a copy, because arrival is reused for the next datagram. At the echo, fromPort
        // is the relay's upstream socket, not the client's own port.
        atEcho.push_back(arrival);
      }
      for (std::size_t i = 0; i < clients.size(); ++i) {
        while (clients[i].Receive(arrival.bytes, arrival.fromPort)) {
          arrival.at = Clock::now();
          received[i].push_back(arrival);
        }
      }
    }
  }
  // Pumps for a while, whatever happens.
  void PumpFor(std::chrono::milliseconds duration) {
    // The condition never holds, so Pump returns only when the duration is over.
    Pump([] { return false; }, duration);
  }

  std::string Target() const { return "127.0.0.1:" + std::to_string(echo.Port()); }

  UdpSocket echo;
  std::vector<UdpSocket> clients;
  // In order of arrival, which the reordering test relies on.
  std::vector<Arrival> atEcho;
  std::vector<std::vector<Arrival>> received;  // per client
};

// Byte 0 holds the tag, bytes 1 to 4 the serial in host byte order, and the rest is filler. A size
// under 5 is raised to 5 so that the serial always fits.
Bytes Tagged(unsigned char tag, std::uint32_t serial, std::size_t size = 100) {
  Bytes bytes(std::max<std::size_t>(size, 5), 0x5A);
  bytes[0] = tag;
  std::memcpy(&bytes[1], &serial, 4);
  return bytes;
}

// Needs at least the 5 bytes that Tagged guarantees. memcpy is used because the serial starts at
// an odd offset, where a direct 32-bit read could be misaligned.
std::uint32_t SerialOf(const Bytes& bytes) {
  std::uint32_t serial = 0;
  std::memcpy(&serial, &bytes[1], 4);
  return serial;
}

// Starts a relay in front of the rig's echo with the given impairments.
std::unique_ptr<RelayProcess> StartRelay(const EchoRig& rig, std::vector<std::string> arguments) {
  // Port 0 lets the relay choose its own free port, so tests can run side by side. The caller's
  // options come after these.
  arguments.insert(arguments.begin(), {"--target", rig.Target(), "--listen", "0"});
  auto relay = std::make_unique<RelayProcess>(arguments);
  EXPECT_TRUE(relay->ReadListeningLine()) << relay->Errors();
  return relay;
}

TEST(UdpImpairProcessTest, HelpAndBadArguments) {
  {
    // No listening line is read here, so Rest() holds the complete help text.
    RelayProcess help({"--help"});
    EXPECT_EQ(help.Wait(), 0);
    for (const char* flag : {"usage: udp-impair", "--target", "--listen", "--seed", "--loss", "--up-", "--down-",
                             "--dup", "--reorder", "--delay-ms", "--jitter-ms", "--rate-bps", "--queue-bytes",
                             "--drop-first-down", "--drop-down-first-byte", "--drop-count", "--duration-s", "--idle-s"}) {
      EXPECT_NE(help.Rest().find(flag), std::string::npos) << flag;
    }
  }
  // Each list must be refused with exit status 2, nothing on standard output and exactly one line
  // on standard error. They cover a missing or malformed target, values out of range or not
  // numeric, two drop rules for the same direction, an option without its value, an unknown option
  // and a stray word.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--listen", "0"},
      {"--target", "127.0.0.1"},
      {"--target", "127.0.0.1:70000"},
      {"--target", ":9"},
      {"--target", "127.0.0.1:9", "--listen", "127.0.0.1:port"},
      {"--target", "127.0.0.1:9", "--loss", "1.5"},
      {"--target", "127.0.0.1:9", "--up-dup", "x"},
      {"--target", "127.0.0.1:9", "--delay-ms", "-1"},
      {"--target", "127.0.0.1:9", "--rate-bps", "-5"},
      {"--target", "127.0.0.1:9", "--queue-bytes", "0"},
      {"--target", "127.0.0.1:9", "--drop-down-first-byte", "1FF"},
      {"--target", "127.0.0.1:9", "--drop-first-down", "1", "--drop-down-first-byte", "0A"},
      {"--target", "127.0.0.1:9", "--seed"},
      {"--target", "127.0.0.1:9", "--no-such-option", "1"},
      {"--target", "127.0.0.1:9", "stray"},
  };
  for (const auto& arguments : bad) {
    std::string joined;
    for (const std::string& a : arguments) joined += a + " ";
    RelayProcess relay(arguments);
    EXPECT_EQ(relay.Wait(), 2) << joined;
    EXPECT_TRUE(relay.Rest().empty()) << joined;
    EXPECT_EQ(relay.Errors().rfind("udp-impair: ", 0), 0u) << joined << relay.Errors();
    EXPECT_EQ(std::count(relay.Errors().begin(), relay.Errors().end(), '\n'), 1) << joined << relay.Errors();
  }
}

// Each client gets its own upstream socket: the echo sees two senders, and each client gets
// back exactly its own datagrams.
TEST(UdpImpairProcessTest, RelaysBothWaysWithOneMappingPerClient) {
  EchoRig rig(2);
  auto relay = StartRelay(rig, {});
  constexpr std::uint32_t EACH = 50;
  for (std::uint32_t i = 0; i < EACH; ++i) {
    ASSERT_TRUE(rig.clients[0].SendTo(relay->Port(), Tagged('A', i)));
    ASSERT_TRUE(rig.clients[1].SendTo(relay->Port(), Tagged('B', i, 200)));
  }
  ASSERT_TRUE(rig.Pump([&] { return rig.received[0].size() == EACH && rig.received[1].size() == EACH; },
                       std::chrono::seconds(10)));
  std::set<std::uint16_t> senders;
  for (const Arrival& a : rig.atEcho) senders.insert(a.fromPort);
  EXPECT_EQ(senders.size(), 2u);
  // Neither client's own port may appear at the echo; otherwise the traffic would have gone around
  // the relay.
  EXPECT_EQ(senders.count(rig.clients[0].Port()) + senders.count(rig.clients[1].Port()), 0u);
  for (unsigned c = 0; c < 2; ++c) {
    for (std::uint32_t i = 0; i < EACH; ++i) {
      const Arrival& a = rig.received[c][i];
      // Replies must come from the port the client sent to, as a client that checks its peer's
      // address would require.
      EXPECT_EQ(a.fromPort, relay->Port());
      EXPECT_EQ(a.bytes[0], c == 0 ? 'A' : 'B');
      EXPECT_EQ(SerialOf(a.bytes), i) << "in order without impairments";
    }
  }

  EXPECT_EQ(relay->Stop(SIGINT), 0);
  for (const char* direction : {"up", "down"}) {
    auto s = relay->Summary(direction);
    EXPECT_EQ(s["in"], 2 * EACH) << direction;
    // A datagram of 100 bytes from one client and one of 200 from the other make 300 per round: 50
    // * 300 = 15000 bytes.
    EXPECT_EQ(s["in_bytes"], EACH * 300) << direction;
    EXPECT_EQ(s["forwarded"], 2 * EACH) << direction;
    EXPECT_EQ(s["forwarded_bytes"], EACH * 300) << direction;
    for (const char* zero : {"dropped_rule", "dropped_loss", "dropped_queue", "duplicated", "reordered",
                             "send_failed", "pending"})
      EXPECT_EQ(s[zero], 0) << direction << " " << zero;
  }
  EXPECT_EQ(relay->Summary("")["clients"], 2);
  EXPECT_TRUE(relay->Errors().empty()) << relay->Errors();
}

// Runs 1000 datagrams through a relay with seeded loss up and duplication down; returns the
// summary counters that matter, after checking them against what arrived.
std::pair<double, double> LossAndDuplicationRun(std::uint64_t seed) {
  EchoRig rig(1);
  auto relay = StartRelay(rig, {"--up-loss", "0.2", "--down-dup", "0.3", "--seed", std::to_string(seed)});
  constexpr std::uint32_t N = 1000;
  for (std::uint32_t i = 0; i < N; ++i) {
    EXPECT_TRUE(rig.clients[0].SendTo(relay->Port(), Tagged('L', i)));
    if (i % 50 == 49) rig.PumpFor(std::chrono::milliseconds(2));  // no socket buffer overflows
  }
  std::size_t lastEcho = 0;
  std::size_t lastReceived = 0;
  // Until nothing more arrives for a while.
  while (rig.Pump([&] { return rig.atEcho.size() != lastEcho || rig.received[0].size() != lastReceived; },
                  std::chrono::milliseconds(500))) {
    lastEcho = rig.atEcho.size();
    lastReceived = rig.received[0].size();
  }
  EXPECT_EQ(relay->Stop(SIGTERM), 0);
  auto up = relay->Summary("up");
  auto down = relay->Summary("down");
  EXPECT_EQ(up["in"], N);
  EXPECT_EQ(up["forwarded"], rig.atEcho.size());
  // Every datagram offered is either passed on or lost. With 1000 sent and a rate of 0.2, the
  // check below accepts 160 to 240 lost.
  EXPECT_EQ(up["forwarded"] + up["dropped_loss"], N);
  EXPECT_NEAR(up["dropped_loss"] / N, 0.2, 0.04);
  EXPECT_EQ(down["in"], rig.atEcho.size());
  EXPECT_EQ(down["forwarded"], rig.received[0].size());
  // Each duplication adds one copy: 800 datagrams in with 240 duplicated would make 1040
  // forwarded.
  EXPECT_EQ(down["forwarded"], down["in"] + down["duplicated"]);
  EXPECT_NEAR(down["duplicated"] / down["in"], 0.3, 0.05);
  return {up["dropped_loss"], down["duplicated"]};
}

TEST(UdpImpairProcessTest, LossAndDuplicationMatchTheSummaryAndRepeatForASeed) {
  const auto first = LossAndDuplicationRun(42);
  const auto again = LossAndDuplicationRun(42);
  EXPECT_EQ(first, again) << "the same seed makes the same decisions";
  EXPECT_NE(LossAndDuplicationRun(43), first);
}

TEST(UdpImpairProcessTest, DelayIsAddedEachWay) {
  EchoRig rig(1);
  auto relay = StartRelay(rig, {"--up-delay-ms", "60", "--down-delay-ms", "40", "--jitter-ms", "0"});
  std::vector<Clock::time_point> sent;
  std::vector<double> roundTripsMs;
  // Each datagram is sent only after the previous one is back, so atEcho.back() and
  // received[0].back() both belong to datagram i.
  for (std::uint32_t i = 0; i < 10; ++i) {
    sent.push_back(Clock::now());
    ASSERT_TRUE(rig.clients[0].SendTo(relay->Port(), Tagged('D', i)));
    ASSERT_TRUE(rig.Pump([&] { return rig.received[0].size() == i + 1; }, std::chrono::seconds(5)));
    const Arrival& back = rig.received[0].back();
    roundTripsMs.push_back(std::chrono::duration<double, std::milli>(back.at - sent.back()).count());
    const double upMs = std::chrono::duration<double, std::milli>(rig.atEcho.back().at - sent.back()).count();
    EXPECT_GE(upMs, 60.0) << i;
  }
  std::sort(roundTripsMs.begin(), roundTripsMs.end());
  // 60 ms up and 40 ms down make 100 ms the least possible round trip, even for the fastest of the
  // ten. The upper bound looks only at the median, so a few slow trips on a loaded machine do not
  // fail the test.
  EXPECT_GE(roundTripsMs.front(), 100.0);
  EXPECT_LT(roundTripsMs[roundTripsMs.size() / 2], 100.0 + 50.0) << "median, on a busy machine";
  EXPECT_EQ(relay->Stop(SIGTERM), 0);
}

TEST(UdpImpairProcessTest, ReorderingLetsLaterDatagramsPass) {
  EchoRig rig(1);
  // Held back for 30 ms while a new datagram is sent about every millisecond, a chosen datagram is
  // passed by many later ones.
  auto relay = StartRelay(rig, {"--up-reorder", "0.3", "--reorder-ms", "30", "--seed", "9"});
  constexpr std::uint32_t N = 200;
  for (std::uint32_t i = 0; i < N; ++i) {
    ASSERT_TRUE(rig.clients[0].SendTo(relay->Port(), Tagged('R', i)));
    rig.PumpFor(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(rig.Pump([&] { return rig.received[0].size() == N; }, std::chrono::seconds(10)));
  // Datagrams that arrive after one sent later than them.
  unsigned overtaken = 0;
  std::uint32_t latest = 0;
  for (const Arrival& a : rig.atEcho) {
    // latest is the highest serial seen so far. For arrivals 0, 2, 3, 1 only the last counts,
    // since 1 is below 3.
    overtaken += SerialOf(a.bytes) < latest;
    latest = std::max(latest, SerialOf(a.bytes));
  }
  // Of 200 datagrams about 60 are expected, and 40 to 80 are accepted. A held-back datagram near
  // the end may have no later one left to pass it, so this count can fall below the relay's own.
  EXPECT_NEAR(overtaken, 0.3 * N, 0.1 * N);
  EXPECT_EQ(relay->Stop(SIGTERM), 0);
  EXPECT_NEAR(relay->Summary("up")["reordered"] / N, 0.3, 0.1);
  EXPECT_EQ(relay->Summary("down")["reordered"], 0);
}

TEST(UdpImpairProcessTest, RateLimitPacesDatagramsAndItsQueueOverflowDrops) {
  {
    // 4 Mbit/s: a 1000-byte datagram every 2 ms once the one-datagram bucket is spent. (A
    // burst small enough for the smallest socket buffers.)
    EchoRig rig(1);
    auto relay = StartRelay(rig, {"--up-rate-bps", "4000000", "--up-burst-bytes", "1000"});
    constexpr std::uint32_t N = 60;
    const Clock::time_point start = Clock::now();
    for (std::uint32_t i = 0; i < N; ++i) ASSERT_TRUE(rig.clients[0].SendTo(relay->Port(), Tagged('P', i, 1000)));
    ASSERT_TRUE(rig.Pump([&] { return rig.received[0].size() == N; }, std::chrono::seconds(10)));
    const double tookMs = std::chrono::duration<double, std::milli>(rig.atEcho.back().at - start).count();
    // The first datagram uses up the bucket and leaves at once; the other 59 follow 2 ms apart,
    // 118 ms in all, with 1 ms allowed for rounding.
    EXPECT_GE(tookMs, (N - 1) * 2.0 - 1.0);
    EXPECT_LT(tookMs, (N - 1) * 2.0 + 300.0) << "on a busy machine";
    EXPECT_EQ(relay->Stop(SIGTERM), 0);
    EXPECT_EQ(relay->Summary("up")["dropped_queue"], 0);
  }
  {
    // 1 Mbit/s with room for five more: of a burst of 60, about six go on.
    EchoRig rig(1);
    auto relay = StartRelay(rig, {"--up-rate-bps", "1000000", "--up-burst-bytes", "1000", "--up-queue-bytes", "5000"});
    constexpr std::uint32_t N = 60;
    for (std::uint32_t i = 0; i < N; ++i) ASSERT_TRUE(rig.clients[0].SendTo(relay->Port(), Tagged('Q', i, 1000)));
    // At 1 Mbit/s a 1000-byte datagram takes 8 ms, so the five queued ones are out after about 40
    // ms, well before the relay is stopped.
    rig.PumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(relay->Stop(SIGTERM), 0);
    auto up = relay->Summary("up");
    EXPECT_EQ(up["in"], N);
    EXPECT_EQ(up["forwarded"], rig.atEcho.size());
    EXPECT_EQ(up["forwarded"] + up["dropped_queue"], N);
    // One leaves on the burst and five fit in the 5000-byte queue. The tolerance of 2 covers
    // places that free up while the 60 are still coming in.
    EXPECT_NEAR(up["forwarded"], 6, 2);
  }
}

TEST(UdpImpairProcessTest, DropRulesTakeTheFirstMatchingDatagrams) {
  {
    // The first reply whose first byte is 10 is dropped, nothing else.
    EchoRig rig(1);
    auto relay = StartRelay(rig, {"--drop-down-first-byte", "0a"});
    const Bytes sent[] = {{10, 1}, {11, 2}, {10, 3}};
    for (const Bytes& b : sent) {
      ASSERT_TRUE(rig.clients[0].SendTo(relay->Port(), b));
      rig.PumpFor(std::chrono::milliseconds(30));  // keeps their order at the echo
    }
    ASSERT_TRUE(rig.Pump([&] { return rig.received[0].size() >= 2; }, std::chrono::seconds(5)));
    // Waits on after the two expected replies, so that a third one would be noticed by the next
    // check.
    rig.PumpFor(std::chrono::milliseconds(100));
    ASSERT_EQ(rig.received[0].size(), 2u);
    EXPECT_EQ(rig.received[0][0].bytes, (Bytes{11, 2}));
    EXPECT_EQ(rig.received[0][1].bytes, (Bytes{10, 3}));
    EXPECT_EQ(relay->Stop(SIGTERM), 0);
    EXPECT_EQ(relay->Summary("down")["dropped_rule"], 1);
    EXPECT_EQ(relay->Summary("up")["dropped_rule"], 0);
  }
  {
    EchoRig rig(1);
    auto relay = StartRelay(rig, {"--drop-first-up", "2"});
    for (std::uint32_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(rig.clients[0].SendTo(relay->Port(), Tagged('F', i)));
      rig.PumpFor(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(rig.Pump([&] { return rig.received[0].size() == 1; }, std::chrono::seconds(5)));
    // Serials 0 and 1 are the two dropped on the way up, so the only reply carries serial 2.
    EXPECT_EQ(SerialOf(rig.received[0][0].bytes), 2u);
    EXPECT_EQ(relay->Stop(SIGTERM), 0);
    EXPECT_EQ(relay->Summary("up")["dropped_rule"], 2);
  }
}

// A mapping idle past --idle-s is closed; the client's next datagram gets a new one.
TEST(UdpImpairProcessTest, IdleMappingsExpire) {
  EchoRig rig(1);
  auto relay = StartRelay(rig, {"--idle-s", "0.2"});
  ASSERT_TRUE(rig.clients[0].SendTo(relay->Port(), Tagged('I', 0)));
  ASSERT_TRUE(rig.Pump([&] { return rig.received[0].size() == 1; }, std::chrono::seconds(5)));
  // Three times the idle limit of 0.2 s, which leaves the relay time to notice and close the
  // mapping.
  rig.PumpFor(std::chrono::milliseconds(600));
  ASSERT_TRUE(rig.clients[0].SendTo(relay->Port(), Tagged('I', 1)));
  ASSERT_TRUE(rig.Pump([&] { return rig.received[0].size() == 2; }, std::chrono::seconds(5)));
  ASSERT_EQ(rig.atEcho.size(), 2u);
  EXPECT_NE(rig.atEcho[0].fromPort, rig.atEcho[1].fromPort);
  EXPECT_EQ(relay->Stop(SIGTERM), 0);
  // Counts the mappings made, not distinct clients: the one client socket got two.
  EXPECT_EQ(relay->Summary("")["clients"], 2);
}

// Processor seconds (user and system) a running process has used so far.
double ProcessorSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the split starts after the last one. Skipping 2 characters passes ") " and makes values[0]
  // field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the command name
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  // Too few fields give -1, which the caller's check for at least 0 turns into a failure.
  if (values.size() < 13) return -1;
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 here, counted from field 3.
  return (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waiting (for datagrams, or for a delayed one to be due) costs no processor time.
TEST(UdpImpairProcessTest, WaitingDoesNotSpin) {
  EchoRig rig(1);
  auto relay = StartRelay(rig, {"--delay-ms", "300"});
  ASSERT_TRUE(rig.clients[0].SendTo(relay->Port(), Tagged('W', 0)));
  // Read after the relay is up, so the cost of starting it is not counted.
  const double before = ProcessorSeconds(relay->Pid());
  ASSERT_GE(before, 0.0);
  ASSERT_TRUE(rig.Pump([&] { return rig.received[0].size() == 1; }, std::chrono::seconds(5)));
  rig.PumpFor(std::chrono::milliseconds(300));
  const double used = ProcessorSeconds(relay->Pid()) - before;
  // The 0.9 s are 300 ms of delay up, 300 ms down and 300 ms with nothing to do. A relay that
  // polled in a busy loop would use close to all of it.
  EXPECT_LT(used, 0.05) << "over 0.9 s of waiting";
  EXPECT_EQ(relay->Stop(SIGTERM), 0);
}

TEST(UdpImpairProcessTest, DurationEndsTheRelayWithItsSummary) {
  EchoRig rig(1);
  const Clock::time_point start = Clock::now();
  auto relay = StartRelay(rig, {"--duration-s", "0.3"});
  while (!relay->Exited() && Clock::now() - start < std::chrono::seconds(10)) rig.PumpFor(std::chrono::milliseconds(10));
  // The loop above also ends at its 10 s limit. Only when Exited returned true are the exit code
  // and the summary checked below filled in.
  ASSERT_FALSE(relay->Running());
  EXPECT_EQ(relay->ExitCode(), 0);
  EXPECT_GE(relay->Summary("")["seconds"], 0.3);
  EXPECT_EQ(relay->Summary("up")["in"], 0);
}

}  // namespace
