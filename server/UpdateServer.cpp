/*
 * Runs the update service on one thread of control: each round handles the packets that arrived,
 * tops up the connections that have sets to send, then closes idle clients. A list request pins
 * the newest release to the client, and a fetch request turns the wanted names into a planned set,
 * choosing patch or whole file for each. Sets hold only plans and a shared reference to their
 * release; file bytes are read when an entry is about to be sent. Replies all use ordered channel
 * 0. Start must succeed before rounds do anything, and Stop ends them.
 */
#include "UpdateServer.h"

#include <unistd.h>

#include <cstdarg>
#include <ctime>

#include "ServerKeyFile.h"
#include "filetransfer/FileList.h"
#include "filetransfer/FileListTransferCBInterface.h"
#include "filetransfer/FileSetEncoder.h"
#include "peer/MessageIdentifiers.h"
#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"

namespace qv {

namespace {

constexpr std::int32_t APPLICATION_NAME_CHARS = 512;  // maxChars of the application name
constexpr std::int32_t SECOND_STRING_CHARS = 64;      // maxChars of the list request's second string
constexpr std::int32_t NOTE_CHARS = 128;              // maxChars of a note
// One less than the 256 that SendError gives the compressor as its limit, which leaves room for
// the terminator.
constexpr std::size_t ERROR_TEXT_CHARS = 255;         // an error text the updater reads whole
constexpr std::uint32_t CHECKSUM_BYTES = 4;           // the checksum before a patch, and in lists
// Fragments that may wait in a connection's send queues before the next entry is read: a
// little under a megabyte keeps the link busy between two rounds without holding much.
constexpr std::uint32_t FEED_BELOW_WAITING = 640;
constexpr TimeMs BUSY_ROUND_MS = 1;                   // pause between rounds while sets are flowing
constexpr TimeMs IDLE_ROUND_MS = 100;                 // and while nothing is (arrivals wake it at once)


// Caps instead of wrapping: 5 GiB becomes 0xFFFFFFFF, where a plain cast would give 1 GiB.
std::uint32_t Saturate32(std::uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value); }

std::string AddressText(const SystemAddress& address) {
  char text[SYSTEM_ADDRESS_TEXT_BYTES];
  address.WriteText(true, text);
  return text;
}

// Lowest byte first, the order in which the list and patch entries write checksums: 78 56 34 12
// gives 0x12345678. The caller must make sure that four bytes are there.
std::uint32_t ChecksumFromBytes(const unsigned char* data) {
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

}  // namespace

// Does nothing without a log. Stamps are in UTC, and each line is flushed so that it can be seen
// at once.
void UpdateServer::Log(const char* format, ...) {
  if (log_ == nullptr) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::fprintf(log_, "%s ", stamp);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(log_, format, arguments);
  va_end(arguments);
  std::fputc('\n', log_);
  std::fflush(log_);
}

// The store and the key are checked before the peer is touched, so a bad path or key fails without
// a port being opened. Security, port sharing, the client limit and pacing are set before the peer
// starts. running_ turns true only at the end, so after a failure ServeOnce and Stop do nothing.
bool UpdateServer::Start(const ServerOptions& options, std::string* error) {
  options_ = options;
  if (!store_.Open(options.store, error)) return false;
  if (!options.keyFile.empty()) {
    RsaKeyPair pair;
    if (!LoadServerKeyFile(options.keyFile, pair, error)) return false;
    // Every join then goes through the key exchange and every link is sealed.
    peer_.SetUpSecurity(nullptr, nullptr, pair.PrimeP().word, pair.PrimeQ().word);
  }
  SocketBinding binding(options.port, options.bind.empty() ? nullptr : options.bind.c_str());
  peer_.SetSharedPorts(options.sharePort);
  peer_.SetIncomingLimit(options.maxClients);
  peer_.SetPacing(options.pacing);
  if (!peer_.Start(options.maxClients, 0, &binding, 1)) {
    if (error != nullptr)
      *error = "cannot listen on UDP " + (options.bind.empty() ? std::string("port ") : options.bind + ":") +
               std::to_string(options.port) + " (in use, or not an address of this machine)";
    return false;
  }
  running_ = true;
  Log("listening on UDP %s:%u, store %s, at most %u clients, idle time-out %u s, %s pacing, %s",
      options.bind.empty() ? "*" : options.bind.c_str(), Port(), options.store.c_str(), options.maxClients,
      options.idleTimeoutSeconds, options.pacing == PACING_FAST ? "fast" : "written",
      options.keyFile.empty() ? "links unsecured" : "links secured");
  return true;
}

std::uint16_t UpdateServer::Port() { return peer_.InternalAddressOf(UNASSIGNED_SYSTEM_ADDRESS).port; }

// The stop flag is tested once per round, so a stop takes effect after the current round and its
// wait. Stop() is not called here; the caller or the destructor does that.
void UpdateServer::Serve(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    const bool busy = ServeOnce();
    // Requests are answered as they arrive; while sets flow, the next round comes soon
    // anyway to feed the connections as they drain.
    peer_.WaitForPacket(static_cast<int>(busy ? BUSY_ROUND_MS : IDLE_ROUND_MS));
  }
}

// Packets are drained first, so a set asked for in this round starts flowing in the same round. A
// packet is freed as soon as it is handled, so handlers must copy what they want to keep.
bool UpdateServer::ServeOnce() {
  if (!running_) return false;
  while (InboundPacket* packet = peer_.NextPacket()) {
    HandlePacket(*packet);
    peer_.FreePacket(packet);
  }
  bool busy = false;
  // Neither this loop nor the idle check adds or erases clients, which keeps the iteration valid;
  // entries go only in HandlePacket and Stop.
  for (auto& [address, client] : clients_) {
    if (FeedSets(client)) busy = true;
  }
  CloseIdleClients(MonotonicMilliseconds());
  return busy;
}

// The guard makes a second call harmless, as when the destructor follows an explicit Stop.
void UpdateServer::Stop() {
  if (!running_) return;
  running_ = false;
  peer_.Stop(500, 0);
  clients_.clear();
  Log("stopped");
}

void UpdateServer::HandlePacket(const InboundPacket& packet) {
  if (packet.byteCount == 0) return;
  const SystemAddress from = packet.sender;
  switch (packet.data[0]) {
    case MSG_PEER_JOINED:
      // A request may have overtaken this notice and taken the client on already.
      if (clients_.count(from) == 0) TakeOn(from);
      return;
    case MSG_DISCONNECTED:
    case MSG_CONNECTION_LOST:
      // Erasing the client also drops its unsent sets and its references to releases. Systems that
      // were never taken on are not logged.
      if (clients_.erase(from) > 0)
        Log("%s %s", AddressText(from).c_str(), packet.data[0] == MSG_DISCONNECTED ? "disconnected" : "lost");
      return;
    case MSG_AUTOPATCHER_LIST_REQUEST:
    case MSG_AUTOPATCHER_FETCH_REQUEST: {
      auto found = clients_.find(from);
      if (found == clients_.end()) {
        // The notice of the join and the first request travel apart (the request on an
        // ordered channel), so under loss the request can come first: a connected system
        // is taken on now rather than left waiting for an answer that never comes.
        if (!peer_.IsLinked(from, false)) return;  // only connected systems get answers
        found = TakeOn(from);
      }
      // Set before the request is parsed, so a malformed one counts as activity too.
      found->second.lastActivity = MonotonicMilliseconds();
      if (packet.data[0] == MSG_AUTOPATCHER_LIST_REQUEST) {
        HandleListRequest(found->second, packet);
      } else {
        HandleFetchRequest(found->second, packet);
      }
      return;
    }
    default:
      return;  // nothing else is asked of an update server
  }
}

// An entry already present for the address is reset to a fresh client, losing its sets and view;
// callers therefore look the address up first.
std::map<SystemAddress, UpdateServer::Client>::iterator UpdateServer::TakeOn(SystemAddress address) {
  const auto entry = clients_.try_emplace(address).first;
  entry->second = Client{};
  entry->second.address = address;
  entry->second.lastActivity = MonotonicMilliseconds();
  Log("%s connected", AddressText(address).c_str());
  return entry;
}

// Cuts the text to 255 characters, so a 300-character reason loses its last 45.
void UpdateServer::SendError(Client& client, const std::string& text) {
  BitBuffer message;
  message.Append<std::uint8_t>(MSG_AUTOPATCHER_ERROR);
  const std::string cut = text.substr(0, ERROR_TEXT_CHARS);
  StringCompressorReference compressor;
  compressor->PackString(cut.c_str(), static_cast<std::int32_t>(ERROR_TEXT_CHARS + 1), message, 0);
  peer_.SendBuffer(&message, PRIORITY_HIGH, RELIABLE_ORDERED, 0, client.address, false);
}

// Sends up to three messages on one ordered channel: manifest, removals, server list. The first
// two are left out when empty; the server list goes out even for a release without files. The
// second string has to unpack but is not used otherwise.
void UpdateServer::HandleListRequest(Client& client, const InboundPacket& packet) {
  char application[APPLICATION_NAME_CHARS] = {};
  char second[SECOND_STRING_CHARS] = {};
  BitBuffer in(packet.data, packet.byteCount, false);
  // Steps over the message identifier, which HandlePacket has already acted on.
  in.SkipBits(8);
  StringCompressorReference compressor;
  if (!compressor->UnpackString(application, APPLICATION_NAME_CHARS, in) ||
      !compressor->UnpackString(second, SECOND_STRING_CHARS, in)) {
    Log("%s list: malformed request", AddressText(client.address).c_str());
    SendError(client, "Malformed file list request");
    return;
  }
  std::string why;
  std::shared_ptr<const ReleaseView> view = store_.Newest(application, &why);
  if (!view) {
    Log("%s list %s: %s", AddressText(client.address).c_str(), application, why.c_str());
    SendError(client, std::string("Cannot serve ") + application + ": " + why);
    return;
  }
  // Remembered so that the fetch that follows is served from the release this list describes, even
  // if a newer one is published in between.
  client.view = view;

  // The release manifest before everything else, so an updater that checks releases has it
  // before it acts on any list; one that does not releases it unread.
  if (!view->manifest.empty()) {
    BitBuffer message(static_cast<std::uint32_t>(view->manifest.size() + 1));
    message.Append<std::uint8_t>(MSG_AUTOPATCHER_RELEASE_MANIFEST);
    message.AppendBytes(view->manifest.data(), static_cast<std::uint32_t>(view->manifest.size()));
    peer_.SendBuffer(&message, PRIORITY_HIGH, RELIABLE_ORDERED, 0, client.address, false);
  }
  // Removals first: a client whose files all match ends its update on the server list.
  if (!view->removals.empty()) {
    FileList removals;
    for (const std::string& name : view->removals) removals.AddEntry(name.c_str(), nullptr, 0, 0, 0);
    BitBuffer message;
    message.Append<std::uint8_t>(MSG_AUTOPATCHER_REMOVAL_LIST);
    removals.WriteTo(message);
    peer_.SendBuffer(&message, PRIORITY_HIGH, RELIABLE_ORDERED, 0, client.address, false);
  }
  FileList files;
  for (const ReleaseFile& file : view->files) {
    // Written byte by byte, lowest first, so the result does not depend on the machine: 0x12345678
    // goes out as 78 56 34 12.
    const unsigned char checksum[CHECKSUM_BYTES] = {
        static_cast<unsigned char>(file.checksum), static_cast<unsigned char>(file.checksum >> 8),
        static_cast<unsigned char>(file.checksum >> 16), static_cast<unsigned char>(file.checksum >> 24)};
    files.AddEntry(file.name.c_str(), checksum, CHECKSUM_BYTES, static_cast<std::uint32_t>(file.length), 0);
  }
  BitBuffer message;
  message.Append<std::uint8_t>(MSG_AUTOPATCHER_SERVER_LIST);
  files.WriteTo(message);
  const std::string note = "release " + std::to_string(view->release.number) + " " + view->release.name;
  // At most 127 characters plus the terminator. "release 42 " takes 11 of them, so a release name
  // longer than 116 characters is cut in the note.
  compressor->PackString(note.substr(0, NOTE_CHARS - 1).c_str(), NOTE_CHARS, message, 0);
  peer_.SendBuffer(&message, PRIORITY_HIGH, RELIABLE_ORDERED, 0, client.address, false);
  Log("%s list %s: release %u (%s), %zu files, %zu to remove%s", AddressText(client.address).c_str(), application,
      view->release.number, view->release.name.c_str(), view->files.size(), view->removals.size(),
      view->manifest.empty() ? ", no manifest" : "");
}

// Plans the whole set before sending anything: one unknown name refuses the request with an error,
// and no header goes out. Once every name is found, the header announces the count and total, and
// the set joins the client's queue for FeedSets.
void UpdateServer::HandleFetchRequest(Client& client, const InboundPacket& packet) {
  char application[APPLICATION_NAME_CHARS] = {};
  std::uint16_t setId = 0;
  FileList wanted;
  BitBuffer in(packet.data, packet.byteCount, false);
  in.SkipBits(8);
  StringCompressorReference compressor;
  if (!in.Extract(setId) || !compressor->UnpackString(application, APPLICATION_NAME_CHARS, in) ||
      !wanted.ReadFrom(in)) {
    Log("%s fetch: malformed request", AddressText(client.address).c_str());
    SendError(client, "Malformed fetch request");
    return;
  }
  std::shared_ptr<const ReleaseView> view = client.view;
  std::string why;
  // The pinned view is reused when it is for the same application. Otherwise, as when a client
  // fetches without listing first, the newest release is looked up; that does not change
  // client.view.
  if (!view || view->application != application) view = store_.Newest(application, &why);
  if (!view) {
    Log("%s fetch %s: %s", AddressText(client.address).c_str(), application, why.c_str());
    SendError(client, std::string("Cannot serve ") + application + ": " + why);
    return;
  }

  OutgoingSet set;
  set.setId = setId;
  set.view = view;
  std::uint64_t totalBytes = 0;
  std::size_t patches = 0;
  for (std::uint32_t i = 0; i < wanted.Size(); ++i) {
    const FileEntry& entry = wanted[i];
    const auto found = view->byName.find(entry.name);
    if (found == view->byName.end()) {
      Log("%s fetch %s set %u: no file %s in release %u", AddressText(client.address).c_str(), application, setId,
          entry.name, view->release.number);
      SendError(client, std::string("No such file in ") + application + ": " + entry.name);
      return;
    }
    const ReleaseFile& file = view->files[found->second];
    PlannedEntry planned;
    planned.file = found->second;
    planned.dataLength = file.length;
    // A patch is considered only when the client described the version it holds, with a checksum
    // and a non-zero length. Otherwise the file goes whole.
    if (entry.data != nullptr && entry.dataLength >= CHECKSUM_BYTES && entry.fileLength > 0) {
      planned.oldChecksum = ChecksumFromBytes(entry.data);
      planned.oldLength = entry.fileLength;
      FileDescriptor patch;
      std::uint64_t patchLength = 0;
      // Opened here just to learn its length; SendEntry opens it again when its turn comes. The
      // new checksum travels with the patch and counts against it: for a 1000-byte file a 995-byte
      // patch is used (999 bytes), a 996-byte one is not (1000).
      if (store_.OpenPatch(*view, planned.oldChecksum, planned.oldLength, file, patch, &patchLength) &&
          CHECKSUM_BYTES + patchLength < file.length) {
        planned.patch = true;
        planned.dataLength = CHECKSUM_BYTES + patchLength;
        ++patches;
      }
    }
    totalBytes += planned.dataLength;
    set.entries.push_back(planned);
  }

  BitBuffer header;
  // The totals count what will be sent, so a patched file adds its patch and checksum, not its
  // full length.
  EncodeFileSetHeader(header, setId, static_cast<std::uint32_t>(set.entries.size()), Saturate32(totalBytes),
                      Saturate32(totalBytes), nullptr);
  peer_.SendBuffer(&header, PRIORITY_MEDIUM, RELIABLE_ORDERED, 0, client.address, false);
  Log("%s fetch %s set %u: %zu files (%zu patches, %zu whole), %llu bytes", AddressText(client.address).c_str(),
      application, setId, set.entries.size(), patches, set.entries.size() - patches,
      static_cast<unsigned long long>(totalBytes));
  // An empty set is answered by its header alone. Queuing it would make SendEntry index an entry
  // that does not exist.
  if (!set.entries.empty()) client.sets.push_back(std::move(set));
}

// Sends entries until enough is waiting on the link or the sets run out. True means that sets
// remain and the next round should come soon; false means that nothing is left or that sending
// cannot go on.
bool UpdateServer::FeedSets(Client& client) {
  if (client.sets.empty()) return false;
  for (;;) {
    // Asked again before each entry, because the entry just sent changes the count.
    const ConnectionStats* stats = peer_.LinkStatistics(client.address);
    if (stats == nullptr) return false;
    std::uint32_t waiting = 0;
    for (std::uint32_t queued : stats->messagesWaiting) waiting += queued;
    // Keeps the idle clock fresh for as long as a set is unfinished, so the time-out counts from
    // the end of sending.
    client.lastActivity = MonotonicMilliseconds();
    // Checked before an entry, not within it: at 639 waiting fragments one more whole entry is
    // still queued, however large.
    if (waiting >= FEED_BELOW_WAITING) return true;
    OutgoingSet& set = client.sets.front();
    if (!SendEntry(client, set)) {
      // The client has been sent an error, so its later sets are dropped along with the failed
      // one.
      client.sets.clear();
      return false;
    }
    if (set.next == set.entries.size()) {
      // Destroys the front set, so the reference to it must not be used after this.
      client.sets.pop_front();
      if (client.sets.empty()) return false;
    }
  }
}

// Sends the entry at set.next, which must be below the entry count, and steps on only once it is
// handed to the peer. False means that the client was sent an error and the set cannot be
// completed.
bool UpdateServer::SendEntry(Client& client, OutgoingSet& set) {
  const PlannedEntry& planned = set.entries[set.next];
  const ReleaseFile& file = set.view->files[planned.file];
  FileDescriptor source;
  std::uint64_t length = 0;
  std::string why;
  bool opened;
  if (planned.patch) {
    // The patch must still have the length that was planned, because the header has already
    // announced a total built from it.
    opened = store_.OpenPatch(*set.view, planned.oldChecksum, planned.oldLength, file, source, &length) &&
             CHECKSUM_BYTES + length == planned.dataLength;
    if (!opened) why = "the patch for " + file.name + " is gone";
  } else {
    opened = store_.OpenFile(*set.view, file, source, &why);
    length = file.length;
  }
  if (!opened) {
    Log("%s set %u: %s", AddressText(client.address).c_str(), set.setId, why.c_str());
    SendError(client, "The update server could not read " + file.name);
    return false;
  }

  // The entry's data is read straight into the message after its head.
  BitBuffer& message = entryMessage_;
  message.Clear();
  EncodeFileSetEntryHead(message, set.setId, planned.patch ? PC_HASH_WITH_PATCH : PC_WHOLE_FILE,
                         static_cast<std::uint32_t>(set.next), file.name.c_str(),
                         static_cast<std::uint32_t>(planned.dataLength));
  // Reserve counts in bits. It comes before the data pointer is taken, since growing the buffer
  // may move its block.
  message.Reserve(static_cast<std::uint32_t>(planned.dataLength * 8u));
  unsigned char* data = message.Data() + message.ByteLength();
  std::uint64_t offset = 0;
  if (planned.patch) {
    // The checksum of the new file, not of the client's old one. It fills the first 4 bytes and
    // the patch follows at offset 4, so a 995-byte patch ends exactly at the planned 999.
    data[0] = static_cast<unsigned char>(file.checksum);
    data[1] = static_cast<unsigned char>(file.checksum >> 8);
    data[2] = static_cast<unsigned char>(file.checksum >> 16);
    data[3] = static_cast<unsigned char>(file.checksum >> 24);
    offset = CHECKSUM_BYTES;
  }
  FileFailure failure = FileFailure::NONE;
  // These bytes lie past the message's recorded length until SetBitLength below counts them in, so
  // a failed read leaves nothing half-filled to be sent.
  if (!ReadExactly(source.Get(), data + offset, length, &failure)) {
    Log("%s set %u: reading %s: %s", AddressText(client.address).c_str(), set.setId, file.name.c_str(),
        DescribeFileFailure(failure));
    SendError(client, "The update server could not read " + file.name);
    return false;
  }
  message.SetBitLength(message.BitLength() + static_cast<std::uint32_t>(planned.dataLength * 8u));
  peer_.SendBuffer(&message, PRIORITY_MEDIUM, RELIABLE_ORDERED, 0, client.address, false);
  ++set.next;
  return true;
}

// Says goodbye to clients with nothing to do. It runs after feeding and with a time taken then, so
// no lastActivity set earlier in the round is later than now.
void UpdateServer::CloseIdleClients(TimeMs now) {
  if (options_.idleTimeoutSeconds == 0) return;
  // 30 seconds gives 30000 ms: a client quiet for 29999 ms stays, one at 30000 ms is closed.
  const TimeMs limit = options_.idleTimeoutSeconds * 1000u;
  for (auto& [address, client] : clients_) {
    if (client.closing || !client.sets.empty()) continue;
    const ConnectionStats* stats = peer_.LinkStatistics(address);
    // The last entries may still be on their way after the set has left the queue. File data goes
    // out at medium priority, so that queue is the one looked at, together with messages not yet
    // acknowledged.
    if (stats != nullptr && (stats->messagesAwaitingAck > 0 || stats->messagesWaiting[PRIORITY_MEDIUM] > 0)) {
      client.lastActivity = now;  // still delivering
      continue;
    }
    if (now - client.lastActivity < limit) continue;
    // The entry stays in the map until a disconnect notice or Stop removes it; the flag keeps
    // later rounds from saying goodbye again.
    client.closing = true;
    peer_.Disconnect(address, true, 0);
    Log("%s idle for %u s: closing", AddressText(address).c_str(), options_.idleTimeoutSeconds);
  }
}

}  // namespace qv
