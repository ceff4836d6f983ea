// Remote calls between two peers over loopback, against plain messages doing the same work.
//
// - One-way: calls with 32 bytes of arguments (reliable ordered, no reply), as many as the
//   callee runs per second; a sender keeps at most WINDOW calls not yet run. The reference
//   sends the same 32 bytes as a plain message (an id byte in front) that the receiver's
//   loop counts.
// - Round trip: a blocking call with 32 bytes of arguments whose function replies with
//   them; the reference sends a plain message and waits for the receiver's loop to echo it.
//   Median and 99th percentile in microseconds are counters.
// The called side runs its application loop on a thread of its own that sleeps in
// WaitForPacket; the calling side is the benchmark's thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "peer/PeerTestSupport.h"

namespace qv::test {
namespace {

constexpr std::uint32_t ARGUMENT_BYTES = 32;
constexpr std::uint64_t WINDOW = 4096;           // calls or messages in flight, one-way
constexpr MessageId PLAIN_MESSAGE = 200;         // the reference's message id
constexpr int SERVE_WAIT_MS = 10;                // longest sleep of the called side's loop

std::atomic<std::uint64_t> callsRun{0};

void Count(CallParameters*) { callsRun.fetch_add(1, std::memory_order_relaxed); }
void Echo(CallParameters* call) { call->reply->AppendBytes(call->input, (call->inputBitLength + 7) / 8); }

// Two connected peers; the callee's application loop on its own thread.
class Pair {
 public:
  Pair() {
    callee_->RegisterCall("Count", Count);
    callee_->RegisterCall("Echo", Echo);
    connected_ = Connect(caller_, callee_);
    calleeAddress_ = callee_.address();
    callerAddress_ = caller_.address();
    server_ = std::thread([this] { Serve(); });
  }
  ~Pair() {
    stop_.store(true);
    server_.join();
  }
  bool connected() const { return connected_; }
  NetPeer& caller() { return caller_.peer(); }
  SystemAddress callee() const { return calleeAddress_; }
  std::uint64_t messagesCounted() const { return messagesCounted_.load(std::memory_order_relaxed); }

 private:
  void Serve() {
    NetPeer& peer = callee_.peer();
    while (!stop_.load()) {
      while (InboundPacket* packet = peer.NextPacket()) {
        if (packet->byteCount > 0 && packet->data[0] == PLAIN_MESSAGE) {
          messagesCounted_.fetch_add(1, std::memory_order_relaxed);
          if (packet->byteCount > ARGUMENT_BYTES + 1)  // the round trip's request: echo it
            peer.SendBytes(packet->data, static_cast<std::int32_t>(packet->byteCount), PRIORITY_HIGH,
                           RELIABLE_ORDERED, 0, callerAddress_, false);
        }
        peer.FreePacket(packet);
      }
      peer.WaitForPacket(SERVE_WAIT_MS);
    }
  }

  TestPeer caller_;
  TestPeer callee_;
  bool connected_ = false;
  SystemAddress calleeAddress_;
  SystemAddress callerAddress_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> messagesCounted_{0};
  std::thread server_;
};

// Waits (briefly napping) until done() or 30 s.
template <class Done>
bool AwaitDone(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

void BM_OneWayCalls(benchmark::State& state) {
  Pair pair;
  if (!pair.connected()) return state.SkipWithError("no connection");
  std::vector<unsigned char> args(ARGUMENT_BYTES, 0xA5);
  const std::uint64_t start = callsRun.load();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (sent - (callsRun.load(std::memory_order_relaxed) - start) >= WINDOW) {
      AwaitDone([&] { return sent - (callsRun.load(std::memory_order_relaxed) - start) < WINDOW / 2; });
    }
    pair.caller().Call("Count", args.data(), ARGUMENT_BYTES * 8, PRIORITY_HIGH, RELIABLE_ORDERED, 0, pair.callee(),
                       false, nullptr, UNASSIGNED_NETWORK_ID, nullptr);
    ++sent;
  }
  if (!AwaitDone([&] { return callsRun.load() - start == sent; })) state.SkipWithError("calls lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

void BM_OneWayPlainMessages(benchmark::State& state) {
  Pair pair;
  if (!pair.connected()) return state.SkipWithError("no connection");
  std::vector<unsigned char> message(ARGUMENT_BYTES + 1, 0xA5);
  message[0] = PLAIN_MESSAGE;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (sent - pair.messagesCounted() >= WINDOW) {
      AwaitDone([&] { return sent - pair.messagesCounted() < WINDOW / 2; });
    }
    pair.caller().SendBytes(message.data(), static_cast<std::int32_t>(message.size()), PRIORITY_HIGH,
                            RELIABLE_ORDERED, 0, pair.callee(), false);
    ++sent;
  }
  if (!AwaitDone([&] { return pair.messagesCounted() == sent; })) state.SkipWithError("messages lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

void ReportLatencies(benchmark::State& state, std::vector<double>& microseconds) {
  if (microseconds.empty()) return;
  std::sort(microseconds.begin(), microseconds.end());
  state.counters["median_us"] = microseconds[microseconds.size() / 2];
  state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

void BM_BlockingCallRoundTrip(benchmark::State& state) {
  Pair pair;
  if (!pair.connected()) return state.SkipWithError("no connection");
  std::vector<unsigned char> args(ARGUMENT_BYTES, 0x3C);
  std::vector<double> latencies;
  for (auto _ : state) {
    BitBuffer reply;
    const auto start = std::chrono::steady_clock::now();
    const bool answered = pair.caller().Call("Echo", args.data(), ARGUMENT_BYTES * 8, PRIORITY_HIGH,
                                             RELIABLE_ORDERED, 0, pair.callee(), false, nullptr,
                                             UNASSIGNED_NETWORK_ID, &reply);
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answered || reply.ByteLength() != ARGUMENT_BYTES) return state.SkipWithError("no reply");
  }
  ReportLatencies(state, latencies);
}

void BM_PlainMessageRoundTrip(benchmark::State& state) {
  Pair pair;
  if (!pair.connected()) return state.SkipWithError("no connection");
  std::vector<unsigned char> request(ARGUMENT_BYTES + 2, 0x3C);  // longer than a one-way message: echoed
  request[0] = PLAIN_MESSAGE;
  std::vector<double> latencies;
  NetPeer& caller = pair.caller();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    caller.SendBytes(request.data(), static_cast<std::int32_t>(request.size()), PRIORITY_HIGH, RELIABLE_ORDERED, 0,
                     pair.callee(), false);
    bool echoed = false;
    const auto end = start + std::chrono::seconds(30);
    while (!echoed && std::chrono::steady_clock::now() < end) {
      caller.WaitForPacket(SERVE_WAIT_MS);
      while (InboundPacket* packet = caller.NextPacket()) {
        echoed = echoed || (packet->byteCount > 0 && packet->data[0] == PLAIN_MESSAGE);
        caller.FreePacket(packet);
      }
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!echoed) return state.SkipWithError("no echo");
  }
  ReportLatencies(state, latencies);
}

BENCHMARK(BM_OneWayCalls)->UseRealTime()->Iterations(200000);
BENCHMARK(BM_OneWayPlainMessages)->UseRealTime()->Iterations(200000);
BENCHMARK(BM_BlockingCallRoundTrip)->UseRealTime()->Iterations(5000);
BENCHMARK(BM_PlainMessageRoundTrip)->UseRealTime()->Iterations(5000);

}  // namespace
}  // namespace qv::test

BENCHMARK_MAIN();
