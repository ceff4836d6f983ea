// SocketBinding: one local UDP socket for Start to bind.
#pragma once

#include <cstdint>
#include <cstring>

namespace qv {

struct SocketBinding {
  std::uint16_t port;  // local port; 0 = any free port
  char hostText[32];   // dotted IPv4 text of the local address; empty = any local address

  // text may be null (any local address); it must fit in 31 characters.
  explicit SocketBinding(std::uint16_t localPort = 0, const char* text = nullptr) : port(localPort), hostText{} {
    if (text != nullptr) std::strncpy(hostText, text, sizeof hostText - 1);
  }
};

static_assert(sizeof(SocketBinding) == 34, "bindings are passed as an array of 34-byte entries");

}  // namespace qv
