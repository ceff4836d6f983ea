// chat_server: relays chat messages between the clients connected to it.
//
//   chat_server [--port PORT] [--password TEXT] [--pacing written|fast]
//
// Prints one line when it listens, and one per client that joins or leaves. Every message
// whose first byte is 100 or more goes, unchanged, to every other connected client,
// RELIABLE_ORDERED on channel 0. SIGINT or SIGTERM says goodbye to the clients and exits 0.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "ChatCommon.h"
#include "peer/InboundPacket.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeerInterface.h"
#include "peer/PacketPriority.h"
#include "peer/SocketBinding.h"
#include "platform/Clock.h"

namespace {

constexpr std::uint16_t MAX_CLIENTS = 64;  // connection slots, all open to incoming connections

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: chat_server [--port PORT] [--password TEXT] [--pacing written|fast]\n"
               "Relays chat messages between the chat clients connected to it.\n"
               "  --port PORT      UDP port to listen on (default %u)\n"
               "  --password TEXT  password clients must give to join; it travels unencrypted (default: none)\n"
               "  --pacing KIND    written (default): the protocol's own pace; fast: for bulk sending\n"
               "  --help           this text\n",
               static_cast<unsigned>(chat::DEFAULT_PORT));
}

constexpr chat::Program PROGRAM{"chat_server", false, Usage};

// Orders addresses so that they can key a std::set.
struct AddressOrder {
  bool operator()(const qv::SystemAddress& a, const qv::SystemAddress& b) const { return a < b; }
};

// The clients that joined and have not left, kept from the peer's reports. (Asking the
// peer instead tells how things stand by now, which may already be past the report.)
using Clients = std::set<qv::SystemAddress, AddressOrder>;

void Handle(qv::NetPeerInterface& peer, const qv::InboundPacket& packet, Clients& clients) {
  if (packet.byteCount == 0) return;
  const std::string who = chat::AddressText(packet.sender);
  switch (packet.data[0]) {
    case qv::MSG_PEER_JOINED:
      clients.insert(packet.sender);
      std::printf("joined: %s (%zu connected)\n", who.c_str(), clients.size());
      return;
    case qv::MSG_DISCONNECTED:
      clients.erase(packet.sender);
      std::printf("left: %s (%zu connected)\n", who.c_str(), clients.size());
      return;
    case qv::MSG_CONNECTION_LOST:
      clients.erase(packet.sender);
      std::printf("lost: %s stopped answering (%zu connected)\n", who.c_str(), clients.size());
      return;
    default:
      break;
  }
  if (packet.data[0] >= chat::FIRST_RELAYED_MESSAGE_ID) {
    // To everyone but the sender. Nobody else connected is no failure.
    peer.SendBytes(packet.data, static_cast<std::int32_t>(packet.byteCount), qv::PRIORITY_MEDIUM,
                   qv::RELIABLE_ORDERED, 0, packet.sender, true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  chat::Options options;
  int exitStatus = chat::EXIT_OK;
  if (!chat::ParseOptions(argc, argv, PROGRAM, options, exitStatus)) return exitStatus;
  chat::PeerPtr peer = chat::CreateProgramPeer(PROGRAM);
  if (!peer) return chat::EXIT_FAILED;
  peer->SetIncomingLimit(MAX_CLIENTS);
  if (!options.password.empty()) {
    peer->SetJoinPassword(reinterpret_cast<const unsigned char*>(options.password.data()),
                          static_cast<std::int32_t>(options.password.size()));
  }
  qv::SocketBinding binding(options.port);
  if (!peer->Start(MAX_CLIENTS, chat::UPDATE_THREAD_SLEEP_MS, &binding, 1)) {
    std::fprintf(stderr, "chat_server: cannot listen on UDP port %u (in use?)\n", static_cast<unsigned>(options.port));
    return chat::EXIT_FAILED;
  }
  peer->SetPacing(options.pacing, qv::UNASSIGNED_SYSTEM_ADDRESS);
  std::printf("chat_server: listening on UDP port %u\n", static_cast<unsigned>(options.port));

  // The main loop: take everything the peer has, then pause briefly.
  Clients clients;
  while (!chat::StopSignalled()) {
    while (qv::InboundPacket* packet = peer->NextPacket()) {
      Handle(*peer, *packet, clients);
      peer->FreePacket(packet);
    }
    qv::SleepMilliseconds(chat::LOOP_SLEEP_MS);
  }

  peer->Stop(chat::GOODBYE_WAIT_MS, 0);
  std::printf("chat_server: stopped\n");
  return chat::EXIT_OK;
}
