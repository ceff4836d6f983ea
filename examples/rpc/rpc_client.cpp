// rpc_client: connects to an rpc server, greets it and opens one of its doors.
//
//   rpc_client [--host HOST] [--port PORT] [--name NAME] [--door ID]
//
// Calls "Greet" with NAME and waits for the reply (a blocking call), prints
// "server says: REPLY", then calls "Door.Open" on the door ID (1 gate, 2 vault; no reply),
// says goodbye and exits 0. A refused or failed connection, or no reply, is one line on
// standard error and exit 1.
#include <cstdio>
#include <string>

#include "RpcCommon.h"
#include "peer/InboundPacket.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeerInterface.h"
#include "peer/PacketPriority.h"
#include "peer/SocketBinding.h"
#include "platform/Clock.h"
#include "serialize/BitBuffer.h"
#include "serialize/SystemAddress.h"

namespace {

constexpr std::uint16_t MAX_CONNECTIONS = 1;  // the server only

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: rpc_client [--host HOST] [--port PORT] [--name NAME] [--door ID]\n"
               "Greets an rpc server (a call that waits for its reply) and opens one of its doors.\n"
               "  --host HOST  server's host name or dotted address (default 127.0.0.1)\n"
               "  --port PORT  server's UDP port (default %u)\n"
               "  --name NAME  who greets (default player)\n"
               "  --door ID    door to open: %u gate, %u vault (default %u)\n"
               "  --help       this text\n",
               static_cast<unsigned>(rpc::DEFAULT_PORT), static_cast<unsigned>(rpc::GATE_ID),
               static_cast<unsigned>(rpc::VAULT_ID), static_cast<unsigned>(rpc::GATE_ID));
}

constexpr rpc::Program PROGRAM{"rpc_client", true, Usage};

// Takes packets until the server accepted us (its address) or the attempt ended; null text
// on success, else why it failed.
const char* AwaitConnection(qv::NetPeerInterface& peer, qv::SystemAddress& server) {
  while (!example::StopSignalled()) {
    while (qv::InboundPacket* packet = peer.NextPacket()) {
      const qv::MessageId id = packet->byteCount > 0 ? packet->data[0] : 0;
      server = packet->sender;
      peer.FreePacket(packet);
      switch (id) {
        case qv::MSG_CONNECTION_REQUEST_ACCEPTED: return nullptr;
        case qv::MSG_CONNECTION_ATTEMPT_FAILED: return "the connection attempt failed (no answer)";
        case qv::MSG_REFUSED_NO_FREE_SLOT: return "refused: the server is full";
        case qv::MSG_REFUSED_BANNED: return "refused: this address is banned";
        case qv::MSG_REFUSED_ALREADY_CONNECTED: return "refused: already connected from this address";
        case qv::MSG_REFUSED_BAD_PASSWORD: return "refused: the server wants a password";
        default: break;
      }
    }
    qv::SleepMilliseconds(example::LOOP_SLEEP_MS);
  }
  return "interrupted";
}

}  // namespace

int main(int argc, char** argv) {
  rpc::Options options;
  int exitStatus = example::EXIT_OK;
  if (!rpc::ParseOptions(argc, argv, PROGRAM, options, exitStatus)) return exitStatus;
  example::PeerPtr peer = example::CreateProgramPeer(PROGRAM.name);
  if (!peer) return example::EXIT_FAILED;
  qv::SocketBinding binding;  // any free port
  if (!peer->Start(MAX_CONNECTIONS, example::UPDATE_THREAD_SLEEP_MS, &binding, 1)) {
    std::fprintf(stderr, "rpc_client: cannot open a UDP socket\n");
    return example::EXIT_FAILED;
  }
  const std::string target = options.host + ":" + std::to_string(options.port);
  if (!peer->ConnectTo(options.host.c_str(), options.port, nullptr, 0, 0)) {
    std::fprintf(stderr, "rpc_client: cannot connect to %s (unknown host?)\n", target.c_str());
    return example::EXIT_FAILED;
  }
  qv::SystemAddress server = qv::UNASSIGNED_SYSTEM_ADDRESS;
  if (const char* failure = AwaitConnection(*peer, server)) {
    std::fprintf(stderr, "rpc_client: %s: %s\n", target.c_str(), failure);
    return example::EXIT_FAILED;
  }

  // A blocking call: Call returns once the reply is in `reply`, or false when none comes
  // in time or the server goes away. Packets that arrive meanwhile wait for NextPacket.
  qv::BitBuffer args;
  rpc::AppendText(args, options.name);
  qv::BitBuffer reply;
  std::string answer;
  if (!peer->CallBuffer(rpc::GREET, &args, qv::PRIORITY_HIGH, qv::RELIABLE_ORDERED, 0, server, false, nullptr,
                        qv::UNASSIGNED_NETWORK_ID, &reply) ||
      !rpc::ExtractText(reply, answer)) {
    std::fprintf(stderr, "rpc_client: %s: no answer to %s\n", target.c_str(), rpc::GREET);
    peer->Stop(example::GOODBYE_WAIT_MS, 0);
    return example::EXIT_FAILED;
  }
  std::printf("server says: %s\n",
              example::PrintableText(reinterpret_cast<const unsigned char*>(answer.data()), answer.size()).c_str());

  // An object-bound call without a reply: it names the door by its NetworkID, and returns
  // as soon as the call is queued.
  const qv::NetworkID door{qv::UNASSIGNED_SYSTEM_ADDRESS, options.door};
  if (!peer->Call(rpc::DOOR_OPEN, nullptr, 0, qv::PRIORITY_HIGH, qv::RELIABLE_ORDERED, 0, server, false, nullptr,
                  door, nullptr)) {
    std::fprintf(stderr, "rpc_client: %s: %s could not be sent\n", target.c_str(), rpc::DOOR_OPEN);
  }
  std::printf("asked to open door %u\n", static_cast<unsigned>(options.door));

  // Stop sends the goodbye after the call (same ordered channel) and waits for it to be acknowledged.
  peer->Stop(example::GOODBYE_WAIT_MS, 0);
  return example::EXIT_OK;
}
