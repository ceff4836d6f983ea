#include "peer/CallMessage.h"

#include <cstring>

#include "peer/MessageIdentifiers.h"
#include "serialize/StringCompressor.h"

namespace qv {

namespace {

// A packed name into out; false for a name longer than MAX_CALL_NAME_CHARS (one longer
// than the buffer would arrive cut, and the cut name could be another call's).
bool ReadName(BitBuffer& in, char (&out)[CALL_NAME_BUFFER_BYTES]) {
  char text[CALL_NAME_BUFFER_BYTES + 1];  // room to see that a name is too long
  StringCompressorReference compressor;
  if (!compressor->UnpackString(text, sizeof text, in)) return false;
  if (!IsCallName(text)) return false;
  std::memcpy(out, text, std::strlen(text) + 1);
  return true;
}

}  // namespace

void WriteCallMessage(const CallRequest& request, BitBuffer& out) {
  if (request.timestamp != nullptr) {
    out.Append<std::uint8_t>(MSG_TIME_PREFIX);
    out.Append<std::uint32_t>(*request.timestamp);
  }
  out.Append<std::uint8_t>(MSG_REMOTE_CALL);
  if (request.number != NO_CALL_NUMBER) {
    out.AppendZero();
    out.AppendPackedValue(request.number);
  } else {
    out.AppendOne();
    StringCompressorReference compressor;
    compressor->PackString(request.name, CALL_NAME_BUFFER_BYTES, out);
  }
  out.AppendFlag(request.replyWanted);
  const std::uint32_t bits = request.arguments != nullptr ? request.argumentBits : 0u;
  out.AppendPackedValue(bits);
  if (request.objectId == UNASSIGNED_NETWORK_ID) {
    out.AppendZero();
  } else {
    out.AppendOne();
    AppendNetworkId(out, request.objectId);
  }
  if (bits > 0) {
    out.AppendBits(request.arguments, bits, false);
  } else {
    out.AppendPackedValue(std::uint32_t{0});
  }
}

bool ReadCallName(BitBuffer& in, CallHeader& header) {
  std::uint8_t id = 0;
  if (!in.Extract(id)) return false;
  if (id == MSG_TIME_PREFIX) {
    if (!in.Extract(header.timestamp) || !in.Extract(id)) return false;
    header.hasTimestamp = true;
  }
  if (id != MSG_REMOTE_CALL) return false;
  bool byText = false;
  if (!in.ExtractFlag(byText)) return false;
  header.byNumber = !byText;
  if (byText) return ReadName(in, header.name);
  return in.ExtractPackedValue(header.number);
}

bool ReadCallRest(BitBuffer& in, CallHeader& header) {
  bool hasObject = false;
  if (!in.ExtractFlag(header.replyWanted) || !in.ExtractPackedValue(header.argumentBits) ||
      !in.ExtractFlag(hasObject))
    return false;
  header.objectId = UNASSIGNED_NETWORK_ID;
  return !hasObject || ExtractNetworkId(in, header.objectId);
}

void WriteCallIndex(const char* name, std::uint8_t number, BitBuffer& out) {
  out.Append<std::uint8_t>(MSG_CALL_INDEX);
  StringCompressorReference compressor;
  compressor->PackString(name, CALL_NAME_BUFFER_BYTES, out);
  out.AppendPackedValue(number);
}

bool ReadCallIndex(BitBuffer& in, char (&name)[CALL_NAME_BUFFER_BYTES], std::uint8_t& number) {
  std::uint8_t id = 0;
  if (!in.Extract(id) || id != MSG_CALL_INDEX) return false;
  if (!ReadName(in, name) || !in.ExtractPackedValue(number)) return false;
  return number != NO_CALL_NUMBER;
}

}  // namespace qv
