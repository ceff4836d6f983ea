// SystemAddress: one end of a UDP conversation (IPv4 address and port), and NetworkID,
// the number by which remote calls name an object.
//
// On the wire an address is its 32-bit address field then its 16-bit port, both as
// fixed-width values: 192.168.1.10 port 60123 is the bytes C0 A8 01 0A DB EA.
#pragma once

#include <cstdint>

namespace qv {

class BitBuffer;

constexpr unsigned SYSTEM_ADDRESS_TEXT_BYTES = 26;  // "UNASSIGNED_SYSTEM_ADDRESS" and its terminator

struct SystemAddress {
  std::uint32_t address;  // IPv4 address in network byte order (first dotted octet in the lowest byte)
  std::uint16_t port;     // UDP port in host byte order

  // Text form "a.b.c.d" or "a.b.c.d:port"; "UNASSIGNED_SYSTEM_ADDRESS" for the unassigned
  // value. The text lives in one of 8 process-wide buffers used in rotation: use it at
  // once, it is overwritten by the eighth call after this one (from any thread).
  const char* ToText(bool withPort) const;
  // The same text written into out, which holds SYSTEM_ADDRESS_TEXT_BYTES; safe to call
  // from any number of threads at once.
  void WriteText(bool withPort, char* out) const;
  // Sets the fields the text supplies: a text starting with 0, 1 or 2 is dotted
  // ("a.b.c.d" or "a.b.c.d:port"; bad dotted text gives address 0xFFFFFFFF); any other
  // text is a host name, resolved (address unchanged when it does not resolve), port
  // untouched. A null text changes nothing.
  void SetFromText(const char* text);
};

// No system: address all ones, port all ones.
inline constexpr SystemAddress UNASSIGNED_SYSTEM_ADDRESS{0xFFFFFFFFu, 0xFFFFu};

bool operator==(const SystemAddress& a, const SystemAddress& b);  // same address and port
bool operator!=(const SystemAddress& a, const SystemAddress& b);
// Orders by address (the network-order field read as a little-endian number: last octet
// most significant), then by port.
bool operator<(const SystemAddress& a, const SystemAddress& b);
bool operator>(const SystemAddress& a, const SystemAddress& b);

void AppendAddress(BitBuffer& buffer, const SystemAddress& address);   // 32-bit address, 16-bit port
bool ExtractAddress(BitBuffer& buffer, SystemAddress& address);        // false on short data

struct NetworkID {
  SystemAddress systemAddress;  // owner; compared and sent only with peerToPeerMode on
  std::uint16_t localId;        // the object's number; 0xFFFF = unassigned

  // Process-wide: when on, an id also carries its owner's address. Off in this system;
  // only tests switch it, never while ids are in use.
  static bool peerToPeerMode;
};

inline constexpr NetworkID UNASSIGNED_NETWORK_ID{UNASSIGNED_SYSTEM_ADDRESS, 0xFFFFu};

bool operator==(const NetworkID& a, const NetworkID& b);  // same localId (and owner in peer-to-peer mode)
bool operator!=(const NetworkID& a, const NetworkID& b);

void AppendNetworkId(BitBuffer& buffer, const NetworkID& id);  // 16-bit localId (address first in p2p mode)
bool ExtractNetworkId(BitBuffer& buffer, NetworkID& id);       // false on short data

// Writes value in base 2..16 into buffer (digits "0123456789abcdef"; a minus sign only in
// base 10) and returns buffer; other bases give "". The buffer needs 34 characters.
char* IntegerToText(std::int32_t value, char* buffer, int base);

}  // namespace qv
