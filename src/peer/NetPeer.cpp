// NetPeer: construction, start-up, connection attempts, closing and shutdown, plug-ins and
// the local address list.
#include "peer/NetPeer.h"

#include <cstring>
#include <new>
#include <system_error>

#include "peer/MessageIdentifiers.h"
#include "peer/PluginInterface.h"
#include "platform/Assert.h"
#include "platform/MemoryHooks.h"
#include "serialize/StringCompressor.h"

namespace qv {

const unsigned char OFFLINE_MARKER[OFFLINE_MARKER_BYTES] = {0x00, 0xFF, 0x00, 0xFF, 0xFE, 0xFE, 0xFE, 0xFE,
                                                            0xFD, 0xFD, 0xFD, 0xFD, 0x78, 0x56, 0x34, 0x12};

// Three-way order for the lookup's search: negative when key sorts before the entry, 0 on a match,
// 1 after it. It relies on the address type's < and == agreeing with each other.
int CompareSlotLookup(const SystemAddress& key, const SlotLookupEntry& entry) {
  if (key < entry.systemAddress) return -1;
  return key == entry.systemAddress ? 0 : 1;
}

// Returns null when the allocation fails, since the nothrow form of new is used.
NetPeerInterface* CreatePeer() { return new (std::nothrow) NetPeer(); }

void DestroyPeer(NetPeerInterface* peer) { delete peer; }

NetPeer::NetPeer() { StringCompressor::AcquireShared(); }

// Stop runs even if the peer was never started. It joins the update thread, which must happen
// before the members are destroyed, because destroying a joinable std::thread ends the program.
// The shared compressor is given up last, after that thread has gone.
NetPeer::~NetPeer() {
  ClearBans();
  Stop(0, 0);
  StringCompressor::ReleaseShared();
}

bool NetPeer::Start(std::uint16_t maxConnections, std::int32_t sleepMs, SocketBinding* bindings,
                    std::uint32_t bindingCount) {
  if (IsRunning() || bindings == nullptr || bindingCount == 0) return false;
  if (maxConnections == 0) {
    QV_ASSERT(maxConnections > 0);
    return false;
  }
  // A thread that ended on its own is joined and its resources freed before we start anew.
  if (updateThread.joinable()) Stop(0, 0);

  CloseSockets();
  for (std::uint32_t i = 0; i < bindingCount; ++i) {
    const SocketHandle socket = OpenBoundSocket(bindings[i].port, bindings[i].hostText, sharedPorts);
    if (socket == INVALID_SOCKET_HANDLE) {
      CloseSockets();
      return false;
    }
    sockets.push_back(socket);
    // Runs of datagrams from one sender then arrive as one message; the receive batch splits
    // them. A platform without the option delivers them one by one, which it reads as well.
    EnableReceiveCoalescing(socket);
    sendBatches.push_back(std::make_unique<SendBatch>(socket));
  }
  socketCount = bindingCount;
  receiveBatch = std::make_unique<ReceiveBatch>(true);

  {
    MutexLock guard(slotLock);
    if (slotCount == 0) {
      if (incomingLimit.load() > maxConnections) incomingLimit.store(maxConnections);
      slotCount = maxConnections;
      remoteSystemList.reset(new (std::nothrow) RemoteSystem[maxConnections]);
      if (!remoteSystemList) {
        NotifyOutOfMemory("NetPeer", __LINE__);
        slotCount = 0;
        CloseSockets();
        return false;
      }
      remoteSystemLookup.Clear();
    }
  }

  std::memset(byteFrequencies, 0, sizeof byteFrequencies);
  plainBytesOut = 0;
  packedBytesOut = 0;
  packedBytesIn = 0;
  plainBytesIn = 0;
  threadSleepMs = sleepMs;
  ReleaseCommands();
  std::memset(localAddresses, 0, sizeof localAddresses);
  ListLocalAddresses(localAddresses);
  localAddressesRead = true;
  ownAddress.port = LocalPortOf(sockets[0]);
  ownAddress.address = DottedTextToAddress(bindings[0].hostText[0] != '\0' ? bindings[0].hostText : localAddresses);
  nextAttemptDue = NO_ATTEMPT_DUE;

  stopRequested.store(false);
  updateThreadActive.store(true);
  try {
    updateThread = std::thread([this] { UpdateThreadMain(); });
  } catch (const std::system_error&) {
    updateThreadActive.store(false);
    Stop(0, 0);
    return false;
  }

  for (unsigned i = 0; i < plugins.Size(); ++i) plugins[i]->PeerStarted(this);
  return true;
}

void NetPeer::UpdateThreadMain() {
  const int cap = threadSleepMs > 0 ? threadSleepMs : static_cast<int>(LONGEST_IDLE_WAIT_MS);
  while (!stopRequested.load()) {
    int budget;
    {
      MutexLock guard(slotLock);
      if (!RunCycle(MonotonicMicroseconds())) break;
      budget = WaitBudgetMs(MonotonicMicroseconds(), cap);
    }
    if (stopRequested.load()) break;
    // While reading is paused the sockets stay unwatched (they would be ready at once); the
    // application wakes the thread once it has taken enough.
    if (budget > 0) waiter.Wait(sockets.data(), readingPaused.load() ? 0u : socketCount, budget);
  }
  updateThreadActive.store(false);
}

// Only queues the attempt; the update thread sends the open requests. True therefore means queued,
// not connected, and the outcome arrives later as a message. A null or empty password is sent as
// length 0, and one that is too long is cut to MAX_PASSWORD_BYTES without an error.
bool NetPeer::ConnectTo(const char* host, std::uint16_t port, const unsigned char* password,
                        std::int32_t passwordLength, std::uint32_t bindingIndex) {
  if (host == nullptr || !IsRunning() || bindingIndex >= socketCount) return false;
  char text[LOCAL_ADDRESS_ENTRY_BYTES];
  if (!ResolveHost(host, text)) return false;
  if ((std::strcmp(text, "127.0.0.1") == 0 || std::strcmp(text, "0.0.0.0") == 0) && port == ownAddress.port)
    return false;  // no connection to ourselves
  const std::uint32_t length =
      password == nullptr || passwordLength <= 0
          ? 0u
          : std::min<std::uint32_t>(static_cast<std::uint32_t>(passwordLength), MAX_PASSWORD_BYTES);
  SystemAddress target;
  target.address = DottedTextToAddress(text);
  target.port = port;
  {
    MutexLock guard(slotLock);
    // Refuses a target that already has a slot in use. Attempts still waiting in the ring are not
    // looked at here.
    if (FindSlotLocked(target, true) != nullptr) return false;
  }
  QV_ASSERT(length <= sizeof(RequestedConnectionStruct::password));
  RequestedConnectionStruct* attempt = requestedConnections.BeginWrite();
  attempt->target = target;
  // Due immediately, so the first open request need not wait for a retry interval.
  attempt->nextRequestDue = MonotonicMilliseconds();
  attempt->attempts = 0;
  attempt->payload = nullptr;
  attempt->bindingIndex = bindingIndex;
  attempt->extra = 0;
  attempt->actionToTake = RequestedConnectionStruct::CONNECT;
  // Bytes of the password array past passwordLength are not cleared and may be left from an
  // earlier use of this ring entry.
  if (length > 0) std::memcpy(attempt->password, password, length);
  attempt->passwordLength = static_cast<std::uint8_t>(length);
  requestedConnections.EndWrite();
  // Comes after EndWrite, so that the woken thread finds the finished entry.
  waiter.Wake();
  return true;
}

// Plug-ins are told even when CloseLink returned early, for example for an address that is
// unassigned.
void NetPeer::Disconnect(SystemAddress address, bool notify, std::uint8_t channel) {
  CloseLink(address, notify, false, channel);
  for (unsigned i = 0; i < plugins.Size(); ++i) plugins[i]->ConnectionClosing(this, address);
}

// With notify the goodbye is sent and the slot closes after it. Without notify the slot is freed
// right here when immediate, or by a queued COMMAND_CLOSE otherwise. The immediate path touches
// the slots and cycleNow directly, hence its limit to the update thread.
void NetPeer::CloseLink(SystemAddress address, bool notify, bool immediate, std::uint8_t channel) {
  if (address == UNASSIGNED_SYSTEM_ADDRESS || slotCount == 0 || !IsRunning()) return;
  if (notify) {
    NotifyAndClose(address, immediate, channel);
  } else if (immediate) {
    FreeSlotNow(address, cycleNow);
  } else {
    QueuedCommand* command = commandQueue.BeginWrite();
    *command = QueuedCommand{};
    command->kind = COMMAND_CLOSE;
    command->target = address;
    command->channel = channel;
    command->data = nullptr;
    commandQueue.EndWrite();
    waiter.Wake();
  }
}

void NetPeer::NotifyAndClose(SystemAddress address, bool immediate, std::uint8_t channel) {
  unsigned char goodbye[1] = {MSG_DISCONNECTED};
  if (immediate) {
    // The message is 8 bits, just the id. The second false forbids keeping the pointer, as goodbye
    // lives on this stack frame.
    SendNow(goodbye, 8, PRIORITY_LOW, RELIABLE_ORDERED, channel, address, false, false, cycleNow);
    const std::int32_t index = SlotIndexOf(address);
    if (index >= 0) SetMode(remoteSystemList[index], MODE_CLOSE_AFTER_SEND);
  } else {
    // The mode travels with the command, so the update thread changes it after the send rather
    // than ahead of it.
    QueueSend(goodbye, 8, PRIORITY_LOW, RELIABLE_ORDERED, channel, address, false, MODE_CLOSE_AFTER_SEND);
  }
}

void NetPeer::FreeSlotNow(SystemAddress address, TimeUs now) {
  for (std::uint32_t i = 0; i < slotCount; ++i) {
    RemoteSystem& slot = remoteSystemList[i];
    if (!slot.inUse || slot.systemAddress != address) continue;
    slot.inUse = false;
    slot.reliability.Reset(false, now);
    slot.callIndexMap.Clear();  // a later system in this slot has numbers of its own
    bool objectExists = false;
    const unsigned entry = remoteSystemLookup.FindIndex(address, objectExists);
    QV_ASSERT(objectExists==true);
    if (objectExists) remoteSystemLookup.RemoveAt(entry);
    return;
  }
}

void NetPeer::Stop(std::uint32_t blockDurationMs, std::uint8_t channel) {
  if (blockDurationMs > 0 && IsRunning()) {
    std::vector<SystemAddress> connected;
    {
      MutexLock guard(slotLock);
      for (std::uint32_t i = 0; i < slotCount; ++i) {
        if (remoteSystemList[i].inUse) connected.push_back(remoteSystemList[i].systemAddress);
      }
    }
    for (const SystemAddress& address : connected) NotifyAndClose(address, false, channel);
    const TimeMs start = MonotonicMilliseconds();
    while (ActiveSlotCount() > 0) {
      SleepMilliseconds(STOP_POLL_MS);
      if (MonotonicMilliseconds() - start >= blockDurationMs) break;
    }
  }

  for (unsigned i = 0; i < plugins.Size(); ++i) plugins[i]->PeerStopping(this);

  stopRequested.store(true);
  waiter.Wake();
  {
    std::lock_guard<std::mutex> guard(arrivalLock);
    arrivalSignal.notify_all();
  }
  if (updateThread.joinable()) updateThread.join();
  updateThreadActive.store(false);

  // The update thread has ended: everything below is ours alone.
  {
    MutexLock guard(slotLock);
    for (std::uint32_t i = 0; i < slotCount; ++i) {
      remoteSystemList[i].inUse = false;
      remoteSystemList[i].reliability.Reset(false, 0);
    }
    remoteSystemLookup.Clear();
    slotCount = 0;
  }
  while (InboundPacket** packet = arrivals.BeginRead()) {
    FreePacket(*packet);
    arrivals.EndRead();
  }
  arrivals.Clear();
  arrivalsPending.store(0);
  arrivalBytes.store(0);
  readingPaused.store(false);
  while (!receiveQueue.IsEmpty()) FreePacket(receiveQueue.Pop());
  if (receiveQueue.Allocation() > 32) receiveQueue.ResetWithCapacity(0);
  ReleaseCallState();
  CloseSockets();
  ReleaseCommands();
  ReleaseRequestedConnections();
  {
    MutexLock guard(slotLock);
    remoteSystemList.reset();
  }
}

// Follows the stop flag alone, so it stays true while Stop waits for goodbyes and turns false
// before the thread is joined.
bool NetPeer::IsRunning() { return !stopRequested.load(); }

SocketTraffic NetPeer::SocketTrafficCounts() {
  SocketTraffic traffic;
  MutexLock guard(slotLock);
  if (!IsRunning()) return traffic;
  for (const std::unique_ptr<SendBatch>& batch : sendBatches) {
    traffic.sent.datagrams += batch->Counters().datagrams;
    traffic.sent.systemCalls += batch->Counters().systemCalls;
  }
  if (receiveBatch) traffic.received = receiveBatch->Counters();
  return traffic;
}

// Empties the ring as its reader, so it may run only while no update thread exists. Close commands
// carry null data.
void NetPeer::ReleaseCommands() {
  while (QueuedCommand* command = commandQueue.BeginRead()) {
    ReleaseBlock(command->data);
    commandQueue.EndRead();
  }
  commandQueue.Clear();
}

// Has the same condition as ReleaseCommands: the update thread must not be reading the ring.
void NetPeer::ReleaseRequestedConnections() {
  while (RequestedConnectionStruct* attempt = requestedConnections.BeginRead()) {
    ReleaseBlock(attempt->payload);
    requestedConnections.EndRead();
  }
  requestedConnections.Clear();
}

void NetPeer::CloseSockets() {
  sendBatches.clear();  // the update thread has ended, and its last cycle sent everything
  receiveBatch.reset();
  for (SocketHandle socket : sockets) CloseSocket(socket);
  sockets.clear();
  socketCount = 0;
}

// Security (SetUpSecurity, the exceptions, the key exchange) is in NetPeerSecurity.cpp.

// ---- plug-ins ----

void NetPeer::AddPlugin(PluginInterface* plugin) {
  if (plugin == nullptr) return;
  for (unsigned i = 0; i < plugins.Size(); ++i) {
    // A plug-in already in the list is not added twice and gets no second Attached call.
    if (plugins[i] == plugin) return;
  }
  {
    MutexLock guard(slotLock);  // the update thread walks the list for the observer calls
    plugins.Append(plugin);
  }
  // Called after slotLock is released, with the plug-in already in the list.
  plugin->Attached(this);
}

void NetPeer::RemovePlugin(PluginInterface* plugin) {
  if (plugin == nullptr) return;
  for (unsigned i = 0; i < plugins.Size(); ++i) {
    if (plugins[i] != plugin) continue;
    // Detached runs while the plug-in is still listed and before the lock is taken.
    plugin->Detached(this);
    MutexLock guard(slotLock);
    // The last entry fills the gap, which changes the order: removing A from A, B, C leaves C, B.
    plugins[i] = plugins[plugins.Size() - 1];
    plugins.RemoveAt(plugins.Size() - 1);
    return;
  }
}

// ---- local addresses ----

std::uint32_t NetPeer::LocalAddressCount() {
  // Start normally fills the list; this covers a query made before the first start.
  if (!localAddressesRead) {
    ListLocalAddresses(localAddresses);
    localAddressesRead = true;
  }
  std::uint32_t count = 0;
  while (count < LOCAL_ADDRESS_MAX_COUNT && localAddresses[count * LOCAL_ADDRESS_ENTRY_BYTES] != '\0') ++count;
  // Entries have a fixed width and the first empty one ends the list, so two filled entries
  // followed by an empty one give 2.
  return count;
}

const char* NetPeer::LocalAddressText(std::uint32_t index) {
  // Called only to make sure the list has been read; the count is not used.
  LocalAddressCount();
  // An index that is too large is clamped to the last entry, which keeps the copy inside the list.
  // The returned buffer belongs to the peer and is overwritten by the next call.
  if (index >= LOCAL_ADDRESS_MAX_COUNT) index = LOCAL_ADDRESS_MAX_COUNT - 1;
  std::memcpy(localAddressText, localAddresses + index * LOCAL_ADDRESS_ENTRY_BYTES, LOCAL_ADDRESS_ENTRY_BYTES);
  return localAddressText;
}

bool NetPeer::IsLocalAddressText(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  // Loopback counts as local whether or not the list contains it.
  if (std::strcmp(text, "127.0.0.1") == 0) return true;
  const std::uint32_t count = LocalAddressCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    // The comparison stops at the entry width, so it cannot run on into the next entry.
    if (std::strncmp(text, localAddresses + i * LOCAL_ADDRESS_ENTRY_BYTES, LOCAL_ADDRESS_ENTRY_BYTES) == 0) return true;
  }
  return false;
}

void NetPeer::IgnoredSetting(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
bool NetPeer::IgnoredQuery() { return false; }

}  // namespace qv
