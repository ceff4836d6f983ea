// chat_client: connects to a chat server, sends each line of standard input and prints
// every chat line that arrives.
//
//   chat_client [--host HOST] [--port PORT] [--password TEXT] [--pacing written|fast]
//
// Prints "connected to HOST:PORT" once the server accepted; chat lines from others follow,
// one per line. At the end of input (or on SIGINT/SIGTERM) it says goodbye and exits 0. A
// refusal, a failed attempt or a lost connection is one line on standard error and exit 1.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ChatCommon.h"
#include "peer/InboundPacket.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeerInterface.h"
#include "peer/PacketPriority.h"
#include "peer/SocketBinding.h"
#include "platform/Clock.h"

namespace {

constexpr std::uint16_t MAX_CONNECTIONS = 1;  // the server only
constexpr std::size_t INPUT_CHUNK_BYTES = 4096;

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: chat_client [--host HOST] [--port PORT] [--password TEXT] [--pacing written|fast]\n"
               "Connects to a chat server, sends each line of standard input, prints the lines of others.\n"
               "  --host HOST      server's host name or dotted address (default 127.0.0.1)\n"
               "  --port PORT      server's UDP port (default %u)\n"
               "  --password TEXT  the server's password (default: none)\n"
               "  --pacing KIND    written (default): the protocol's own pace; fast: for bulk sending\n"
               "  --help           this text\n",
               static_cast<unsigned>(chat::DEFAULT_PORT));
}

constexpr chat::Program PROGRAM{"chat_client", true, Usage};

// Standard input, taken a line at a time without blocking the main loop.
class InputLines {
 public:
  // Waits up to timeoutMs for input and reads what is there; false once the input has ended.
  bool Read(int timeoutMs) {
    if (ended_) return false;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, timeoutMs);
    if (ready <= 0) return true;  // nothing yet, or a signal: the loop looks again
    char chunk[INPUT_CHUNK_BYTES];
    const ssize_t length = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (length > 0) {
      pending_.append(chunk, static_cast<std::size_t>(length));
    } else if (length == 0 || (errno != EINTR && errno != EAGAIN)) {
      if (length < 0) std::fprintf(stderr, "chat_client: reading standard input: %s\n", std::strerror(errno));
      ended_ = true;
    }
    return !ended_;
  }

  // Takes the next line without its line end (a long one a piece at a time, the last one
  // even without a line end once the input has ended); false when there is none.
  bool Next(std::string& line) {
    std::size_t end = pending_.find('\n');
    std::size_t skip = 1;
    if (end == std::string::npos || end > chat::MAX_LINE_BYTES) {
      if (pending_.size() < chat::MAX_LINE_BYTES && !(ended_ && !pending_.empty())) return false;
      end = std::min(pending_.size(), chat::MAX_LINE_BYTES);
      skip = 0;
    }
    line.assign(pending_, 0, end);
    if (skip == 1 && !line.empty() && line.back() == '\r') line.pop_back();
    pending_.erase(0, end + skip);
    return true;
  }

 private:
  std::string pending_;  // read and not yet taken
  bool ended_ = false;
};

// Why the client stops, for the packets that end it; null for the others.
const char* EndingText(qv::MessageId id) {
  switch (id) {
    case qv::MSG_CONNECTION_ATTEMPT_FAILED: return "the connection attempt failed (no answer)";
    case qv::MSG_REFUSED_BAD_PASSWORD: return "refused: wrong password";
    case qv::MSG_REFUSED_NO_FREE_SLOT: return "refused: the server is full";
    case qv::MSG_REFUSED_BANNED: return "refused: this address is banned";
    case qv::MSG_REFUSED_ALREADY_CONNECTED: return "refused: already connected from this address";
    case qv::MSG_DISCONNECTED: return "the server closed the connection";
    case qv::MSG_CONNECTION_LOST: return "lost the connection (the server stopped answering)";
    default: return nullptr;
  }
}

enum class Phase {
  CONNECTING,  // waiting for the server to accept
  CHATTING,    // connected: input goes out, chat lines come in
  LEAVING,     // the input ended: say goodbye
  FAILED,      // refused, failed or lost: nobody to say goodbye to
};

struct Session {
  std::string target;  // the server as the user named it
  Phase phase = Phase::CONNECTING;
  qv::SystemAddress server = qv::UNASSIGNED_SYSTEM_ADDRESS;  // once accepted
};

void Handle(const qv::InboundPacket& packet, Session& session) {
  if (packet.byteCount == 0) return;
  const qv::MessageId id = packet.data[0];
  if (id == qv::MSG_CONNECTION_REQUEST_ACCEPTED && session.phase == Phase::CONNECTING) {
    session.phase = Phase::CHATTING;
    session.server = packet.sender;
    std::printf("connected to %s\n", session.target.c_str());
  } else if (id == chat::CHAT_LINE) {
    std::printf("%s\n", chat::PrintableText(packet.data + 1, packet.byteCount - 1).c_str());
  } else if (const char* ending = EndingText(id)) {
    std::fprintf(stderr, "chat_client: %s: %s\n", session.target.c_str(), ending);
    session.phase = Phase::FAILED;
  }
}

void SendLine(qv::NetPeerInterface& peer, const Session& session, const std::string& line) {
  std::vector<unsigned char> message;
  message.reserve(1 + line.size());
  message.push_back(chat::CHAT_LINE);
  message.insert(message.end(), line.begin(), line.end());
  if (!peer.SendBytes(message.data(), static_cast<std::int32_t>(message.size()), qv::PRIORITY_MEDIUM,
                      qv::RELIABLE_ORDERED, 0, session.server, false)) {
    std::fprintf(stderr, "chat_client: a line could not be sent\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  chat::Options options;
  int exitStatus = chat::EXIT_OK;
  if (!chat::ParseOptions(argc, argv, PROGRAM, options, exitStatus)) return exitStatus;
  chat::PeerPtr peer = chat::CreateProgramPeer(PROGRAM);
  if (!peer) return chat::EXIT_FAILED;
  qv::SocketBinding binding;  // any free port
  if (!peer->Start(MAX_CONNECTIONS, chat::UPDATE_THREAD_SLEEP_MS, &binding, 1)) {
    std::fprintf(stderr, "chat_client: cannot open a UDP socket\n");
    return chat::EXIT_FAILED;
  }
  peer->SetPacing(options.pacing, qv::UNASSIGNED_SYSTEM_ADDRESS);

  Session session;
  session.target = options.host + ":" + std::to_string(options.port);
  if (!peer->ConnectTo(options.host.c_str(), options.port,
                       reinterpret_cast<const unsigned char*>(options.password.data()),
                       static_cast<std::int32_t>(options.password.size()), 0)) {
    std::fprintf(stderr, "chat_client: cannot connect to %s (unknown host?)\n", session.target.c_str());
    return chat::EXIT_FAILED;
  }

  // The main loop: take everything the peer has, then send what was typed; waiting for
  // input is the loop's pause.
  InputLines input;
  while ((session.phase == Phase::CONNECTING || session.phase == Phase::CHATTING) && !chat::StopSignalled()) {
    while (qv::InboundPacket* packet = peer->NextPacket()) {
      Handle(*packet, session);
      peer->FreePacket(packet);
    }
    if (session.phase != Phase::CHATTING) {
      qv::SleepMilliseconds(chat::LOOP_SLEEP_MS);
      continue;
    }
    const bool open = input.Read(static_cast<int>(chat::LOOP_SLEEP_MS));
    std::string line;
    while (input.Next(line)) SendLine(*peer, session, line);
    if (!open) session.phase = Phase::LEAVING;
  }

  // Stop sends the goodbye after the lines still queued and waits for it to be acknowledged.
  const bool connected = session.phase == Phase::CHATTING || session.phase == Phase::LEAVING;
  peer->Stop(connected ? chat::GOODBYE_WAIT_MS : 0, 0);
  return session.phase == Phase::FAILED ? chat::EXIT_FAILED : chat::EXIT_OK;
}
