// rpc_server: serves two remote calls to the rpc clients connected to it.
//
//   rpc_server [--port PORT]
//
// "Greet" (a plain call) prints "greeted by NAME from ADDRESS" and answers the caller with
// "hello, NAME" (the client waits for that reply). "Door.Open" (an object-bound call) opens
// one of the server's two doors, gate (NetworkID 1) or vault (2), and prints "DOOR opened by
// ADDRESS (N times)". A call for a door that does not exist, or any call the server did
// not register, runs nothing. SIGINT or SIGTERM says goodbye to the clients and exits 0.
#include <cstdio>
#include <string>

#include "RpcCommon.h"
#include "peer/InboundPacket.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeerInterface.h"
#include "peer/SocketBinding.h"
#include "platform/Clock.h"
#include "serialize/BitBuffer.h"
#include "serialize/NetworkIDManager.h"

namespace {

constexpr std::uint16_t MAX_CLIENTS = 64;  // connection slots, all open to incoming connections

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: rpc_server [--port PORT]\n"
               "Serves the remote calls Greet (plain) and Door.Open (object-bound) to rpc clients.\n"
               "  --port PORT  UDP port to listen on (default %u)\n"
               "  --help       this text\n",
               static_cast<unsigned>(rpc::DEFAULT_PORT));
}

constexpr rpc::Program PROGRAM{"rpc_server", false, Usage};

// Greet: the arguments are the caller's name; whatever the function writes into
// call->reply goes back to a caller that waits for it.
void Greet(qv::CallParameters* call) {
  // The arguments are bits from the network: read them through a BitBuffer, which never
  // reads past what arrived, and check everything.
  qv::BitBuffer args(call->input, (call->inputBitLength + 7) / 8, false);
  args.SetBitLength(call->inputBitLength);
  std::string name;
  if (call->input == nullptr || !rpc::ExtractText(args, name)) {
    rpc::AppendText(*call->reply, "who are you?");
    return;
  }
  const std::string printable = example::PrintableText(reinterpret_cast<const unsigned char*>(name.data()), name.size());
  std::printf("greeted by %s from %s\n", printable.c_str(), example::AddressText(call->sender).c_str());
  rpc::AppendText(*call->reply, "hello, " + name);
}

// A door is an object that calls can name: it derives from NetworkIDObject and is
// registered in the NetworkIDManager under its NetworkID.
class Door : public qv::NetworkIDObject {
 public:
  explicit Door(const char* what) : what_(what) {}

  void Open(const qv::CallParameters& call) {
    ++timesOpened_;
    std::printf("%s opened by %s (%u times)\n", what_, example::AddressText(call.sender).c_str(), timesOpened_);
  }

 private:
  const char* what_;
  unsigned timesOpened_ = 0;
};

// Door.Open: the peer finds the object by the call's NetworkID and passes it here as the
// NetworkIDObject it registered (so cast back through that type).
void OpenDoor(void* object, qv::CallParameters* call) {
  static_cast<Door*>(static_cast<qv::NetworkIDObject*>(object))->Open(*call);
}

}  // namespace

int main(int argc, char** argv) {
  rpc::Options options;
  int exitStatus = example::EXIT_OK;
  if (!rpc::ParseOptions(argc, argv, PROGRAM, options, exitStatus)) return exitStatus;
  example::PeerPtr peer = example::CreateProgramPeer(PROGRAM.name);
  if (!peer) return example::EXIT_FAILED;

  // The objects calls can reach, and the calls. Only registered names ever run.
  qv::NetworkIDManager objects;
  Door gate("gate");
  Door vault("vault");
  objects.Register(gate, rpc::GATE_ID);
  objects.Register(vault, rpc::VAULT_ID);
  peer->SetIdManager(&objects);
  peer->RegisterCall(rpc::GREET, Greet);
  peer->RegisterMemberCall(rpc::DOOR_OPEN, OpenDoor);

  peer->SetIncomingLimit(MAX_CLIENTS);
  qv::SocketBinding binding(options.port);
  if (!peer->Start(MAX_CLIENTS, example::UPDATE_THREAD_SLEEP_MS, &binding, 1)) {
    std::fprintf(stderr, "rpc_server: cannot listen on UDP port %u (in use?)\n", static_cast<unsigned>(options.port));
    return example::EXIT_FAILED;
  }
  std::printf("rpc_server: listening on UDP port %u\n", static_cast<unsigned>(options.port));

  // The calls run inside NextPacket, on this thread: the loop only has to keep taking packets.
  while (!example::StopSignalled()) {
    while (qv::InboundPacket* packet = peer->NextPacket()) {
      if (packet->byteCount > 0 && packet->data[0] == qv::MSG_PEER_JOINED)
        std::printf("joined: %s\n", example::AddressText(packet->sender).c_str());
      peer->FreePacket(packet);
    }
    qv::SleepMilliseconds(example::LOOP_SLEEP_MS);
  }

  peer->Stop(example::GOODBYE_WAIT_MS, 0);
  std::printf("rpc_server: stopped\n");
  return example::EXIT_OK;
}
