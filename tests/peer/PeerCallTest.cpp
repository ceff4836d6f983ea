// Remote procedure calls between real peers over loopback: plain and object-bound calls,
// by name and then by number, broadcasts, blocking calls with their replies and deadlines,
// and calls that must run nothing. Blocking calls run on the test's thread while the
// called peer is served by a thread of its own, so every update thread runs meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "peer/CallMessage.h"
#include "peer/PeerTestSupport.h"
#include "serialize/NetworkIDManager.h"
#include "serialize/StringCompressor.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- what the called functions saw ----

struct CallRecord {
  std::string function;                 // which of ours ran
  std::string name;                     // CallParameters::name
  NetPeerInterface* peer = nullptr;     // the peer that ran it
  SystemAddress sender = UNASSIGNED_SYSTEM_ADDRESS;
  std::vector<unsigned char> input;     // the argument bytes
  bool inputNull = true;                // input was null
  std::uint32_t inputBits = 0;
  std::uint32_t timestamp = 0;
  const void* object = nullptr;         // object-bound calls: the object
};

class CallLog {
 public:
  void Add(const char* function, void* object, const CallParameters* call) {
    CallRecord record;
    record.function = function;
    record.name = call->name;
    record.peer = call->peer;
    record.sender = call->sender;
    record.inputNull = call->input == nullptr;
    if (call->input != nullptr) record.input.assign(call->input, call->input + (call->inputBitLength + 7) / 8);
    record.inputBits = call->inputBitLength;
    record.timestamp = call->timestamp;
    record.object = object;
    std::lock_guard<std::mutex> guard(lock_);
    records_.push_back(std::move(record));
  }
  std::vector<CallRecord> Records() {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
  }
  std::size_t Count(const std::string& function, const NetPeerInterface* peer = nullptr) {
    std::lock_guard<std::mutex> guard(lock_);
    std::size_t count = 0;
    for (const CallRecord& r : records_) count += r.function == function && (peer == nullptr || r.peer == peer);
    return count;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    records_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<CallRecord> records_;
};

CallLog& Log() {
  static CallLog log;
  return log;
}

// Echo: records, and replies with its arguments reversed byte by byte.
void Echo(CallParameters* call) {
  Log().Add("Echo", nullptr, call);
  const std::uint32_t bytes = (call->inputBitLength + 7) / 8;
  for (std::uint32_t i = bytes; i > 0; --i) call->reply->Append<std::uint8_t>(call->input[i - 1]);
}
void Note(CallParameters* call) { Log().Add("Note", nullptr, call); }

// Extra work for the called side, set by a test before the call (read on the serving thread).
std::function<void(CallParameters*)>& NoteHook() {
  static std::function<void(CallParameters*)> hook;
  return hook;
}
void Hooked(CallParameters* call) {
  Log().Add("Hooked", nullptr, call);
  if (NoteHook()) NoteHook()(call);
}

// An object remote calls can name.
class Door : public NetworkIDObject {
 public:
  explicit Door(int number) : number_(number) {}
  int number() const { return number_; }

 private:
  int number_;
};
void OpenDoor(void* object, CallParameters* call) {
  auto* door = static_cast<Door*>(static_cast<NetworkIDObject*>(object));
  Log().Add("OpenDoor", door, call);
  call->reply->Append<std::int32_t>(door->number());
}

// ---- a peer served by a thread of its own ----

// Runs a TestPeer's application side on a thread: drains it while idle and runs the work
// handed to it there, so the test's thread can block in a call to it.
class PeerThread {
 public:
  explicit PeerThread(TestPeer& peer) : peer_(peer), thread_([this] { Loop(); }) {}
  ~PeerThread() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    thread_.join();
  }
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;

  // Runs work on the peer's thread and waits until it is done.
  void Run(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    {
      std::lock_guard<std::mutex> guard(lock_);
      work_.push_back([&] {
        work();
        done.store(true);
      });
    }
    while (!done.load()) std::this_thread::sleep_for(1ms);
  }
  // Hands work to the peer's thread and returns at once.
  void Post(std::function<void()> work) {
    std::lock_guard<std::mutex> guard(lock_);
    work_.push_back(std::move(work));
  }

 private:
  void Loop() {
    for (;;) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (stop_ && work_.empty()) return;
        work.swap(work_);
      }
      for (auto& item : work) item();
      peer_.Drain();
      peer_->WaitForPacket(2);
    }
  }

  TestPeer& peer_;
  std::mutex lock_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
  std::thread thread_;
};

// Records the call messages the plug-in sees before the peer runs them, and how often
// each packet was offered.
class CallWatcher : public PluginInterface {
 public:
  PluginVerdict HandleMessage(NetPeerInterface*, InboundPacket* packet) override {
    std::lock_guard<std::mutex> guard(lock_);
    offered_.emplace_back(packet->data, packet->data + packet->byteCount);
    return PLUGIN_CONTINUE;
  }
  std::vector<std::vector<unsigned char>> Offered() {
    std::lock_guard<std::mutex> guard(lock_);
    return offered_;
  }
  std::vector<std::vector<unsigned char>> Calls() {
    std::vector<std::vector<unsigned char>> calls;
    for (auto& bytes : Offered()) {
      if (!bytes.empty() && bytes[0] == MSG_REMOTE_CALL) calls.push_back(bytes);
    }
    return calls;
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<unsigned char>> offered_;
};

// A call message's name bit: true when it carries the name as text.
bool NamedByText(const std::vector<unsigned char>& call) { return call.size() > 1 && (call[1] & 0x80) != 0; }

// A call message naming call number `number`, for CallNameOf.
std::vector<unsigned char> CallByNumber(std::uint8_t number) {
  StringCompressorReference compressor;
  CallRequest request;
  request.name = "x";
  request.number = number;
  BitBuffer message;
  WriteCallMessage(request, message);
  return {message.Data(), message.Data() + message.ByteLength()};
}

class PeerCall : public testing::Test {
 protected:
  void SetUp() override {
    Log().Clear();
    NoteHook() = nullptr;
    ASSERT_TRUE(caller_.started() && callee_.started());
    ASSERT_TRUE(Connect(caller_, callee_));
    calleeAddress_ = callee_.address();
    callerAddress_ = caller_.address();
    callee_->RegisterCall("Echo", Echo);
    callee_->RegisterCall("Note", Note);
    callee_->RegisterCall("Hooked", Hooked);
    caller_->RegisterCall("Note", Note);
  }
  void TearDown() override { NoteHook() = nullptr; }

  // A call from the caller to the callee (priority high, reliable ordered on channel 0).
  bool CallCallee(const char* name, const std::vector<unsigned char>& args, BitBuffer* reply,
                  DeliveryKind delivery = RELIABLE_ORDERED, NetworkID object = UNASSIGNED_NETWORK_ID,
                  std::uint32_t* timestamp = nullptr) {
    return caller_->Call(name, args.empty() ? nullptr : args.data(), static_cast<std::uint32_t>(args.size() * 8),
                         PRIORITY_HIGH, delivery, 0, calleeAddress_, false, timestamp, object, reply);
  }

  TestPeer caller_;
  TestPeer callee_;
  SystemAddress calleeAddress_;
  SystemAddress callerAddress_;
};

TEST_F(PeerCall, CallsWithAndWithoutArgumentsArriveAsSent) {
  ASSERT_TRUE(CallCallee("Note", {}, nullptr));
  ASSERT_TRUE(CallCallee("Note", {1, 2, 3}, nullptr));
  const unsigned char bits[] = {0xF0};
  ASSERT_TRUE(caller_->Call("Note", bits, 3, PRIORITY_HIGH, RELIABLE_ORDERED, 0, calleeAddress_, false, nullptr,
                            UNASSIGNED_NETWORK_ID, nullptr));
  ASSERT_TRUE(WaitUntil([] { return Log().Count("Note") == 3; }, {&caller_, &callee_}));
  const std::vector<CallRecord> records = Log().Records();
  EXPECT_TRUE(records[0].inputNull);  // no arguments: no input at all
  EXPECT_EQ(records[0].inputBits, 0u);
  EXPECT_EQ(records[1].input, (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_EQ(records[1].inputBits, 24u);
  EXPECT_EQ(records[2].inputBits, 3u);
  EXPECT_EQ(records[2].input[0] & 0xE0, 0xE0);  // left-aligned: the high bits of the byte
  for (const CallRecord& r : records) {
    EXPECT_EQ(r.name, "Note");
    EXPECT_EQ(r.sender, callerAddress_);
    EXPECT_EQ(r.peer, &callee_.peer());
    EXPECT_EQ(r.timestamp, 0u);
  }
  // Call packets are the peer's: the application never sees them.
  EXPECT_EQ(callee_.Count(MSG_REMOTE_CALL), 0u);
}

TEST_F(PeerCall, EachSideCallsTheOthersFunctionsWithAndWithoutReplies) {
  PeerThread served(callee_);
  BitBuffer reply;
  ASSERT_TRUE(CallCallee("Echo", {1, 2, 3, 4}, &reply));
  ASSERT_EQ(reply.ByteLength(), 4u);
  EXPECT_EQ(std::vector<unsigned char>(reply.Data(), reply.Data() + 4), (std::vector<unsigned char>{4, 3, 2, 1}));
  BitBuffer empty;
  ASSERT_TRUE(CallCallee("Echo", {}, &empty));  // a reply with nothing in it still ends the wait
  EXPECT_EQ(empty.BitLength(), 0u);

  // Now the other way: the callee blocks on its thread while the test's thread serves.
  caller_->RegisterCall("Echo", Echo);
  std::atomic<bool> done{false};
  bool result = false;
  BitBuffer back;
  served.Post([&] {
    const unsigned char args[] = {9, 8};
    result = callee_->Call("Echo", args, 16, PRIORITY_HIGH, RELIABLE, 0, callerAddress_, false, nullptr,
                           UNASSIGNED_NETWORK_ID, &back);
    callee_->Call("Note", nullptr, 0, PRIORITY_HIGH, RELIABLE, 0, callerAddress_, false, nullptr,
                  UNASSIGNED_NETWORK_ID, nullptr);
    done.store(true);
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load() && Log().Count("Note", &caller_.peer()) == 1; }, {&caller_}));
  EXPECT_TRUE(result);
  EXPECT_EQ(std::vector<unsigned char>(back.Data(), back.Data() + back.ByteLength()),
            (std::vector<unsigned char>{8, 9}));
}

TEST_F(PeerCall, TheFirstCallOfANameGoesByTextTheNextByTheNumberTheCalleeSent) {
  CallWatcher watcher;
  callee_->AddPlugin(&watcher);
  // The callee's numbers: Echo 0, Note 1, Hooked 2.
  const std::vector<unsigned char> byNumber = CallByNumber(1);
  EXPECT_STREQ(callee_->CallNameOf(byNumber.data(), static_cast<std::uint32_t>(byNumber.size() * 8),
                                   UNASSIGNED_SYSTEM_ADDRESS),
               "Note");
  // The caller knows no number of the callee's yet.
  EXPECT_STREQ(caller_->CallNameOf(byNumber.data(), static_cast<std::uint32_t>(byNumber.size() * 8), calleeAddress_),
               "[UNKNOWN]");

  ASSERT_TRUE(CallCallee("Note", {7}, nullptr));
  ASSERT_TRUE(WaitUntil([] { return Log().Count("Note") == 1; }, {&caller_, &callee_}));
  // MSG_CALL_INDEX came back and the caller keeps the number for this connection.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return std::string(caller_->CallNameOf(byNumber.data(), static_cast<std::uint32_t>(byNumber.size() * 8),
                                               calleeAddress_)) == "Note";
      },
      {&caller_, &callee_}));
  ASSERT_TRUE(CallCallee("Note", {8}, nullptr));
  ASSERT_TRUE(WaitUntil([] { return Log().Count("Note") == 2; }, {&caller_, &callee_}));

  const auto calls = watcher.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(NamedByText(calls[0]));
  EXPECT_STREQ(callee_->CallNameOf(calls[0].data(), static_cast<std::uint32_t>(calls[0].size() * 8), callerAddress_),
               "Note");
  EXPECT_FALSE(NamedByText(calls[1]));
  EXPECT_LT(calls[1].size(), calls[0].size());
  EXPECT_STREQ(callee_->CallNameOf(calls[1].data(), static_cast<std::uint32_t>(calls[1].size() * 8),
                                   UNASSIGNED_SYSTEM_ADDRESS),
               "Note");
  EXPECT_EQ(Log().Records()[1].input, std::vector<unsigned char>{8});
  callee_->RemovePlugin(&watcher);
}

TEST_F(PeerCall, ObjectBoundCallsReachTheNamedObjectAndNothingOnceItIsGone) {
  NetworkIDManager objects;
  callee_->SetIdManager(&objects);
  EXPECT_EQ(callee_->IdManager(), &objects);
  callee_->RegisterMemberCall("Door.Open", OpenDoor);
  Door front(1);
  auto back = std::make_unique<Door>(2);
  ASSERT_TRUE(objects.Register(front, 10));
  ASSERT_TRUE(objects.Register(*back, 11));
  PeerThread served(callee_);
  caller_->SetCallReplyTimeout(500);

  BitBuffer reply;
  ASSERT_TRUE(CallCallee("Door.Open", {}, &reply, RELIABLE_ORDERED, NetworkID{UNASSIGNED_SYSTEM_ADDRESS, 11}));
  std::int32_t opened = 0;
  ASSERT_TRUE(reply.Extract(opened));
  EXPECT_EQ(opened, 2);
  const auto records = Log().Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].object, back.get());

  back.reset();  // leaves the table
  struct Case {
    const char* what;
    const char* name;
    NetworkID object;
  };
  const Case refused[] = {
      {"destroyed object", "Door.Open", NetworkID{UNASSIGNED_SYSTEM_ADDRESS, 11}},
      {"never registered object", "Door.Open", NetworkID{UNASSIGNED_SYSTEM_ADDRESS, 12}},
      {"object-bound call without an object", "Door.Open", UNASSIGNED_NETWORK_ID},
      {"plain call with an object", "Echo", NetworkID{UNASSIGNED_SYSTEM_ADDRESS, 10}},
      {"unknown name", "Door.Close", NetworkID{UNASSIGNED_SYSTEM_ADDRESS, 10}},
  };
  for (const Case& c : refused) {
    BitBuffer none;
    // Refused calls run nothing and send no reply: the caller's wait ends at its deadline.
    EXPECT_FALSE(CallCallee(c.name, {1}, &none, RELIABLE_ORDERED, c.object)) << c.what;
    EXPECT_EQ(none.BitLength(), 0u) << c.what;
  }
  ASSERT_TRUE(CallCallee("Door.Open", {}, &reply, RELIABLE_ORDERED, NetworkID{UNASSIGNED_SYSTEM_ADDRESS, 10}));
  const auto after = Log().Records();
  ASSERT_EQ(after.size(), 2u);  // only the call to the front door ran
  EXPECT_EQ(after[1].object, &front);
  callee_->SetIdManager(nullptr);
}

TEST_F(PeerCall, ABlockingCallEndsFalseWhenTheTargetGoesAway) {
  struct Case {
    const char* what;
    bool goodbye;  // the callee says goodbye during the call; else it is gone silently before it
  };
  for (const Case c : {Case{"goodbye", true}, Case{"silence", false}}) {
    TestPeer callee;
    ASSERT_TRUE(Connect(caller_, callee)) << c.what;
    const SystemAddress calleeAddress = callee.address();
    caller_->SetLinkTimeout(1000, calleeAddress);
    caller_->SetCallReplyTimeout(20000);
    // The callee never runs the call (nobody takes its packets).
    if (!c.goodbye) callee->Stop(0, 0);
    std::thread leaver([&] {
      std::this_thread::sleep_for(300ms);
      if (c.goodbye) callee->Stop(1000, 0);
    });
    BitBuffer reply;
    const auto start = Clock::now();
    EXPECT_FALSE(caller_->Call("Echo", nullptr, 0, PRIORITY_HIGH, RELIABLE, 0, calleeAddress, false, nullptr,
                               UNASSIGNED_NETWORK_ID, &reply))
        << c.what;
    const auto waited = Clock::now() - start;
    leaver.join();
    EXPECT_GE(waited, 250ms) << c.what;
    EXPECT_LT(waited, 12s) << c.what;  // the link going away ends it, not the 20 s deadline
  }
}

TEST_F(PeerCall, ABlockingCallThatGetsNoReplyEndsFalseAtItsDeadline) {
  struct Case {
    const char* what;
    DeliveryKind delivery;
    bool broadcast;
    TimeMs timeoutMs;                // SetCallReplyTimeout
    std::chrono::milliseconds least;  // the wait lasts at least this long
  };
  const Case cases[] = {
      {"reliable, name the callee lacks", RELIABLE_ORDERED, false, 400, 400ms},
      {"unreliable to one system", UNRELIABLE, false, DEFAULT_CALL_REPLY_TIMEOUT_MS, 1500ms},
      {"unreliable broadcast", UNRELIABLE, true, DEFAULT_CALL_REPLY_TIMEOUT_MS, 1500ms},
  };
  PeerThread served(callee_);
  for (const Case& c : cases) {
    caller_->SetCallReplyTimeout(c.timeoutMs);
    BitBuffer reply;
    const auto start = Clock::now();
    EXPECT_FALSE(caller_->Call("Missing", nullptr, 0, PRIORITY_HIGH, c.delivery, 0,
                               c.broadcast ? UNASSIGNED_SYSTEM_ADDRESS : calleeAddress_, c.broadcast, nullptr,
                               UNASSIGNED_NETWORK_ID, &reply))
        << c.what;
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, c.least - 5ms) << c.what;
    EXPECT_LT(waited, c.least + 3s) << c.what;
  }
  EXPECT_EQ(Log().Records().size(), 0u);
}

TEST_F(PeerCall, WhileACallWaitsArrivalsPassThePluginsOnceAndReachTheApplicationInOrder) {
  CallWatcher watcher;
  caller_->AddPlugin(&watcher);
  constexpr int MESSAGES = 20;
  NoteHook() = [this](CallParameters*) {
    // The callee sends ordered messages and calls back before its reply leaves.
    for (int i = 0; i < MESSAGES; ++i) {
      const unsigned char message[] = {200, static_cast<unsigned char>(i)};
      callee_->SendBytes(message, sizeof message, PRIORITY_HIGH, RELIABLE_ORDERED, 0, callerAddress_, false);
    }
    callee_->Call("Note", nullptr, 0, PRIORITY_HIGH, RELIABLE_ORDERED, 0, callerAddress_, false, nullptr,
                  UNASSIGNED_NETWORK_ID, nullptr);
    std::this_thread::sleep_for(200ms);  // so the messages are there well before the reply
  };
  PeerThread served(callee_);
  BitBuffer reply;
  ASSERT_TRUE(CallCallee("Hooked", {}, &reply));
  // The call that came in meanwhile has not run inside the blocking call.
  EXPECT_EQ(Log().Count("Note", &caller_.peer()), 0u);
  // They were offered while the call waited.
  EXPECT_GE(watcher.Offered().size(), static_cast<std::size_t>(MESSAGES));

  ASSERT_TRUE(WaitUntil([&] { return caller_.Count(200) == MESSAGES && Log().Count("Note", &caller_.peer()) == 1; },
                        {&caller_}));
  int next = 0;
  for (const Received& r : caller_.received) {
    if (r.Id() == 200) {
      EXPECT_EQ(r.bytes[1], next++);
    }
  }
  // Every packet was offered to the plug-in exactly once.
  std::size_t offered200 = 0;
  for (const auto& bytes : watcher.Offered()) offered200 += bytes[0] == 200;
  EXPECT_EQ(offered200, static_cast<std::size_t>(MESSAGES));
  EXPECT_EQ(watcher.Calls().size(), 1u);
  caller_->RemovePlugin(&watcher);
}

TEST_F(PeerCall, AReplyCountsOnlyFromTheSystemThatWasAsked) {
  TestPeer other;
  ASSERT_TRUE(Connect(other, caller_));
  const SystemAddress callerAddress = callerAddress_;
  // Before the callee answers, a third system sends a reply of its own.
  NoteHook() = [&other, callerAddress](CallParameters*) {
    const unsigned char forged[] = {MSG_REMOTE_CALL_REPLY, 'f', 'a', 'k', 'e'};
    other->SendBytes(forged, sizeof forged, PRIORITY_HIGH, RELIABLE, 0, callerAddress, false);
    std::this_thread::sleep_for(200ms);
    // (the callee's own reply carries what its function wrote: nothing)
  };
  PeerThread served(callee_);
  BitBuffer reply;
  reply.Append<std::uint8_t>('r');
  ASSERT_TRUE(CallCallee("Hooked", {}, &reply));
  EXPECT_EQ(reply.BitLength(), 8u);  // the forged bytes were not appended
}

TEST_F(PeerCall, ABroadcastReachesEverySystemButTheOneLeftOut) {
  TestPeer third;
  TestPeer fourth;
  ASSERT_TRUE(Connect(third, caller_));
  ASSERT_TRUE(Connect(fourth, caller_));
  for (TestPeer* peer : {&third, &fourth}) (*peer)->RegisterCall("Note", Note);
  const std::vector<unsigned char> args(32, 0x5C);
  std::uint32_t time = MonotonicMilliseconds();
  ASSERT_TRUE(caller_->Call("Note", args.data(), 256, PRIORITY_HIGH, RELIABLE_ORDERED, 0, UNASSIGNED_SYSTEM_ADDRESS,
                            true, &time, UNASSIGNED_NETWORK_ID, nullptr));
  ASSERT_TRUE(WaitUntil([] { return Log().Count("Note") == 3; }, {&caller_, &callee_, &third, &fourth}));
  // Left out: the callee.
  ASSERT_TRUE(caller_->Call("Note", args.data(), 256, PRIORITY_HIGH, RELIABLE_ORDERED, 0, calleeAddress_, true,
                            nullptr, UNASSIGNED_NETWORK_ID, nullptr));
  ASSERT_TRUE(WaitUntil([] { return Log().Count("Note") == 5; }, {&caller_, &callee_, &third, &fourth}));
  std::this_thread::sleep_for(100ms);
  for (TestPeer* peer : {&caller_, &callee_, &third, &fourth}) peer->Drain();
  EXPECT_EQ(Log().Count("Note"), 5u);
  EXPECT_EQ(Log().Count("Note", &callee_.peer()), 1u);
  EXPECT_EQ(Log().Count("Note", &third.peer()), 2u);
  EXPECT_EQ(Log().Count("Note", &fourth.peer()), 2u);
  const std::vector<CallRecord> records = Log().Records();
  for (const CallRecord& r : records) {
    EXPECT_EQ(r.input, args);
    EXPECT_EQ(r.sender, callerAddress_);
  }
  // The time prefix arrives in each receiver's clock (one process here, so the same clock).
  for (const CallRecord& r : records) {
    if (r.timestamp == 0) continue;
    EXPECT_LT(static_cast<std::int32_t>(r.timestamp - time), 100);
    EXPECT_GT(static_cast<std::int32_t>(r.timestamp - time), -100);
  }
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const CallRecord& r) { return r.timestamp != 0; }), 3);
  // Nobody left to call.
  TestPeer alone;
  EXPECT_FALSE(alone->Call("Note", nullptr, 0, PRIORITY_HIGH, RELIABLE, 0, UNASSIGNED_SYSTEM_ADDRESS, true, nullptr,
                           UNASSIGNED_NETWORK_ID, nullptr));
}

TEST_F(PeerCall, CallArgumentRules) {
  const std::string longest(MAX_CALL_NAME_CHARS, 'n');
  const std::string tooLong(MAX_CALL_NAME_CHARS + 1, 'n');
  callee_->RegisterCall(longest.c_str(), Note);
  callee_->RegisterCall(tooLong.c_str(), Echo);  // could never be called: not registered
  const unsigned char byte = 1;
  struct Case {
    const char* what;
    const char* name;
    const unsigned char* args;
    std::uint32_t bits;
    SystemAddress address;
    bool broadcast;
    bool accepted;
  };
  const SystemAddress nobody{LOOPBACK, 9};
  const Case cases[] = {
      {"null name", nullptr, nullptr, 0, calleeAddress_, false, false},
      {"empty name", "", nullptr, 0, calleeAddress_, false, false},
      {"name too long", tooLong.c_str(), nullptr, 0, calleeAddress_, false, false},
      {"bits without arguments", "Note", nullptr, 8, calleeAddress_, false, false},
      {"system not connected", "Note", &byte, 8, nobody, false, false},
      {"unassigned address", "Note", &byte, 8, UNASSIGNED_SYSTEM_ADDRESS, false, false},
      {"longest name", longest.c_str(), &byte, 8, calleeAddress_, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caller_->Call(c.name, c.args, c.bits, PRIORITY_HIGH, RELIABLE_ORDERED, 0, c.address, c.broadcast,
                            nullptr, UNASSIGNED_NETWORK_ID, nullptr),
              c.accepted)
        << c.what;
  }
  BitBuffer args;
  args.Append<std::uint16_t>(0xBEEF);
  EXPECT_TRUE(caller_->CallBuffer("Note", &args, PRIORITY_HIGH, RELIABLE_ORDERED, 0, calleeAddress_, false, nullptr,
                                  UNASSIGNED_NETWORK_ID, nullptr));
  EXPECT_TRUE(caller_->CallBuffer("Note", nullptr, PRIORITY_HIGH, RELIABLE_ORDERED, 0, calleeAddress_, false,
                                  nullptr, UNASSIGNED_NETWORK_ID, nullptr));
  ASSERT_TRUE(WaitUntil([] { return Log().Records().size() == 3; }, {&caller_, &callee_}));
  const auto records = Log().Records();
  EXPECT_EQ(records[0].name, longest);
  EXPECT_EQ(records[1].input, (std::vector<unsigned char>{0xEF, 0xBE}));
  EXPECT_TRUE(records[2].inputNull);

  // Unregistered names run nothing.
  callee_->UnregisterCall("Note");
  ASSERT_TRUE(CallCallee("Note", {1}, nullptr));  // by text or by number: refused either way
  std::this_thread::sleep_for(100ms);
  callee_.Drain();
  EXPECT_EQ(Log().Records().size(), 3u);
}

// Calls handed straight to a running peer as local packets: what it must refuse.
class PeerCallReceipt : public testing::Test {
 protected:
  void SetUp() override {
    Log().Clear();
    ASSERT_TRUE(peer_.started());
    peer_->RegisterCall("Note", Note);                 // number 0
    peer_->RegisterMemberCall("Door.Open", OpenDoor);  // number 1
    peer_->SetIdManager(&objects_);
    ASSERT_TRUE(objects_.Register(door_, 5));
  }
  void TearDown() override { peer_->SetIdManager(nullptr); }

  // Queues bytes as a packet from a stranger and lets NextPacket run it; true when it ran.
  bool Runs(const std::vector<unsigned char>& bytes) {
    const std::size_t before = Log().Records().size();
    InboundPacket* packet = peer_->MakePacket(static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->bitCount = static_cast<std::uint32_t>(bytes.size() * 8);
    packet->sender = SystemAddress{LOOPBACK, 7};
    packet->senderIndex = 0;
    peer_->QueueLocalPacket(packet, false);
    EXPECT_EQ(peer_->NextPacket(), nullptr);  // call packets never reach the application
    return Log().Records().size() > before;
  }
  static std::vector<unsigned char> Message(const CallRequest& request) {
    StringCompressorReference compressor;
    BitBuffer message;
    WriteCallMessage(request, message);
    return {message.Data(), message.Data() + message.ByteLength()};
  }

  TestPeer peer_;
  NetworkIDManager objects_;
  Door door_{5};
};

TEST_F(PeerCallReceipt, OnlyWellFormedCallsOfRegisteredNamesRun) {
  const unsigned char args[4] = {1, 2, 3, 4};
  CallRequest plain;
  plain.name = "Note";
  plain.arguments = args;
  plain.argumentBits = 32;
  ASSERT_TRUE(Runs(Message(plain)));
  CallRequest member = plain;
  member.name = "Door.Open";
  member.objectId = NetworkID{UNASSIGNED_SYSTEM_ADDRESS, 5};
  ASSERT_TRUE(Runs(Message(member)));
  EXPECT_EQ(Log().Records().back().object, &door_);

  std::vector<unsigned char> cutArguments = Message(plain);
  cutArguments.pop_back();  // announces 32 bits, carries fewer
  CallRequest byNumber = plain;
  byNumber.number = 0;
  CallRequest freeNumber = plain;
  freeNumber.number = 2;
  CallRequest noCallNumber = plain;
  noCallNumber.number = NO_CALL_NUMBER - 1;
  CallRequest unknown = plain;
  unknown.name = "Notes";
  CallRequest memberPlain = member;
  memberPlain.objectId = UNASSIGNED_NETWORK_ID;
  CallRequest plainWithObject = plain;
  plainWithObject.objectId = NetworkID{UNASSIGNED_SYSTEM_ADDRESS, 5};
  CallRequest noObject = member;
  noObject.objectId = NetworkID{UNASSIGNED_SYSTEM_ADDRESS, 6};
  // Name bit 0, number 0, no reply, 0xFFFFFFFF argument bits announced, no object.
  BitBuffer huge;
  huge.Append<std::uint8_t>(MSG_REMOTE_CALL);
  huge.AppendZero();
  huge.AppendPackedValue(std::uint8_t{0});
  huge.AppendZero();
  huge.AppendPackedValue(std::uint32_t{0xFFFFFFFFu});
  huge.AppendZero();
  huge.Append<std::uint32_t>(0);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
  };
  const Case refused[] = {
      {"arguments cut short", cutArguments},
      {"free number", Message(freeNumber)},
      {"number never used", Message(noCallNumber)},
      {"unknown name", Message(unknown)},
      {"object-bound without object", Message(memberPlain)},
      {"plain with object", Message(plainWithObject)},
      {"object not in the table", Message(noObject)},
      {"identifier only", {MSG_REMOTE_CALL}},
      {"time prefix only", {MSG_TIME_PREFIX, 0, 0, 0, 0, MSG_REMOTE_CALL}},
      {"four gigabits announced", {huge.Data(), huge.Data() + huge.ByteLength()}},
  };
  for (const Case& c : refused) EXPECT_FALSE(Runs(c.bytes)) << c.what;
  EXPECT_TRUE(Runs(Message(byNumber)));
  peer_->SetIdManager(nullptr);
  EXPECT_FALSE(Runs(Message(member))) << "no object table";
}

TEST_F(PeerCallReceipt, CallNameOfTellsTheNameOrUnknown) {
  CallRequest text;
  text.name = "Anything";
  const auto byText = Message(text);
  EXPECT_STREQ(peer_->CallNameOf(byText.data(), static_cast<std::uint32_t>(byText.size() * 8), SystemAddress{LOOPBACK, 7}),
               "Anything");
  const auto one = CallByNumber(1);
  EXPECT_STREQ(peer_->CallNameOf(one.data(), static_cast<std::uint32_t>(one.size() * 8), UNASSIGNED_SYSTEM_ADDRESS),
               "Door.Open");
  const auto three = CallByNumber(3);
  EXPECT_STREQ(peer_->CallNameOf(three.data(), static_cast<std::uint32_t>(three.size() * 8), UNASSIGNED_SYSTEM_ADDRESS),
               "[UNKNOWN]");
  EXPECT_STREQ(peer_->CallNameOf(one.data(), static_cast<std::uint32_t>(one.size() * 8), SystemAddress{LOOPBACK, 7}),
               "[UNKNOWN]");  // no connection with that system
  const unsigned char plain[] = {200, 1, 2};
  EXPECT_STREQ(peer_->CallNameOf(plain, 24, UNASSIGNED_SYSTEM_ADDRESS), "[UNKNOWN]");
  EXPECT_STREQ(peer_->CallNameOf(nullptr, 0, UNASSIGNED_SYSTEM_ADDRESS), "[UNKNOWN]");
}

TEST_F(PeerCallReceipt, AFunctionMayUnregisterItselfWhileItRuns) {
  static TestPeer* running = nullptr;
  running = &peer_;
  peer_->RegisterCall("Once", [](CallParameters* call) {
    Log().Add("Once", nullptr, call);
    (*running)->UnregisterCall("Once");
    EXPECT_STREQ(call->name, "Once");  // still readable
  });
  CallRequest once;
  once.name = "Once";
  EXPECT_TRUE(Runs(Message(once)));
  EXPECT_FALSE(Runs(Message(once)));
}

}  // namespace
}  // namespace qv::test
