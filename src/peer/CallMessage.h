// The remote-call messages on the wire.
//
// A call, bit-packed:
//   [MSG_TIME_PREFIX, u32 caller time]            optional
//   MSG_REMOTE_CALL                               8 bits
//   0, number (packed u8)  |  1, name (packed string)
//   reply wanted                                  1 bit
//   argument bit count                            packed u32
//   0  |  1, NetworkID                            the object, when one is named
//   the argument bits (left-aligned), or a packed u32 0 when there are none
// MSG_CALL_INDEX: identifier, name (packed string), number (packed u8): the receiver's
// number for a name, so the caller can send the number from then on.
// MSG_REMOTE_CALL_REPLY: identifier, then the bytes the called function wrote.
#pragma once

#include <cstdint>

#include "peer/CallTable.h"
#include "serialize/BitBuffer.h"
#include "serialize/SystemAddress.h"

namespace qv {

// A call message up to its arguments, as read.
struct CallHeader {
  bool hasTimestamp = false;                    // the message began with a time prefix
  std::uint32_t timestamp = 0;                  // that time (already in the receiver's clock); 0 without one
  bool byNumber = false;                        // the name came as a number
  std::uint8_t number = NO_CALL_NUMBER;         // that number
  char name[CALL_NAME_BUFFER_BYTES] = {};       // or the name, when it came as text
  bool replyWanted = false;                     // the caller waits for a reply
  std::uint32_t argumentBits = 0;               // announced argument bits
  NetworkID objectId = UNASSIGNED_NETWORK_ID;   // the object named, or unassigned
};

// What a caller puts into one call message.
struct CallRequest {
  const std::uint32_t* timestamp = nullptr;     // time for the prefix; null: no prefix
  const char* name = nullptr;                   // the call's name (IsCallName)
  std::uint8_t number = NO_CALL_NUMBER;         // the receiver's number for it, when known
  bool replyWanted = false;                     // ask for a reply
  const unsigned char* arguments = nullptr;     // argument bits, left-aligned; null when none
  std::uint32_t argumentBits = 0;               // their number
  NetworkID objectId = UNASSIGNED_NETWORK_ID;   // the object, or unassigned for a plain call
};

// Writes one call message into an empty buffer.
void WriteCallMessage(const CallRequest& request, BitBuffer& out);

// Reads a call message's time prefix, identifier and name. False for a message that is no
// call, is cut short, or names a call by a text longer than MAX_CALL_NAME_CHARS.
bool ReadCallName(BitBuffer& in, CallHeader& header);
// Then the reply bit, the argument bit count and the object; false when cut short.
bool ReadCallRest(BitBuffer& in, CallHeader& header);

// MSG_CALL_INDEX.
void WriteCallIndex(const char* name, std::uint8_t number, BitBuffer& out);
// False for another message, one cut short, an invalid name or NO_CALL_NUMBER.
bool ReadCallIndex(BitBuffer& in, char (&name)[CALL_NAME_BUFFER_BYTES], std::uint8_t& number);

}  // namespace qv
