#include "serialize/SystemAddress.h"

#include <atomic>
#include <cstring>

#include "platform/Socket.h"
#include "serialize/BitBuffer.h"

namespace qv {

bool NetworkID::peerToPeerMode = false;

namespace {

constexpr int TEXT_BUFFER_COUNT = 8;     // ToText results stay valid for eight further calls
constexpr int TEXT_BUFFER_CHARS = 22;    // "255.255.255.255:65535" and its terminator
constexpr int ADDRESS_PART_CHARS = 22;   // dotted part of a text SetFromText copies
constexpr int PORT_PART_CHARS = 10;      // port part of a text SetFromText copies
constexpr int TEXT_SCAN_LIMIT = 32;      // SetFromText never reads past this many characters

char textBuffers[TEXT_BUFFER_COUNT][TEXT_BUFFER_CHARS];
// Atomic so that concurrent callers each take a distinct index; the buffers themselves
// are reused in rotation as before.
std::atomic<unsigned> nextTextBuffer{0};

// The four octets of a network-order address in dotted order.
void OctetsOf(std::uint32_t address, unsigned char octets[4]) { std::memcpy(octets, &address, 4); }

// The network-order field read as a little-endian number: the last dotted octet is the
// most significant. This is the order sorted containers use.
std::uint32_t OrderKey(std::uint32_t address) {
  unsigned char o[4];
  OctetsOf(address, o);
  return std::uint32_t{o[0]} | std::uint32_t{o[1]} << 8 | std::uint32_t{o[2]} << 16 | std::uint32_t{o[3]} << 24;
}

char* AppendDecimal(char* out, unsigned value) {
  char digits[4];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

}  // namespace

const char* SystemAddress::ToText(bool withPort) const {
  if (*this == UNASSIGNED_SYSTEM_ADDRESS) return "UNASSIGNED_SYSTEM_ADDRESS";
  char* text = textBuffers[nextTextBuffer.fetch_add(1, std::memory_order_relaxed) % TEXT_BUFFER_COUNT];
  WriteText(withPort, text);
  return text;
}

void SystemAddress::WriteText(bool withPort, char* text) const {
  if (*this == UNASSIGNED_SYSTEM_ADDRESS) {
    std::memcpy(text, "UNASSIGNED_SYSTEM_ADDRESS", SYSTEM_ADDRESS_TEXT_BYTES);
    return;
  }
  unsigned char octets[4];
  OctetsOf(address, octets);
  char* out = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    out = AppendDecimal(out, octets[i]);
  }
  if (withPort) {
    *out++ = ':';
    IntegerToText(port, out, 10);
  } else {
    *out = '\0';
  }
}

void SystemAddress::SetFromText(const char* text) {
  if (text == nullptr) return;
  if (text[0] != '0' && text[0] != '1' && text[0] != '2') {
    const char* dotted = ResolveHostName(text);
    if (dotted != nullptr) address = DottedTextToAddress(dotted);
    return;  // a host name never carries the port
  }

  char addressPart[ADDRESS_PART_CHARS + 1];
  char portPart[PORT_PART_CHARS + 1];
  int index = 0;
  for (; index < ADDRESS_PART_CHARS && text[index] != '\0' && text[index] != ':'; ++index) {
    addressPart[index] = text[index];
  }
  addressPart[index] = '\0';
  int portLength = 0;
  if (text[index] == ':' && text[index + 1] != '\0') {
    for (int i = index + 1; portLength < PORT_PART_CHARS && i < TEXT_SCAN_LIMIT && text[i] != '\0'; ++i) {
      portPart[portLength++] = text[i];
    }
  }
  portPart[portLength] = '\0';

  if (addressPart[0] != '\0') address = DottedTextToAddress(addressPart);
  if (portLength > 0) {
    // Leading decimal digits; the value is kept modulo 2^16, so 99999 becomes 34463.
    std::uint16_t value = 0;
    for (int i = 0; i < portLength && portPart[i] >= '0' && portPart[i] <= '9'; ++i) {
      value = static_cast<std::uint16_t>(value * 10u + static_cast<unsigned>(portPart[i] - '0'));
    }
    port = value;
  }
}

bool operator==(const SystemAddress& a, const SystemAddress& b) { return a.address == b.address && a.port == b.port; }
bool operator!=(const SystemAddress& a, const SystemAddress& b) { return !(a == b); }

bool operator<(const SystemAddress& a, const SystemAddress& b) {
  const std::uint32_t ka = OrderKey(a.address);
  const std::uint32_t kb = OrderKey(b.address);
  return ka < kb || (ka == kb && a.port < b.port);
}

bool operator>(const SystemAddress& a, const SystemAddress& b) { return b < a; }

void AppendAddress(BitBuffer& buffer, const SystemAddress& address) {
  // The field's bytes as held (network order), so the octets stand in dotted order on
  // every host; the port least significant byte first.
  unsigned char octets[4];
  OctetsOf(address.address, octets);
  buffer.AppendBits(octets, 32, true);
  buffer.Append(address.port);
}

bool ExtractAddress(BitBuffer& buffer, SystemAddress& address) {
  if (buffer.UnreadBits() < 48) return false;  // all or nothing: no half-read address
  unsigned char octets[4];
  std::uint16_t port = 0;
  if (!buffer.ExtractBits(octets, 32, true) || !buffer.Extract(port)) return false;
  std::memcpy(&address.address, octets, 4);
  address.port = port;
  return true;
}

bool operator==(const NetworkID& a, const NetworkID& b) {
  if (NetworkID::peerToPeerMode && a.systemAddress != b.systemAddress) return false;
  return a.localId == b.localId;
}
bool operator!=(const NetworkID& a, const NetworkID& b) { return !(a == b); }

void AppendNetworkId(BitBuffer& buffer, const NetworkID& id) {
  if (NetworkID::peerToPeerMode) AppendAddress(buffer, id.systemAddress);
  buffer.Append(id.localId);
}

bool ExtractNetworkId(BitBuffer& buffer, NetworkID& id) {
  const std::uint32_t needed = NetworkID::peerToPeerMode ? 64u : 16u;
  if (buffer.UnreadBits() < needed) return false;
  NetworkID read = id;
  if (NetworkID::peerToPeerMode && !ExtractAddress(buffer, read.systemAddress)) return false;
  if (!buffer.Extract(read.localId)) return false;
  id = read;
  return true;
}

char* IntegerToText(std::int32_t value, char* buffer, int base) {
  static const char kDigits[] = "0123456789abcdef";
  if (base < 2 || base > 16) {
    buffer[0] = '\0';
    return buffer;
  }
  // Divide the signed value itself and take each remainder's magnitude, so INT32_MIN
  // needs no negation that would overflow.
  const bool negative = value < 0;
  int length = 0;
  do {
    const int remainder = static_cast<int>(value % base);
    buffer[length++] = kDigits[remainder < 0 ? -remainder : remainder];
    value /= base;
  } while (value != 0);
  if (negative && base == 10) buffer[length++] = '-';
  for (int i = 0, j = length - 1; i < j; ++i, --j) {
    const char t = buffer[i];
    buffer[i] = buffer[j];
    buffer[j] = t;
  }
  buffer[length] = '\0';
  return buffer;
}

}  // namespace qv
