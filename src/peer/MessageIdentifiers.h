// The first byte of every message.
//
// 0-10 are the peer's own connected and unconnected messages; 11 and above reach the
// plug-ins and the application unless the peer consumes them. Unlisted values are free
// for applications and are delivered like any other value of 11 or more.
#pragma once

#include <cstdint>

#include "reliability/PartProgress.h"

namespace qv {

using MessageId = std::uint8_t;

enum : MessageId {
  MSG_LINK_PING = 0,                      // connected ping: id + 32-bit sender time
  MSG_OFFLINE_PING = 1,                   // unconnected ping: id + time + offline marker
  MSG_OFFLINE_PING_IF_OPEN = 2,           // as 1, answered only with a free incoming slot
  MSG_LINK_PONG = 3,                      // answer to 0: id + echoed time + responder time
  MSG_JOIN_REQUEST = 4,                   // first message on a new link: id + password
  MSG_SECURE_OFFER = 5,                   // accepting side's key material (57 bytes)
  MSG_SECURE_ANSWER = 6,                  // requesting side's answer (53 bytes)
  MSG_CALL_INDEX = 7,                     // number assigned to a remote-call name
  MSG_LIVENESS_PROBE = 8,                 // keeps traffic flowing; ignored on receipt
  MSG_OPEN_REQUEST = 9,                   // unconnected request to open a connection
  MSG_OPEN_REPLY = 10,                    // positive answer to 9
  MSG_REMOTE_CALL = 11,                   // remote procedure call; consumed by the peer
  MSG_REMOTE_CALL_REPLY = 12,             // reply of a blocking remote call; consumed
  MSG_OFFLINE_MESSAGE = 13,               // application data without a connection
  MSG_CONNECTION_REQUEST_ACCEPTED = 14,   // the accepting side's answer to 4; delivered
  MSG_CONNECTION_ATTEMPT_FAILED = 15,     // a connection attempt failed
  MSG_REFUSED_ALREADY_CONNECTED = 16,     // answer to 9: already connected
  MSG_PEER_JOINED = 17,                   // requesting side's confirmation after 14
  MSG_REFUSED_NO_FREE_SLOT = 18,          // answer to 9 or 4: no free incoming slot
  MSG_DISCONNECTED = 19,                  // the remote side closed the connection
  MSG_CONNECTION_LOST = 20,               // a connected system stopped answering (local)
  MSG_SERVER_KEY_MISMATCH = 21,           // the accepting side's public key is not ours (local)
  MSG_REFUSED_BANNED = 22,                // answer to 9: the requester is banned
  MSG_REFUSED_BAD_PASSWORD = 23,          // answer to 4: wrong password
  MSG_TAMPERED_DATAGRAM = 24,             // a connected datagram was rejected (local)
  MSG_TIME_PREFIX = 25,                   // prefix: 32-bit time, then the real message
  MSG_OFFLINE_PONG = 26,                  // answer to 1 or 2 with the responder's data
  MSG_SYSTEM_ADVERTISEMENT = 27,          // a peer announces itself
  MSG_PART_PROGRESS = PART_PROGRESS_MESSAGE_ID,  // progress of a split message (local)
  MSG_FILE_SET_HEADER = 32,               // header of a file set
  MSG_FILE_SET_ENTRY = 33,                // one file of a file set
  MSG_AUTOPATCHER_LIST_REQUEST = 53,      // client asks for the application's file list
  MSG_AUTOPATCHER_SERVER_LIST = 54,       // server's files with checksums
  MSG_AUTOPATCHER_REMOVAL_LIST = 55,      // files to delete locally
  MSG_AUTOPATCHER_FETCH_REQUEST = 56,     // client asks for files under a set id
  MSG_AUTOPATCHER_RELEASE_MANIFEST = 57,  // server's release manifest, before the removal list; released unread by clients that do not check releases
  MSG_AUTOPATCHER_ERROR = 58,             // server error text; ends the update
  MSG_AUTOPATCHER_SERVER_NOTE = 59,       // server note; the sender becomes the server
  MSG_PATCH_DONE = 60,                    // the update is complete
  MSG_AUTOPATCHER_RESTART_NEEDED = 61,    // files wait for the restart script (local)
};

// The byte layout of MSG_PART_PROGRESS and PART_PROGRESS_HEADER_BYTES are in
// reliability/PartProgress.h, beside the layer that makes the message.

}  // namespace qv
