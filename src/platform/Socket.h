// The thin layer between the peer and the operating system's UDP sockets.
//
// It keeps no state of its own: every operation takes the socket it works on. Addresses
// travel as a SystemAddress's two fields: the IPv4 address in network byte order (first
// dotted octet in the lowest byte) and the port in host byte order. Everything is IPv4.
#pragma once

#include <cstdint>

namespace qv {

using SocketHandle = int;                           // a platform socket descriptor
inline constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;  // no socket

inline constexpr std::uint32_t MAX_DATAGRAM_BYTES = 1492;  // longest datagram a receive accepts
// SO_RCVBUF: room for the bursts a sender's pace allows. A datagram that finds the buffer
// full is lost and is resent only after twice the round trip plus 100 ms, stalling ordered
// delivery: with 256 KiB, a loopback transfer lost one datagram in six that way. The
// platform caps the request at its net.core.rmem_max.
inline constexpr std::uint32_t SOCKET_RECEIVE_BUFFER_BYTES = 4u << 20;
inline constexpr std::uint32_t SOCKET_SEND_BUFFER_BYTES = 0x4000;      // SO_SNDBUF
inline constexpr unsigned LOCAL_ADDRESS_MAX_COUNT = 10;    // entries in a local address list
inline constexpr unsigned LOCAL_ADDRESS_ENTRY_BYTES = 16;  // dotted text (15) and its terminator
inline constexpr unsigned LOCAL_ADDRESS_LIST_BYTES = LOCAL_ADDRESS_MAX_COUNT * LOCAL_ADDRESS_ENTRY_BYTES;  // 160

// Receives each datagram that SocketReceive reads. The socket layer cannot know the peer,
// so the peer implements this.
class DatagramHandler {
 public:
  virtual ~DatagramHandler() = default;
  // One datagram from address (network order) and port (host order). The bytes are valid
  // only during the call; it runs on the receiving thread before SocketReceive returns.
  virtual void HandleDatagram(std::uint32_t address, std::uint16_t port, const unsigned char* data,
                              std::uint32_t length, std::uint32_t bindingIndex) = 0;
};

// A bound, non-blocking IPv4 UDP socket without address reuse, a 4 MiB receive buffer, a
// 16 KiB send buffer and broadcast permitted. localAddressText (dotted) picks the local
// address when non-null and non-empty, else any. Port 0 lets the platform choose.
// INVALID_SOCKET_HANDLE when the socket cannot be made or bound.
// sharePort also sets SO_REUSEPORT: several processes of one user may then bind the same
// port, and the system gives each remote address's datagrams always to the same one.
SocketHandle OpenBoundSocket(std::uint16_t port, const char* localAddressText, bool sharePort = false);

// Closes a socket from OpenBoundSocket; the invalid handle is ignored.
void CloseSocket(SocketHandle socket);

// Dotted IPv4 text to a network-order address by the platform's standard conversion;
// 0xFFFFFFFF for text it rejects (and for null).
std::uint32_t DottedTextToAddress(const char* text);

// Dotted text of the first IPv4 address of hostName, or null when the name does not
// resolve (null and empty names do not). The text lives in a per-thread buffer, valid
// until the next call on the same thread.
const char* ResolveHostName(const char* hostName);

// Reads at most one datagram, without blocking, and hands it to handler (ReceiveBatch, in
// DatagramBatch.h, reads many with one call).
// 1: a datagram was handled. 0 with *errorCode 0: nothing waiting, a socket error, or a
// datagram longer than MAX_DATAGRAM_BYTES, which is discarded unseen. -1 with *errorCode -1:
// an invalid socket or a zero-length datagram.
int SocketReceive(SocketHandle socket, DatagramHandler& handler, int* errorCode, std::uint32_t bindingIndex);

// Sends one datagram of length >= 1 to address (network order) and port (host order)
// (SendBatch, in DatagramBatch.h, sends many with one call).
// 0 when sent; -1 for an invalid socket; otherwise the platform's error code (errno).
int SocketSend(SocketHandle socket, const unsigned char* data, std::uint32_t length, std::uint32_t address,
               std::uint16_t port);

// SocketSend to a dotted address text.
int SocketSendToText(SocketHandle socket, const unsigned char* data, std::uint32_t length,
                     const char* addressText, std::uint16_t port);

// SocketSendToText with the IP time-to-live set to ttl for this one datagram; the socket's
// previous time-to-live is restored afterwards. Returns the send's result.
int SocketSendWithTtl(SocketHandle socket, const unsigned char* data, std::uint32_t length,
                      const char* addressText, std::uint16_t port, int ttl);

// Writes the dotted text of this machine's IPv4 addresses (its host name resolved, in the
// resolver's order, at most 10) into successive 16-byte entries of output, which holds
// LOCAL_ADDRESS_LIST_BYTES. Entries past the last address are left as they were (callers
// zero-fill first); on failure nothing is written.
void ListLocalAddresses(char* output);

// Writes up to 10 addresses (network order) as dotted entries, as ListLocalAddresses does;
// returns the number written.
unsigned WriteAddressList(const std::uint32_t* addresses, unsigned count, char* output);

// The local port the socket is bound to (host order); 0 when it cannot be read.
std::uint16_t LocalPortOf(SocketHandle socket);

}  // namespace qv
