// FileListTransfer: the plug-in that receives file sets and reports each file to a callback.
//
// A receiver registers a callback for a set coming from one connected sender
// (ExpectFileSet) and passes the returned set id to that sender in a request of its own.
// The sender answers with one MSG_FILE_SET_HEADER and one MSG_FILE_SET_ENTRY per file
// (layouts in FileSetEncoder.h); while a large entry still arrives in parts, the peer's
// MSG_PART_PROGRESS reports become FileProgress calls. This plug-in only receives.
//
// Every message is checked before anything is allocated for it: an entry whose announced
// data cannot be in the message, or a header that does not read completely, is consumed
// and changes nothing. All calls run on the thread that calls the peer's NextPacket.
#pragma once

#include <cstdint>

#include "filetransfer/FileListTransferCBInterface.h"
#include "peer/PluginInterface.h"
#include "platform/DS_Map.h"
#include "serialize/SystemAddress.h"

namespace qv {

class BitBuffer;

constexpr std::uint16_t INVALID_SET_ID = 0xFFFF;  // never handed out as a set id

class FileListTransfer : public PluginInterface {
 public:
  FileListTransfer() = default;
  ~FileListTransfer() override;  // drops every set
  FileListTransfer(const FileListTransfer&) = delete;
  FileListTransfer& operator=(const FileListTransfer&) = delete;

  // Registers handler for a set from sender and returns its id; ids run 0..0xFFFE and wrap,
  // a set still registered under a reused id being dropped first. INVALID_SET_ID, nothing
  // registered, when sender is not connected (or no peer is attached, or handler is null).
  // With ownsHandler the plug-in destroys handler (delete) when the set is dropped.
  std::uint16_t ExpectFileSet(FileListTransferCBInterface* handler, bool ownsHandler, SystemAddress sender);
  bool IsExpecting(std::uint16_t setId) const;      // the id is registered
  void CancelReceivesFrom(SystemAddress address);   // drops every set from that sender
  void CancelAll();                                 // drops every set

  // ---- plug-in slots ----
  void Attached(NetPeerInterface* peer) override;  // remembers the peer
  void Tick(NetPeerInterface* peer) override;      // polls every set in ascending id; drops finished ones
  PluginVerdict HandleMessage(NetPeerInterface* peer, InboundPacket* packet) override;
  void PeerStopping(NetPeerInterface* peer) override;  // drops every set
  void ConnectionClosing(NetPeerInterface* peer, SystemAddress address) override;  // drops that sender's sets

 private:
  struct FileReceiver;

  FileReceiver* FindReceiver(std::uint16_t setId, SystemAddress sender) const;  // null: unknown id or foreign sender
  void DropReceiver(std::uint16_t setId);
  void OnHeader(const InboundPacket& packet);
  void OnEntry(const InboundPacket& packet, bool progressMode);

  DS_Map<std::uint16_t, FileReceiver*> receivers_;  // by set id, ascending; owns the records
  std::uint16_t nextSetId_ = 0;                     // the id the next registration gets
  NetPeerInterface* peer_ = nullptr;                // set by Attached
};

}  // namespace qv
