/*
 * Runs five network benchmarks against whichever library the options name, driving both sides
 * through the same Endpoint interface. Each scenario first forks a child that opens the accepting
 * endpoint and writes its port on the line channel; only then does the parent open its own
 * endpoints and connect. Variables changed in the child stay in its copy of memory, so its figures
 * reach the parent only as text lines on that channel. Throughput and impaired share a stream
 * pair, in which the receiver's running byte totals open the sender's window. A finished scenario
 * prints a "result" line of key=value words on standard output, while failures go to standard
 * error with a non-zero return.
 */
#include "Scenarios.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "Endpoint.h"
#include "Process.h"

namespace bench {

namespace {

constexpr std::size_t SEQUENCE_BYTES = 8;                    // a little-endian 64-bit number after the tag
// Also the smallest message the streams send or count: with 9 bytes, the tag and the whole number
// can be read without a further length check.
constexpr std::size_t HEADER_BYTES = 1 + SEQUENCE_BYTES;     // tag and number
constexpr std::size_t SMALL_MESSAGE_BYTES = 100;             // round-trip probes and the many peers' messages
constexpr int CONNECT_TIMEOUT_MS = 30000;                    // a connection not made by then fails the run
constexpr int REPLY_TIMEOUT_MS = 30000;                      // the other process's answer
constexpr std::int64_t WAIT_SLICE_US = 100000;               // longest single wait in a loop that checks a deadline
constexpr std::int64_t BLOCKED_WAIT_US = 1000;               // sender's wait when the window is full
// As a step this is also the first report's threshold, a byte count no run reaches, so no credit
// message is sent at all.
constexpr std::uint64_t NO_CREDIT = ~std::uint64_t{0};       // credit step when the window is unlimited
constexpr std::uint16_t HANDSHAKE_SLOTS = 64;                // handshake: connections the acceptor holds at once
constexpr std::uint32_t HANDSHAKE_LINGER_MS = 100;           // handshake: time for each goodbye to go out

// Shifting byte by byte fixes the wire order whatever the machine's own order is: 0x0102 is stored
// as 02 01 followed by six zero bytes. The caller provides eight writable bytes.
void Put64(unsigned char* at, std::uint64_t value) {
  for (std::size_t i = 0; i < SEQUENCE_BYTES; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The widening cast comes before the shift, because a byte promoted to int could not be shifted by
// up to 56 bits.
std::uint64_t Get64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < SEQUENCE_BYTES; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

// A message of length bytes: the tag, room for a number, then a filler that does not repeat
// the same byte (so no layer can shortcut it).
std::vector<unsigned char> MakeMessage(Tag tag, std::size_t length) {
  // A length below 9 is raised to 9 so that Put64 at offset 1 stays inside the buffer. The number
  // bytes start as zero, and callers overwrite them before each send, reusing one buffer.
  std::vector<unsigned char> message(std::max(length, HEADER_BYTES));
  // The filler follows the index, cut to its low eight bits: byte 9 is 9 * 131 + 7 = 1186, stored
  // as 162.
  for (std::size_t i = HEADER_BYTES; i < message.size(); ++i) message[i] = static_cast<unsigned char>(i * 131 + 7);
  message[0] = tag;
  return message;
}

// Formats with a fixed number of decimals, so 0.12345 with 3 digits gives "0.123". Output beyond
// 63 characters would be cut by snprintf rather than overrun the buffer.
std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Only prints; the caller still has to return its own failure code. Standard error keeps these
// messages out of the result lines.
void Fail(const Options& options, const char* scenario, const std::string& why) {
  std::fprintf(stderr, "peer_vs_enet: %s (%s): %s\n", scenario, options.library.c_str(), why.c_str());
}

// Hands ownership to the caller. A null result covers both a library for which no endpoint was
// made and an endpoint that failed to open, so callers test just once.
std::unique_ptr<Endpoint> OpenEndpoint(const Options& options, std::uint16_t maxConnections, bool accepting) {
  std::unique_ptr<Endpoint> endpoint = MakeEndpoint(options.library, options.pollUs, options.fastPacing);
  if (endpoint == nullptr || !endpoint->Open(maxConnections, accepting)) return nullptr;
  return endpoint;
}

// The first connection's number, or -1 when none came within timeoutMs.
int AwaitConnection(Endpoint& endpoint, int timeoutMs) {
  // Each wait is at most 100 ms, so the deadline is looked at again even when nothing arrives.
  // Events of other kinds seen here are consumed and not passed on.
  const double deadline = NowSeconds() + timeoutMs / 1e3;
  Event event;
  while (NowSeconds() < deadline) {
    if (!endpoint.Poll(event, WAIT_SLICE_US)) continue;
    if (event.kind == EventKind::CONNECTED) return event.connection;
    // A disconnect before any connection means the attempt failed, so the caller hears at once
    // instead of sitting out the time-out.
    if (event.kind == EventKind::DISCONNECTED) return -1;
  }
  return -1;
}

// The listening side's port, as the child reports it; 0 when it did not.
std::uint16_t ReadPort(ChildProcess& child) {
  std::string line;
  // Blocks until the child has opened its endpoint, which is what makes it possible to connect
  // right afterwards. A child that fails to open writes no port, and that ends here as 0.
  if (!child.Started() || !child.Channel().ReadLine(line, REPLY_TIMEOUT_MS)) return 0;
  const std::string port = Field(line, "port");
  return port.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(port));
}

// The receiving half of a stream: counts payload, checks the order, and reports progress
// to the sender every creditStep bytes so that it can keep a bounded window.
class StreamReceiver {
 public:
  // The first report is due after one full step. The endpoint is held by reference and must
  // outlive this object.
  StreamReceiver(Endpoint& endpoint, int connection, std::uint64_t creditStep)
      : endpoint_(endpoint), connection_(connection), creditStep_(creditStep), nextCredit_(creditStep) {}

  // Takes one event; false once the connection closed.
  bool Take(const Event& event) {
    // Closing of the watched connection is the only event that ends the stream; other events,
    // short messages and other tags are passed over without counting.
    if (event.kind == EventKind::DISCONNECTED && event.connection == connection_) return false;
    if (event.kind != EventKind::MESSAGE || event.length < HEADER_BYTES || event.data[0] != TAG_DATA) return true;
    const std::uint64_t sequence = Get64(event.data + 1);
    // The expected number restarts from what actually came, so one gap counts once: 0, 1, 3, 4
    // gives a single error. A swap counts more: 0, 2, 1, 3 gives three.
    if (sequence != nextSequence_) ++orderErrors_;
    nextSequence_ = sequence + 1;
    // Whole messages are counted, header included, just as the sender adds them up. The two totals
    // must use the same measure or the window would drift.
    received_ += event.length;
    ++messages_;
    const double now = NowSeconds();
    // Zero stands for "no message yet", so the time before the first delivery is not taken for a
    // gap.
    if (lastArrival_ > 0) longestGap_ = std::max(longestGap_, now - lastArrival_);
    lastArrival_ = now;
    if (received_ >= nextCredit_) Report(TAG_CREDIT);
    return true;
  }
  // Tells the sender what arrived; TAG_CREDIT moves the next report on.
  void Report(Tag tag) {
    unsigned char message[HEADER_BYTES];
    message[0] = tag;
    // The report carries the running total, not the amount since the last one, so a newer report
    // fully replaces an older one.
    Put64(message + 1, received_);
    endpoint_.Send(connection_, message, sizeof message);
    // Flushed at once because the sender may be standing still until this message reaches it.
    endpoint_.Flush();
    // The next threshold counts from the bytes really received. With a step of 250000 and a report
    // at 250400, the next is due at 500400.
    if (tag == TAG_CREDIT) nextCredit_ = creditStep_ == NO_CREDIT ? NO_CREDIT : received_ + creditStep_;
  }
  std::uint64_t Received() const { return received_; }
  std::uint64_t Messages() const { return messages_; }
  std::uint64_t OrderErrors() const { return orderErrors_; }
  double LongestGapSeconds() const { return longestGap_; }  // longest time between two deliveries

 private:
  Endpoint& endpoint_;
  int connection_;
  std::uint64_t creditStep_;
  std::uint64_t nextCredit_;
  std::uint64_t received_ = 0;
  std::uint64_t messages_ = 0;
  std::uint64_t nextSequence_ = 0;
  std::uint64_t orderErrors_ = 0;
  double lastArrival_ = 0;
  double longestGap_ = 0;
};

// The sending half: numbered messages while the window allows, up to limit bytes.
class StreamSender {
 public:
  // The message is built once here, and Fill rewrites just its number. A window of 0 means no
  // limit on unreported bytes.
  StreamSender(Endpoint& endpoint, int connection, std::size_t messageBytes, std::uint64_t limit,
               std::uint64_t window)
      : endpoint_(endpoint), connection_(connection), message_(MakeMessage(TAG_DATA, messageBytes)), limit_(limit),
        window_(window) {}

  // Queues what the window allows; false when the library refused a message.
  bool Fill() {
    while (!Blocked()) {
      // The last message shrinks to what is left, but never below the header: with a limit of 2500
      // and 1000-byte messages the lengths are 1000, 1000 and 500. If only 4 bytes were left, 9
      // would be sent, so the total can pass the limit slightly. The subtraction cannot wrap, as
      // Blocked() is true once sent_ reaches limit_.
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(message_.size(), std::max<std::uint64_t>(
                                                                               limit_ - sent_, HEADER_BYTES)));
      Put64(message_.data() + 1, sequence_);
      if (!endpoint_.Send(connection_, message_.data(), length)) return false;
      // Number and byte count move on only after the library took the message, so a refused one
      // leaves no hole in the numbering.
      ++sequence_;
      sent_ += length;
    }
    // One flush after the whole batch, instead of one per message, lets the library group what was
    // queued.
    endpoint_.Flush();
    return true;
  }
  // Takes one event; false once the connection closed.
  bool Take(const Event& event) {
    if (event.kind == EventKind::DISCONNECTED && event.connection == connection_) return false;
    if (event.kind != EventKind::MESSAGE || event.length < HEADER_BYTES) return true;
    // Taking the larger value keeps the window from shrinking if an older total were handled after
    // a newer one.
    if (event.data[0] == TAG_CREDIT) credited_ = std::max(credited_, Get64(event.data + 1));
    if (event.data[0] == TAG_DONE) done_ = true;
    return true;
  }
  // The window is tested before a message is added, so the bytes in flight can exceed it by less
  // than one message: with a window of 1000000 and 999500 unreported, a 1000-byte message still
  // goes out. Credits never exceed sent_, because the receiver counts the same bytes, so the
  // difference does not wrap.
  bool Blocked() const { return sent_ >= limit_ || (window_ != 0 && sent_ - credited_ >= window_); }
  bool Done() const { return done_; }

 private:
  Endpoint& endpoint_;
  int connection_;
  std::vector<unsigned char> message_;
  std::uint64_t limit_;
  std::uint64_t window_;
  std::uint64_t sent_ = 0;
  std::uint64_t credited_ = 0;
  std::uint64_t sequence_ = 0;
  bool done_ = false;
};

std::uint64_t CreditStep(const Options& options) {
  // A quarter of the window gives several reports per window, so the sender can go on before its
  // window is used up. The step must stay no larger than the window, or both sides could wait for
  // each other. A window of 1000000 gives 250000; a window of 3 would give 0 and is raised to 1.
  return options.windowBytes == 0 ? NO_CREDIT : std::max<std::uint64_t>(options.windowBytes / 4, 1);
}

// Waits until the other side closes (or lingerMs passes), so our last messages are acknowledged.
void AwaitClose(Endpoint& endpoint, int connection, int lingerMs) {
  // Polling goes on during the wait so that the library can keep working on the connection; other
  // events are dropped.
  const double deadline = NowSeconds() + lingerMs / 1e3;
  Event event;
  while (NowSeconds() < deadline) {
    if (endpoint.Poll(event, WAIT_SLICE_US) && event.kind == EventKind::DISCONNECTED &&
        event.connection == connection)
      return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Throughput: totalBytes in messageBytes messages, one way.

int RunThroughput(const Options& options) {
  // The fork comes before the parent opens its endpoint, so the child does not inherit the
  // parent's socket. The lambda's captured references point into the child's own copy of the
  // options.
  ChildProcess receiver([&](LineChannel& channel) {
    std::unique_ptr<Endpoint> endpoint = OpenEndpoint(options, 1, true);
    if (endpoint == nullptr) return 1;
    channel.WriteLine("port=" + std::to_string(endpoint->Port()));
    const int connection = AwaitConnection(*endpoint, CONNECT_TIMEOUT_MS);
    if (connection < 0) return 1;
    // Processor time is taken from here on, which leaves out opening the endpoint and waiting for
    // the connection.
    const double cpu0 = ProcessCpuSeconds();
    const double deadline = NowSeconds() + options.deadlineSeconds;
    StreamReceiver stream(*endpoint, connection, CreditStep(options));
    Event event;
    // The test is "at least", since the sender's last message may carry a few bytes more than the
    // total asked for.
    while (stream.Received() < options.totalBytes) {
      if (NowSeconds() > deadline) return 1;
      if (endpoint->Poll(event, WAIT_SLICE_US) && !stream.Take(event)) return 1;
    }
    // Ends the sender's timed loop, so it goes out before the slower work of formatting the
    // report.
    stream.Report(TAG_DONE);
    const double cpu1 = ProcessCpuSeconds();
    channel.WriteLine("recv_cpu_s=" + Fixed(cpu1 - cpu0, 3) + " order_errors=" +
                      std::to_string(stream.OrderErrors()) + " messages=" + std::to_string(stream.Messages()) +
                      " longest_gap_ms=" + Fixed(stream.LongestGapSeconds() * 1e3, 1) + " receiver: " + endpoint->Counters(connection));
    // The child stays until the parent closes: leaving right after the report could cut off a
    // TAG_DONE that is still on its way.
    AwaitClose(*endpoint, connection, REPLY_TIMEOUT_MS);
    endpoint->Close(0);
    return 0;
  });
  const std::uint16_t port = ReadPort(receiver);
  if (port == 0) {
    Fail(options, "throughput", "the receiving process did not start");
    return 1;
  }

  std::unique_ptr<Endpoint> endpoint = OpenEndpoint(options, 1, false);
  // The null test must come first, as the same expression then calls Connect. Failure to open, to
  // start or to complete a connection all end as -1.
  const int connection = endpoint != nullptr && endpoint->Connect(port) ? AwaitConnection(*endpoint, CONNECT_TIMEOUT_MS)
                                                                        : -1;
  if (connection < 0) {
    Fail(options, "throughput", "no connection");
    return 1;
  }
  // The kernel's counter covers the whole machine, so only its change over the run is used, and
  // drops at other programs' sockets are included.
  const std::int64_t drops0 = UdpReceiveBufferDrops();
  const double cpu0 = ProcessCpuSeconds();
  const double t0 = NowSeconds();
  StreamSender stream(*endpoint, connection, options.messageBytes, options.totalBytes, options.windowBytes);
  Event event;
  while (!stream.Done()) {
    if (NowSeconds() - t0 > options.deadlineSeconds) {
      Fail(options, "throughput", "deadline passed");
      return 1;
    }
    if (!stream.Fill()) {
      Fail(options, "throughput", "a send was refused");
      return 1;
    }
    // The poll both brings in credits and gives the library its turn. The 1 ms limit makes the
    // loop come back to its deadline soon even when no event arrives.
    if (endpoint->Poll(event, stream.Blocked() ? BLOCKED_WAIT_US : 0) && !stream.Take(event)) {
      Fail(options, "throughput", "the connection closed");
      return 1;
    }
  }
  // The clock stops when TAG_DONE is seen, so the time covers delivery of every byte plus the way
  // back, not merely the queueing. Time, processor use and counters are read before the wait for
  // the report, and the counters while the connection is still open.
  const double seconds = NowSeconds() - t0;
  const double cpu = ProcessCpuSeconds() - cpu0;
  const std::string counters = endpoint->Counters(connection);
  const std::int64_t drops = UdpReceiveBufferDrops() - drops0;
  std::string report;
  if (!receiver.Channel().ReadLine(report, REPLY_TIMEOUT_MS)) {
    Fail(options, "throughput", "no report from the receiving process");
    return 1;
  }
  // Closed only after the report has been read; this close is what releases the child from
  // AwaitClose.
  endpoint->Close(1000);
  receiver.Wait(REPLY_TIMEOUT_MS);
  // Megabytes are decimal: 1000000000 bytes in 4 seconds is printed as 250.0.
  const double megabytes = static_cast<double>(options.totalBytes) / 1e6;
  std::printf("result scenario=throughput lib=%s message_bytes=%u total_bytes=%" PRIu64 " window_bytes=%" PRIu64
              " seconds=%s mb_per_s=%s send_cpu_s=%s %s sender: %s machine_rcvbuf_drops=%" PRId64 "\n",
              options.library.c_str(), options.messageBytes, options.totalBytes, options.windowBytes,
              Fixed(seconds, 3).c_str(), Fixed(megabytes / seconds, 1).c_str(), Fixed(cpu, 3).c_str(),
              report.c_str(), counters.c_str(), drops);
  // The result line is printed even when messages came out of order, but the return value then
  // marks the run as failed.
  return Field(report, "order_errors") == "0" ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// Round trip: one 100-byte message at a time, echoed by the other process.

int RunRoundTrip(const Options& options) {
  ChildProcess echo([&](LineChannel& channel) {
    std::unique_ptr<Endpoint> endpoint = OpenEndpoint(options, 1, true);
    if (endpoint == nullptr) return 1;
    channel.WriteLine("port=" + std::to_string(endpoint->Port()));
    const int connection = AwaitConnection(*endpoint, CONNECT_TIMEOUT_MS);
    if (connection < 0) return 1;
    const double deadline = NowSeconds() + options.deadlineSeconds;
    Event event;
    while (NowSeconds() < deadline) {
      // The deadline only keeps the child from staying behind; the usual end is the parent's
      // disconnect.
      if (!endpoint->Poll(event, WAIT_SLICE_US)) continue;
      if (event.kind == EventKind::DISCONNECTED) break;
      if (event.kind == EventKind::MESSAGE && event.length > 0 && event.data[0] == TAG_ECHO) {
        // The message goes back unchanged, number included, which lets the parent match each echo
        // to its probe.
        endpoint->Send(connection, event.data, event.length);
        endpoint->Flush();
      }
    }
    endpoint->Close(0);
    return 0;
  });
  const std::uint16_t port = ReadPort(echo);
  if (port == 0) {
    Fail(options, "rtt", "the echoing process did not start");
    return 1;
  }

  std::unique_ptr<Endpoint> endpoint = OpenEndpoint(options, 1, false);
  const int connection = endpoint != nullptr && endpoint->Connect(port) ? AwaitConnection(*endpoint, CONNECT_TIMEOUT_MS)
                                                                        : -1;
  if (connection < 0) {
    Fail(options, "rtt", "no connection");
    return 1;
  }
  std::vector<unsigned char> probe = MakeMessage(TAG_ECHO, SMALL_MESSAGE_BYTES);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(options.count));
  const double cpu0 = ProcessCpuSeconds();
  Event event;
  // Warm-up probes take the same path and merely go unrecorded: with warmup 10 and count 1000,
  // probes 0 to 9 are dropped and 1000 samples remain. The processor time covers both groups.
  for (int i = 0; i < options.warmup + options.count; ++i) {
    Put64(probe.data() + 1, static_cast<std::uint64_t>(i));
    const double sent = NowSeconds();
    endpoint->Send(connection, probe.data(), probe.size());
    // Without a flush the lone probe might sit in a queue, and the sample would show that delay
    // instead of the round trip.
    endpoint->Flush();
    for (;;) {
      if (NowSeconds() - sent > REPLY_TIMEOUT_MS / 1e3) {
        Fail(options, "rtt", "no echo of probe " + std::to_string(i));
        return 1;
      }
      if (!endpoint->Poll(event, WAIT_SLICE_US)) continue;
      if (event.kind == EventKind::DISCONNECTED) {
        Fail(options, "rtt", "the connection closed");
        return 1;
      }
      // The length is compared first, so the tag and number are read only from a message known to
      // hold them. The number makes sure that only the echo of this very probe ends the wait.
      if (event.kind == EventKind::MESSAGE && event.length == probe.size() && event.data[0] == TAG_ECHO &&
          Get64(event.data + 1) == static_cast<std::uint64_t>(i))
        break;
    }
    if (i >= options.warmup) samples.push_back((NowSeconds() - sent) * 1e6);
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  endpoint->Close(1000);
  echo.Wait(REPLY_TIMEOUT_MS);
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double share) {
    // Nearest-rank percentile on the sorted samples, without averaging neighbours. With 200
    // samples, 0.99 gives ceil(198) - 1 = index 197; with 4 samples the median is index 1, the
    // lower of the middle two.
    const auto index = static_cast<std::size_t>(std::ceil(share * static_cast<double>(samples.size()))) - 1;
    return samples[std::min(index, samples.size() - 1)];
  };
  double sum = 0;
  for (double sample : samples) sum += sample;
  std::printf("result scenario=rtt lib=%s message_bytes=%zu count=%zu median_us=%s p99_us=%s mean_us=%s max_us=%s "
              "client_cpu_s=%s\n",
              options.library.c_str(), SMALL_MESSAGE_BYTES, samples.size(), Fixed(at(0.5), 1).c_str(),
              Fixed(at(0.99), 1).c_str(), Fixed(sum / static_cast<double>(samples.size()), 1).c_str(),
              Fixed(samples.back(), 1).c_str(), Fixed(cpu, 3).c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------
// Handshake: `count` connections one after another, each from a fresh endpoint to the same
// accepting process (after `warmup` untimed ones): the time from the connection request to
// the connection being usable on the connecting side.

int RunHandshake(const Options& options) {
  // Worked out before the fork so that both processes agree on how many connections to expect.
  const int total = options.warmup + options.count;
  ChildProcess acceptor([&](LineChannel& channel) {
    std::unique_ptr<Endpoint> endpoint = OpenEndpoint(options, HANDSHAKE_SLOTS, true);
    if (endpoint == nullptr) return 1;
    channel.WriteLine("port=" + std::to_string(endpoint->Port()));
    // Serves until every connection has come and gone (a lost goodbye ends by time-out).
    const double deadline = NowSeconds() + options.deadlineSeconds;
    int closed = 0;
    Event event;
    while (closed < total && NowSeconds() < deadline) {
      // Goodbyes are counted, not arrivals, so the child keeps serving until the last connection
      // has ended too. Connections may overlap here while older ones are still closing.
      if (endpoint->Poll(event, WAIT_SLICE_US) && event.kind == EventKind::DISCONNECTED) ++closed;
    }
    endpoint->Close(0);
    return closed == total ? 0 : 1;
  });
  const std::uint16_t port = ReadPort(acceptor);
  if (port == 0) {
    Fail(options, "handshake", "the accepting process did not start");
    return 1;
  }
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(options.count));
  for (int i = 0; i < total; ++i) {
    // A new endpoint in each round means no connection state is carried over on this side. Opening
    // it happens before t0 and is not part of the sample.
    std::unique_ptr<Endpoint> endpoint = OpenEndpoint(options, 1, false);
    if (endpoint == nullptr) {
      Fail(options, "handshake", "cannot open an endpoint");
      return 1;
    }
    const double t0 = NowSeconds();
    const int connection = endpoint->Connect(port) ? AwaitConnection(*endpoint, CONNECT_TIMEOUT_MS) : -1;
    const double t1 = NowSeconds();
    if (connection < 0) {
      Fail(options, "handshake", "no connection " + std::to_string(i));
      return 1;
    }
    if (i >= options.warmup) samples.push_back((t1 - t0) * 1e6);
    // The goodbye is sent after t1, so its linger does not count in the sample. It also lets the
    // acceptor count this connection without waiting for a time-out.
    endpoint->Close(HANDSHAKE_LINGER_MS);
  }
  acceptor.Wait(REPLY_TIMEOUT_MS);
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double share) {
    // Same nearest-rank rule as in the round trip: with 10 samples, 0.9 gives index 8, the ninth
    // smallest.
    const auto index = static_cast<std::size_t>(std::ceil(share * static_cast<double>(samples.size()))) - 1;
    return samples[std::min(index, samples.size() - 1)];
  };
  std::printf("result scenario=handshake lib=%s count=%zu median_us=%s p90_us=%s min_us=%s max_us=%s\n",
              options.library.c_str(), samples.size(), Fixed(at(0.5), 1).c_str(), Fixed(at(0.9), 1).c_str(),
              Fixed(samples.front(), 1).c_str(), Fixed(samples.back(), 1).c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------
// Impaired: a stream through udp-impair for `seconds`, goodput as a share of the link.

int RunImpaired(const Options& options) {
  if (options.impairPath.empty()) {
    Fail(options, "impaired", "--impair PATH is needed");
    return 2;
  }
  // Rounded up so that a broken last second gets its own bin: 2.5 seconds makes 3 bins.
  const int bins = static_cast<int>(std::ceil(options.seconds));
  ChildProcess receiver([&](LineChannel& channel) {
    std::unique_ptr<Endpoint> endpoint = OpenEndpoint(options, 1, true);
    if (endpoint == nullptr) return 1;
    channel.WriteLine("port=" + std::to_string(endpoint->Port()));
    const int connection = AwaitConnection(*endpoint, CONNECT_TIMEOUT_MS);
    if (connection < 0) return 1;
    const double t0 = NowSeconds();
    StreamReceiver stream(*endpoint, connection, CreditStep(options));
    std::vector<std::uint64_t> perSecond(static_cast<std::size_t>(bins), 0);
    std::uint64_t last = 0;
    Event event;
    for (;;) {
      const double elapsed = NowSeconds() - t0;
      // The run ends by time, not by bytes, measured from the moment the receiver saw the
      // connection.
      if (elapsed >= options.seconds) break;
      if (!endpoint->Poll(event, WAIT_SLICE_US)) continue;
      // Comparing the total before and after Take gives the bytes of this event alone, and zero
      // for an event that carried no stream data.
      const std::uint64_t before = stream.Received();
      if (!stream.Take(event)) return 1;
      // The cap matters for a message handled just past the end: at 10.02 seconds in a 10-second
      // run it goes into bin 9 instead of past the array.
      const auto bin = static_cast<std::size_t>(std::min<double>(NowSeconds() - t0, bins - 1));
      perSecond[bin] += stream.Received() - before;
      // The closing stretch is summed apart, to show the rate after the start-up phase. With
      // seconds 30 and lastSeconds 10 it takes arrivals from 20 seconds on.
      if (NowSeconds() - t0 >= options.seconds - options.lastSeconds) last += stream.Received() - before;
    }
    std::ostringstream timeline;
    for (std::size_t i = 0; i < perSecond.size(); ++i)
      timeline << (i ? "," : "") << Fixed(static_cast<double>(perSecond[i]) * 8 / options.linkBitsPerSecond, 3);
    // Written before the endpoint closes, so a parent that notices the disconnect first can still
    // read the report from the channel.
    channel.WriteLine("bytes=" + std::to_string(stream.Received()) + " last_bytes=" + std::to_string(last) +
                      " order_errors=" + std::to_string(stream.OrderErrors()) + " per_second=" + timeline.str());
    endpoint->Close(0);
    return 0;
  });
  const std::uint16_t receiverPort = ReadPort(receiver);
  if (receiverPort == 0) {
    Fail(options, "impaired", "the receiving process did not start");
    return 1;
  }

  // The relay can only start once the receiver's port is known. Its own listening port is given as
  // 0, so the system picks a free one, which has to be read from the relay's output.
  std::vector<std::string> argv{options.impairPath, "--listen", "127.0.0.1:0", "--target",
                                "127.0.0.1:" + std::to_string(receiverPort)};
  argv.insert(argv.end(), options.impairArgs.begin(), options.impairArgs.end());
  Program relay(argv);
  std::uint16_t relayPort = 0;
  std::string line;
  const std::string marker = "udp-impair: listening on ";
  // Other output lines are skipped until one has the marker. The port follows the last colon,
  // hence the search from the end: the marker itself contains a colon too. A line ending in
  // ":40001" gives 40001.
  while (relay.Started() && relayPort == 0 && relay.ReadLine(line, REPLY_TIMEOUT_MS)) {
    const std::size_t at = line.find(marker);
    const std::size_t colon = line.rfind(':');
    if (at != std::string::npos && colon != std::string::npos && colon > at)
      relayPort = static_cast<std::uint16_t>(std::stoul(line.substr(colon + 1)));
  }
  if (relayPort == 0) {
    Fail(options, "impaired", "udp-impair did not start (" + line + ")");
    return 1;
  }

  std::unique_ptr<Endpoint> endpoint = OpenEndpoint(options, 1, false);
  const int connection =
      endpoint != nullptr && endpoint->Connect(relayPort) ? AwaitConnection(*endpoint, CONNECT_TIMEOUT_MS) : -1;
  if (connection < 0) {
    Fail(options, "impaired", "no connection through the relay");
    return 1;
  }
  // The limit is the largest 64-bit value, so the sender does not run out of data; the receiver's
  // clock decides when the stream is over.
  StreamSender stream(*endpoint, connection, options.messageBytes, ~std::uint64_t{0}, options.windowBytes);
  std::string report;
  Event event;
  const double t0 = NowSeconds();
  double nextLook = t0;
  for (;;) {
    // The channel is looked at every 10 ms at most, and without waiting, so that checking for the
    // report takes little time from sending.
    if (NowSeconds() >= nextLook) {
      if (receiver.Channel().ReadLine(report, 0)) break;
      nextLook = NowSeconds() + 0.01;
      if (NowSeconds() - t0 > options.seconds + REPLY_TIMEOUT_MS / 1e3) {
        Fail(options, "impaired", "no report from the receiving process");
        return 1;
      }
    }
    if (!stream.Fill()) {
      Fail(options, "impaired", "a send was refused");
      return 1;
    }
    // A disconnect is no failure here, since the receiver closes when its time is up. The read
    // after the loop then fetches the report, and only its absence fails the run.
    if (endpoint->Poll(event, stream.Blocked() ? BLOCKED_WAIT_US : 0) && !stream.Take(event)) break;
  }
  if (report.empty() && !receiver.Channel().ReadLine(report, REPLY_TIMEOUT_MS)) {
    Fail(options, "impaired", "no report from the receiving process");
    return 1;
  }
  const std::string counters = endpoint->Counters(connection);
  endpoint->Close(0);
  receiver.Wait(REPLY_TIMEOUT_MS);
  // The relay is stopped after both endpoints are finished, so its closing summary covers the
  // whole exchange. Line breaks become spaces to keep that summary on one output line.
  std::string summary = relay.Interrupt(2000);
  std::replace(summary.begin(), summary.end(), '\n', ' ');
  // Shares are bits received over bits the link could carry: 30000000 bytes in 30 seconds on a 10
  // Mbit/s link is 240 / 300 = 0.8.
  const double bytes = std::stod(Field(report, "bytes"));
  const double lastBytes = std::stod(Field(report, "last_bytes"));
  std::printf("result scenario=impaired lib=%s message_bytes=%u window_bytes=%" PRIu64
              " seconds=%s share=%s last_share=%s %s sender: %s\nrelay %s\n",
              options.library.c_str(), options.messageBytes, options.windowBytes, Fixed(options.seconds, 0).c_str(),
              Fixed(bytes * 8 / (options.linkBitsPerSecond * options.seconds), 4).c_str(),
              Fixed(lastBytes * 8 / (options.linkBitsPerSecond * options.lastSeconds), 4).c_str(), report.c_str(),
              counters.c_str(), summary.c_str());
  return 0;
}

// ---------------------------------------------------------------------------------------
// Many: one accepting side (measured) and `connections` peers sending `rate` small
// messages a second each, spread evenly over time.

namespace {

// Serves every client endpoint that has something to read, waiting at most waitUs for one.
// For a library without descriptors it only sleeps.
void ServeClients(std::vector<std::unique_ptr<Endpoint>>& clients, int epoll, std::int64_t waitUs) {
  if (epoll < 0) {
    if (waitUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(waitUs));
    return;
  }
  epoll_event ready[64];
  // Microseconds are rounded up to whole milliseconds: 250 becomes 1, and 0 stays 0. Rounding down
  // would turn short waits into a busy loop. If more than 64 descriptors are ready, the others are
  // still reported by the next call; on an error the count is negative and the loop is skipped.
  const int count = epoll_wait(epoll, ready, 64, static_cast<int>((waitUs + 999) / 1000));
  Event event;
  for (int i = 0; i < count; ++i) {
    // The stored number is the client's index in the vector, so the order of clients must not
    // change after registration. Each client is polled until it has nothing more, as one readable
    // socket can yield several events.
    while (clients[ready[i].data.u32]->Poll(event, 0)) {
    }
  }
}

}  // namespace

int RunMany(const Options& options) {
  // The count has to fit 16 bits, the type in which an endpoint takes its connection limit.
  const auto total = static_cast<std::uint16_t>(options.connections);
  ChildProcess server([&](LineChannel& channel) {
    // Memory is read before and after opening, so that what the endpoint sets aside up front can
    // be told apart from what the connections add later.
    const std::int64_t rss0 = StatusKiB("VmRSS");
    std::unique_ptr<Endpoint> endpoint = OpenEndpoint(options, total, true);
    if (endpoint == nullptr) return 1;
    const std::int64_t rssOpen = StatusKiB("VmRSS");
    channel.WriteLine("port=" + std::to_string(endpoint->Port()));
    int connected = 0;
    std::uint64_t messages = 0;
    Event event;
    int joins = 0;
    std::string closes;  // reasons of the connections that closed
    // The same handler serves all three phases. connected goes up and down while joins only rises,
    // so an error line can show whether peers never arrived or arrived and were dropped.
    const auto take = [&] {
      if (event.kind == EventKind::CONNECTED) {
        ++connected;
        ++joins;
      }
      if (event.kind == EventKind::DISCONNECTED) {
        --connected;
        if (!closes.empty()) closes += ',';
        closes += std::to_string(event.reason);
      }
      if (event.kind == EventKind::MESSAGE) ++messages;
    };
    double deadline = NowSeconds() + CONNECT_TIMEOUT_MS / 1e3 * 4;
    while (connected < total && NowSeconds() < deadline) {
      if (endpoint->Poll(event, WAIT_SLICE_US)) take();
    }
    if (connected < total) {
      channel.WriteLine("error=only " + std::to_string(connected) + " connected (" + std::to_string(joins) +
                        " joined, closed: " + closes + ")");
      return 1;
    }
    // Tells the parent that the accepting side sees everyone; from then on the parent's limit for
    // the report is counted from this moment.
    channel.WriteLine("connected");
    deadline = NowSeconds() + options.settleSeconds;
    while (NowSeconds() < deadline) {
      if (endpoint->Poll(event, WAIT_SLICE_US)) take();
    }
    // Messages from the settling time are already in the counter, so the measured phase works with
    // the difference.
    const std::uint64_t messages0 = messages;
    const double cpu0 = ProcessCpuSeconds();
    const double t0 = NowSeconds();
    while (NowSeconds() < t0 + options.seconds) {
      if (endpoint->Poll(event, WAIT_SLICE_US)) take();
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double seconds = NowSeconds() - t0;
    const std::int64_t rss = StatusKiB("VmRSS");
    // Processor microseconds per second and connection: 0.5 s of processor time over 10 s with
    // 1000 connections gives 50.
    const double perConnectionCpuUs = cpu / seconds / total * 1e6;
    channel.WriteLine("server_cpu_s=" + Fixed(cpu, 3) + " seconds=" + Fixed(seconds, 2) +
                      " cpu_us_per_s_per_conn=" + Fixed(perConnectionCpuUs, 2) +
                      " messages_per_s=" + Fixed(static_cast<double>(messages - messages0) / seconds, 0) +
                      " connected=" + std::to_string(connected) + " rss_start_kib=" + std::to_string(rss0) +
                      " rss_open_kib=" + std::to_string(rssOpen) + " rss_kib=" + std::to_string(rss) +
                      " hwm_kib=" + std::to_string(StatusKiB("VmHWM")) + " bytes_per_conn=" +
                      std::to_string((rss - rss0) * 1024 / total) + " open_bytes_per_conn=" +
                      std::to_string((rssOpen - rss0) * 1024 / total));
    endpoint->Close(0);
    return 0;
  });
  const std::uint16_t port = ReadPort(server);
  if (port == 0) {
    Fail(options, "many", "the accepting process did not start");
    return 1;
  }

  std::vector<std::unique_ptr<Endpoint>> clients;
  // The value -1 stands for "no descriptors to watch" and makes ServeClients sleep instead of
  // waiting on sockets.
  const int epoll = options.library == "ours" ? -1 : epoll_create1(EPOLL_CLOEXEC);
  for (std::uint16_t i = 0; i < total; ++i) {
    clients.push_back(OpenEndpoint(options, 1, false));
    if (clients.back() == nullptr || !clients.back()->Connect(port)) {
      Fail(options, "many", "client " + std::to_string(i) + " could not start");
      return 1;
    }
    if (epoll >= 0) {
      epoll_event watch{};
      watch.events = EPOLLIN;
      // The index travels with the descriptor, so a ready event leads straight to its client
      // without a search.
      watch.data.u32 = i;
      epoll_ctl(epoll, EPOLL_CTL_ADD, clients.back()->Descriptor(), &watch);
    }
  }
  // A client whose attempt failed tries again, as a real one would; the retries are reported.
  std::vector<int> connection(total, -1);
  int connected = 0;
  int retries = 0;
  std::string failures;
  Event event;
  const double connectDeadline = NowSeconds() + CONNECT_TIMEOUT_MS / 1e3 * 4;
  while (connected < total && NowSeconds() < connectDeadline) {
    // Clients are polled in turn without waiting, since a blocking wait on one would hold up the
    // handshakes of the others. The 1 ms sleep after each pass keeps the loop from spinning.
    for (std::uint16_t i = 0; i < total; ++i) {
      while (clients[i]->Poll(event, 0)) {
        // A negative entry marks a client that is not connected yet, so each client is counted
        // once, and a retry is started only for one that has never connected.
        if (event.kind == EventKind::CONNECTED && connection[i] < 0) {
          connection[i] = event.connection;
          ++connected;
        } else if (event.kind == EventKind::DISCONNECTED && connection[i] < 0) {
          ++retries;
          if (!failures.empty()) failures += ',';
          failures += std::to_string(event.reason);
          clients[i]->Connect(port);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (connected < total) {
    Fail(options, "many", "only " + std::to_string(connected) + " clients connected (" + std::to_string(retries) +
                              " retries, codes " + failures + ")");
    return 1;
  }
  // Taking the allowance back off the deadline gives the moment the polling loop began, so opening
  // the clients is not included.
  const double connectSeconds = NowSeconds() - (connectDeadline - CONNECT_TIMEOUT_MS / 1e3 * 4);

  // Message k goes to client k % total at start + k / (total * rate) seconds.
  std::vector<unsigned char> message = MakeMessage(TAG_DATA, SMALL_MESSAGE_BYTES);
  // With rate 10 and 100 clients the spacing is 1 ms, so each client's turn comes every 100 ms and
  // the load arrives evenly instead of in bursts of 100.
  const double spacing = 1.0 / (options.rate * total);
  const double start = NowSeconds();
  std::uint64_t k = 0;
  double nextSweep = start;
  double serverReady = 0;  // when the accepting side saw every connection
  int lost = 0;            // clients whose connection closed while sending
  std::string report;
  std::string line;
  for (;;) {
    const double now = NowSeconds();
    // Due times are worked out from the start, not from the last send, so delays do not add up.
    // After waking 5 ms late at 1 ms spacing, the loop sends the overdue messages at once and the
    // average rate holds.
    while (start + static_cast<double>(k) * spacing <= now) {
      const std::size_t i = k % total;
      // Each client has its own numbering: with 100 clients, message 250 goes to client 50 as its
      // number 2.
      Put64(message.data() + 1, k / total);
      clients[i]->Send(connection[i], message.data(), message.size());
      clients[i]->Flush();
      ++k;
    }
    if (now >= nextSweep) {
      // Every client's own events (and, for ENet, its timers) at least ten times a second.
      for (auto& client : clients) {
        while (client->Poll(event, 0)) {
          if (event.kind == EventKind::DISCONNECTED) ++lost;
        }
      }
      nextSweep = now + 0.1;
      // Reads without waiting until the channel is empty, as the "connected" line and the report
      // may both be there.
      while (server.Channel().ReadLine(line, 0)) {
        if (line == "connected") serverReady = now;
        if (line.find("server_cpu_s=") != std::string::npos || line.find("error=") != std::string::npos)
          report = line;
      }
      // This leaves the outer loop. Sending has to go on until the report is in, because the
      // server measures under this load and the parent does not know exactly when it finishes.
      if (!report.empty()) break;
      // Two limits apply: 120 seconds until the server has seen every connection, then its
      // settling and measuring time plus 30 seconds. With settling 5 and measuring 10, that is 45
      // seconds after "connected".
      const bool late = serverReady == 0 ? now - start > CONNECT_TIMEOUT_MS / 1e3 * 4
                                         : now - serverReady > options.settleSeconds + options.seconds + 30;
      if (late) {
        Fail(options, "many", serverReady == 0 ? "the accepting side never saw every connection"
                                               : "no report from the accepting process");
        return 1;
      }
    }
    // The clock is read afresh because sending and sweeping took time. A next message that is
    // already due gives a wait of 0, so the clients are served briefly and the loop goes straight
    // on.
    const double wait = start + static_cast<double>(k) * spacing - NowSeconds();
    ServeClients(clients, epoll, wait > 0 ? static_cast<std::int64_t>(wait * 1e6) : 0);
  }
  if (epoll >= 0) ::close(epoll);
  for (auto& client : clients) client->Close(0);
  server.Wait(REPLY_TIMEOUT_MS);
  // An error line from the server is handled only after the clients are closed and the child has
  // been waited for, so this failure leaves no process running.
  if (report.find("error=") != std::string::npos) {
    Fail(options, "many", report);
    return 1;
  }
  std::printf("result scenario=many lib=%s connections=%d rate=%s message_bytes=%zu connect_seconds=%s "
              "connect_retries=%d%s%s lost=%d %s\n",
              options.library.c_str(), options.connections, Fixed(options.rate, 1).c_str(), SMALL_MESSAGE_BYTES,
              Fixed(connectSeconds, 2).c_str(), retries, failures.empty() ? "" : " failure_codes=",
              failures.c_str(), lost, report.c_str());
  return 0;
}

}  // namespace bench
