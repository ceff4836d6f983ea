// UpdateServer: serves the newest release of each application in a store to updaters.
//
// One peer holds every connection. A client asks for an application's file list (answered
// with the removal list, then the server list), then for the files it lacks under a set id;
// the set goes out entry by entry as the connection drains (a whole file, or the cached
// patch from the client's version when that is smaller), so the server holds about one
// entry per client, never a whole set. A client that sends nothing and has nothing in
// flight for the idle time-out is told goodbye. Every request gets one line in the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ReleaseStore.h"
#include "peer/NetPeer.h"
#include "serialize/BitBuffer.h"

namespace qv {

constexpr std::uint16_t DEFAULT_SERVER_PORT = 60123;     // the updater's port
constexpr std::uint16_t DEFAULT_MAX_CLIENTS = 1024;      // connections served at once
constexpr std::uint32_t DEFAULT_IDLE_TIMEOUT_S = 30;     // goodbye after this long with nothing to do

// How the server is run.
struct ServerOptions {
  std::string store;                                // the release store
  std::uint16_t port = DEFAULT_SERVER_PORT;         // UDP port
  std::string bind;                                 // local IPv4 address; empty = every address
  std::uint16_t maxClients = DEFAULT_MAX_CLIENTS;   // connections at once
  std::uint32_t idleTimeoutSeconds = DEFAULT_IDLE_TIMEOUT_S;  // 0 = never
  bool sharePort = true;                            // other server processes may bind the same port
  std::string keyFile;                              // key pair for secured links; empty = links unsecured
  PacingKind pacing = PACING_FAST;                  // pacing of every connection (the server is the bulk sender)
};

class UpdateServer {
 public:
  explicit UpdateServer(std::FILE* log) : log_(log) {}
  ~UpdateServer() { Stop(); }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Opens the store and starts listening; false with a one-line reason.
  bool Start(const ServerOptions& options, std::string* error);
  // Serves until stop becomes true.
  void Serve(const std::atomic<bool>& stop);
  // One round of serving: takes what arrived, feeds the sets, closes idle clients. Returns
  // true when there is more to send right away.
  bool ServeOnce();
  // Says goodbye to every client and stops listening.
  void Stop();
  std::uint16_t Port();  // the port it listens on

 private:
  // One file of a set being sent.
  struct PlannedEntry {
    std::size_t file = 0;           // index into the release's files
    bool patch = false;             // send the cached patch, not the whole file
    std::uint32_t oldChecksum = 0;  // the client's version, for the patch
    std::uint64_t oldLength = 0;
    std::uint64_t dataLength = 0;   // bytes the entry carries
  };
  // A set being sent to one client.
  struct OutgoingSet {
    std::uint16_t setId = 0;
    std::shared_ptr<const ReleaseView> view;  // the release it comes from
    std::vector<PlannedEntry> entries;        // in set order
    std::size_t next = 0;                     // next entry to send
  };
  struct Client {
    SystemAddress address = UNASSIGNED_SYSTEM_ADDRESS;
    TimeMs lastActivity = 0;                  // last request, or last time something was in flight
    std::shared_ptr<const ReleaseView> view;  // the release its list came from
    std::deque<OutgoingSet> sets;             // sets asked for, oldest first
    bool closing = false;                     // goodbye said
  };

  void HandlePacket(const InboundPacket& packet);
  // Starts serving a newly connected system.
  std::map<SystemAddress, Client>::iterator TakeOn(SystemAddress address);
  void HandleListRequest(Client& client, const InboundPacket& packet);
  void HandleFetchRequest(Client& client, const InboundPacket& packet);
  void SendError(Client& client, const std::string& text);
  bool FeedSets(Client& client);
  bool SendEntry(Client& client, OutgoingSet& set);
  void CloseIdleClients(TimeMs now);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::FILE* log_;
  ServerOptions options_;
  ReleaseStore store_;
  NetPeer peer_;
  bool running_ = false;
  std::map<SystemAddress, Client> clients_;
  // The message of the entry being sent, kept between entries: a fresh block for each
  // (5 MiB, say) would fault in every page of it again as the file is read in.
  BitBuffer entryMessage_;
};

}  // namespace qv
