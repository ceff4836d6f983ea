// DatagramSink: where a reliability layer hands the datagrams it builds.
//
// The peer puts its socket behind this; tests put a simulated link in its place.
#pragma once

#include <cstdint>

#include "serialize/SystemAddress.h"

namespace qv {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Sends length bytes to address. Whatever happens to them is not reported back.
  virtual void SendDatagram(const unsigned char* data, std::uint32_t length, SystemAddress address) = 0;
};

}  // namespace qv
