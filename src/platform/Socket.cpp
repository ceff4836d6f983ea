#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/Assert.h"

namespace qv {
namespace {

constexpr int HOST_NAME_MAX_CHARS = 80;  // longest host name ListLocalAddresses reads

void SetIntOption(SocketHandle socket, int level, int name, int value) {
  // Results are deliberately not examined: a platform that refuses a tuning option still
  // gives a usable socket.
  (void)::setsockopt(socket, level, name, &value, sizeof(value));
}

sockaddr_in MakeIpv4(std::uint32_t address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  return to;
}

// getaddrinfo restricted to IPv4 datagram entries, so each address appears once.
addrinfo* ResolveIpv4(const char* hostName) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(hostName, nullptr, &hints, &result) != 0) return nullptr;
  return result;
}

std::uint32_t AddressOf(const addrinfo* entry) {
  sockaddr_in address{};
  std::memcpy(&address, entry->ai_addr, sizeof(address));  // ai_addr need not be aligned for sockaddr_in
  return address.sin_addr.s_addr;
}

}  // namespace

SocketHandle OpenBoundSocket(std::uint16_t port, const char* localAddressText, bool sharePort) {
  // Close-on-exec: a program the process launches must not inherit the peer's sockets.
  const SocketHandle socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return INVALID_SOCKET_HANDLE;

  // No SO_REUSEADDR: on a UDP socket it lets another program (of any user) bind the same
  // port and take its datagrams, and lets the system hand out, for port 0, a port another
  // such socket holds. Sharing a port is asked for explicitly, and SO_REUSEPORT allows it
  // only between processes of one user.
  if (sharePort) SetIntOption(socket, SOL_SOCKET, SO_REUSEPORT, 1);
  SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, static_cast<int>(SOCKET_RECEIVE_BUFFER_BYTES));
  SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, static_cast<int>(SOCKET_SEND_BUFFER_BYTES));
  const int flags = ::fcntl(socket, F_GETFL, 0);
  (void)::fcntl(socket, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
  SetIntOption(socket, SOL_SOCKET, SO_BROADCAST, 1);

  const std::uint32_t local =
      (localAddressText != nullptr && localAddressText[0] != '\0') ? DottedTextToAddress(localAddressText)
                                                                   : htonl(INADDR_ANY);
  const sockaddr_in bindTo = MakeIpv4(local, port);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&bindTo), sizeof(bindTo)) != 0) {
    ::close(socket);  // do not leak the half-made socket
    return INVALID_SOCKET_HANDLE;
  }
  return socket;
}

void CloseSocket(SocketHandle socket) {
  if (socket != INVALID_SOCKET_HANDLE) ::close(socket);
}

std::uint32_t DottedTextToAddress(const char* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(::inet_addr(text));
}

const char* ResolveHostName(const char* hostName) {
  thread_local char text[INET_ADDRSTRLEN];
  if (hostName == nullptr || hostName[0] == '\0') return nullptr;
  addrinfo* result = ResolveIpv4(hostName);
  if (result == nullptr) return nullptr;
  const char* out = nullptr;
  for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    in_addr address{};
    address.s_addr = AddressOf(entry);
    out = ::inet_ntop(AF_INET, &address, text, sizeof(text));
    break;
  }
  ::freeaddrinfo(result);
  return out;
}

int SocketReceive(SocketHandle socket, DatagramHandler& handler, int* errorCode, std::uint32_t bindingIndex) {
  QV_ASSERT(errorCode != nullptr);
  if (socket == INVALID_SOCKET_HANDLE) {
    *errorCode = -1;
    return -1;
  }
  unsigned char data[MAX_DATAGRAM_BYTES];
  sockaddr_in from{};
  iovec part{data, sizeof(data)};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof(from);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t received = ::recvmsg(socket, &message, MSG_DONTWAIT);
  if (received == 0) {
    *errorCode = -1;
    return -1;
  }
  // No datagram, any socket error, or a datagram too long for the buffer (the platform
  // truncates it silently; the flag tells): nothing reaches the handler.
  if (received < 0 || (message.msg_flags & MSG_TRUNC) != 0) {
    *errorCode = 0;
    return 0;
  }
  handler.HandleDatagram(from.sin_addr.s_addr, ntohs(from.sin_port), data, static_cast<std::uint32_t>(received),
                         bindingIndex);
  return 1;
}

int SocketSend(SocketHandle socket, const unsigned char* data, std::uint32_t length, std::uint32_t address,
               std::uint16_t port) {
  if (socket == INVALID_SOCKET_HANDLE) return -1;
  QV_ASSERT(length >= 1);  // every caller sends at least one byte
  const sockaddr_in to = MakeIpv4(address, port);
  ssize_t sent;
  do {
    sent = ::sendto(socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  } while (sent == 0 || (sent < 0 && errno == EINTR));
  return sent < 0 ? errno : 0;
}

int SocketSendToText(SocketHandle socket, const unsigned char* data, std::uint32_t length,
                     const char* addressText, std::uint16_t port) {
  return SocketSend(socket, data, length, DottedTextToAddress(addressText), port);
}

int SocketSendWithTtl(SocketHandle socket, const unsigned char* data, std::uint32_t length,
                      const char* addressText, std::uint16_t port, int ttl) {
  int savedTtl = 0;
  socklen_t savedLength = sizeof(savedTtl);
  const bool haveSaved = ::getsockopt(socket, IPPROTO_IP, IP_TTL, &savedTtl, &savedLength) == 0;
  SetIntOption(socket, IPPROTO_IP, IP_TTL, ttl);
  const int result = SocketSendToText(socket, data, length, addressText, port);
  // Without a value read there is nothing sound to put back.
  if (haveSaved) SetIntOption(socket, IPPROTO_IP, IP_TTL, savedTtl);
  return result;
}

unsigned WriteAddressList(const std::uint32_t* addresses, unsigned count, char* output) {
  unsigned written = 0;
  for (; written < count && written < LOCAL_ADDRESS_MAX_COUNT; ++written) {
    in_addr address{};
    address.s_addr = addresses[written];
    char* entry = output + written * LOCAL_ADDRESS_ENTRY_BYTES;
    if (::inet_ntop(AF_INET, &address, entry, LOCAL_ADDRESS_ENTRY_BYTES) == nullptr) entry[0] = '\0';
  }
  return written;
}

void ListLocalAddresses(char* output) {
  char hostName[HOST_NAME_MAX_CHARS + 1] = {};
  if (::gethostname(hostName, HOST_NAME_MAX_CHARS) != 0) return;
  hostName[HOST_NAME_MAX_CHARS] = '\0';
  addrinfo* result = ResolveIpv4(hostName);
  if (result == nullptr) return;
  std::uint32_t addresses[LOCAL_ADDRESS_MAX_COUNT];
  unsigned count = 0;
  for (const addrinfo* entry = result; entry != nullptr && count < LOCAL_ADDRESS_MAX_COUNT; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      addresses[count++] = AddressOf(entry);
    }
  }
  ::freeaddrinfo(result);
  WriteAddressList(addresses, count, output);
}

std::uint16_t LocalPortOf(SocketHandle socket) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(local.sin_port);
}

}  // namespace qv
