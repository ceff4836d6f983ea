/*
 * Turns two pieces of text into the connection settings for a pass: an environment value into host
 * and port, and the build's key text into a pin. Both report trouble through an optional problem
 * string instead of stopping. The endpoint comes back unpinned, so main fills its key from the
 * second function afterwards.
 */
#include "app/UpdaterSettings.h"

#include <cerrno>
#include <cstdlib>

#include "secure/KeyText.h"

#ifndef QV_UPDATE_SERVER_HOST
#define QV_UPDATE_SERVER_HOST "localhost"
#endif

namespace qv {

namespace {

constexpr std::size_t MAX_HOST_CHARS = 255;  // longest DNS name

}  // namespace

ServerEndpoint ResolveServerEndpoint(const char* environmentValue, std::string* problem) {
  ServerEndpoint endpoint{QV_UPDATE_SERVER_HOST, UPDATE_SERVER_PORT, ServerKeyPin{}};
  if (environmentValue == nullptr || environmentValue[0] == '\0') return endpoint;
  const std::string value(environmentValue);
  // Splits at the last colon, so "a:b:70" gives host "a:b", which the ':' check below then
  // refuses.
  const std::size_t colon = value.rfind(':');
  std::string host = colon == std::string::npos ? value : value.substr(0, colon);
  std::uint16_t port = UPDATE_SERVER_PORT;
  std::string why;
  if (colon != std::string::npos) {
    const std::string portText = value.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || errno != 0 || number < 1 || number > 65535)
      why = "the port is not a number from 1 to 65535";
    // An out-of-range number is cut here, but why is already set, so the built-in endpoint is
    // returned instead.
    port = static_cast<std::uint16_t>(number);
  }
  if (why.empty() && (host.empty() || host.size() > MAX_HOST_CHARS)) why = "the host name is empty or too long";
  if (why.empty() && host.find_first_of(" \t:/") != std::string::npos) why = "the host name holds a space, ':' or '/'";
  if (!why.empty()) {
    if (problem != nullptr)
      *problem = std::string(SERVER_ENVIRONMENT_VARIABLE) + "=" + value + " ignored: " + why + "; using " +
                 endpoint.host + ":" + std::to_string(endpoint.port);
    return endpoint;
  }
  return ServerEndpoint{host, port, ServerKeyPin{}};
}

bool ReadServerKeyPin(const char* text, ServerKeyPin& pin, std::string* problem) {
  pin = ServerKeyPin{};
  if (text == nullptr || text[0] == '\0') return true;
  // Set before parsing, so the early return on bad text leaves the pin on; otherwise RunUpdatePass
  // would skip SetUpSecurity.
  pin.pinned = true;
  PublicKey key;
  std::string why;
  if (!ParsePublicKey(text, key, &why)) {
    if (problem != nullptr) *problem = "the built-in update server key is not a public key (" + why + "); no server is trusted";
    return false;
  }
  pin.exponent = key.exponent;
  for (int i = 0; i < BigInt256::WORDS; ++i) pin.modulus[i] = key.modulus.word[i];
  return true;
}

}  // namespace qv
