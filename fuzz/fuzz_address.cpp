// Drives the address decoders over arbitrary bytes: the wire forms of SystemAddress and
// NetworkID (both id layouts), and the numeric text form. Texts that would be taken as a
// host name (first character other than 0, 1 or 2) are skipped so no run resolves names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serialize/BitBuffer.h"
#include "serialize/SystemAddress.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void DecodeAddresses(const std::uint8_t* data, std::size_t size) {
  qv::BitBuffer in(data, static_cast<std::uint32_t>(size), false);
  if (size > 0) in.SetReadPosition(data[0] & 7u);  // unaligned starts too
  qv::SystemAddress address{};
  while (true) {
    const std::uint32_t before = in.ReadPosition();
    if (!qv::ExtractAddress(in, address)) {
      Check(in.ReadPosition() == before);  // a failed read consumes nothing
      break;
    }
    qv::BitBuffer out;
    qv::AppendAddress(out, address);
    qv::SystemAddress back{};
    Check(qv::ExtractAddress(out, back) && back == address);
  }
}

void DecodeNetworkIds(const std::uint8_t* data, std::size_t size, bool peerToPeer) {
  qv::NetworkID::peerToPeerMode = peerToPeer;
  qv::BitBuffer in(data, static_cast<std::uint32_t>(size), false);
  qv::NetworkID id = qv::UNASSIGNED_NETWORK_ID;
  while (qv::ExtractNetworkId(in, id)) {
    qv::BitBuffer out;
    qv::AppendNetworkId(out, id);
    qv::NetworkID back = qv::UNASSIGNED_NETWORK_ID;
    Check(qv::ExtractNetworkId(out, back) && back == id);
  }
  qv::NetworkID::peerToPeerMode = false;
}

void ParseText(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // ends at the first NUL as C text
  if (text.empty() || (text[0] != '0' && text[0] != '1' && text[0] != '2')) return;
  qv::SystemAddress address = qv::UNASSIGNED_SYSTEM_ADDRESS;
  address.SetFromText(text.c_str());
  const char* shown = address.ToText(true);
  Check(std::strlen(shown) <= 25);  // "UNASSIGNED_SYSTEM_ADDRESS" or at most 21 characters
}

void IntegerText(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return;
  std::uint32_t raw;
  std::memcpy(&raw, data, 4);
  const std::int32_t value = static_cast<std::int32_t>(raw);
  const int base = data[4] % 20;
  char buffer[34];
  qv::IntegerToText(value, buffer, base);
  if (base < 2 || base > 16) {
    Check(buffer[0] == '\0');
    return;
  }
  // The text is the magnitude in that base, signed only in base 10.
  const long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
  const long long parsed = std::strtoll(buffer, nullptr, base);
  Check(parsed == (base == 10 ? static_cast<long long>(value) : magnitude));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DecodeAddresses(data, size);
  DecodeNetworkIds(data, size, false);
  DecodeNetworkIds(data, size, true);
  ParseText(data, size);
  IntegerText(data, size);
  return 0;
}
