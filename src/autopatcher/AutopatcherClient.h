// AutopatcherClient: the plug-in that brings a local application directory up to date from
// an update server.
//
// BeginUpdate asks the server for the application's file list; from then on the plug-in
// drives the conversation itself: it deletes the files the server names for removal,
// compares the server's list with the local files, registers a file set with the
// FileListTransfer plug-in and asks for the stale files, lets an AutopatcherClientCallback
// write or patch them, asks again for whole copies of files whose patch was unusable,
// writes the restart script for files it could not replace, and finally reports to the
// application with a local MSG_PATCH_DONE (or MSG_AUTOPATCHER_RESTART_NEEDED). Server
// errors reach the application as MSG_AUTOPATCHER_ERROR.
//
// The conversation (strings are packed strings of the shared StringCompressor, language 0;
// a file list is the FileList encoding; everything follows bit by bit):
//   53 MSG_AUTOPATCHER_LIST_REQUEST  client->server: application name (maxChars 512), "" (64)
//   54 MSG_AUTOPATCHER_SERVER_LIST   server->client: file list (data = 4-byte checksum), note (128)
//   55 MSG_AUTOPATCHER_REMOVAL_LIST  server->client: file list of names to delete
//   56 MSG_AUTOPATCHER_FETCH_REQUEST client->server: set id (16 bits), application name (512), file list
//   57 MSG_AUTOPATCHER_RELEASE_MANIFEST server->client: the release manifest's bytes, before the
//                                    removal list (only read when a ReleaseCheck is set)
//   58 MSG_AUTOPATCHER_ERROR         server->client: error text (read by the application)
//   59 MSG_AUTOPATCHER_SERVER_NOTE   server->client: note (128)
//   60 MSG_PATCH_DONE                server->client or local: a note when more than 7 bits follow
//   61 MSG_AUTOPATCHER_RESTART_NEEDED local: nothing
// Every request goes RELIABLE_ORDERED, PRIORITY_HIGH, ordering channel 0.
//
// Only the system the update began with (the address BeginUpdate sent the list request to)
// speaks for the server: lists, removals, notes, completions and errors from any other
// connected system are consumed and change nothing, and file sets are registered for the
// server alone. A patch in a set must announce the length the server listed for its file.
//
// With a ReleaseCheck set, the manifest, the removal list and the server list must each pass
// it before they are acted on, and every file's content must pass it before it replaces the
// old file; a file whose content fails is fetched whole once more, and a second failure
// ends the update. A refusal ends the update with a local MSG_AUTOPATCHER_ERROR.
//
// Attach it before the FileListTransfer, which must outlive it (the destructor cancels the
// sets it registered there). Every entry point runs on the application's thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "filetransfer/FileList.h"
#include "filetransfer/FileListTransferCBInterface.h"
#include "peer/PacketPriority.h"
#include "peer/PluginInterface.h"
#include "serialize/SystemAddress.h"

namespace qv {

class AutopatcherClientCallback;
class BitBuffer;
class FileListTransfer;
class ReleaseCheck;

constexpr std::uint32_t SERVER_NOTE_CAPACITY = 128;  // bytes of the stored server note, terminator included

class AutopatcherClient : public PluginInterface {
 public:
  AutopatcherClient();
  ~AutopatcherClient() override;  // ResetUpdate, then releases both lists
  AutopatcherClient(const AutopatcherClient&) = delete;
  AutopatcherClient& operator=(const AutopatcherClient&) = delete;

  // The transfer plug-in that receives the file sets; set before a server list arrives.
  void SetFileListTransfer(FileListTransfer* transfer);
  // Starts an update of applicationDirectory (at most 510 characters; a "/" is added when
  // it ends in no separator, and an empty text means "./") under applicationName (at most 511) from a connected
  // server, reporting every file to userCallback. False, and nothing sent, when the server
  // is not connected, a set of an earlier update is still registered, a text is missing
  // or too long, or the plug-in is not attached. Clears the restart script settings.
  bool BeginUpdate(const char* applicationName, const char* applicationDirectory,
                   FileListTransferCBInterface* userCallback, SystemAddress server);
  // Cancels the sets this update registered and forgets the server and both lists.
  void ResetUpdate();
  // Checks releases with check from the next BeginUpdate on (null: the server alone is
  // followed). The check must outlive the update and the sets it registers.
  void SetReleaseCheck(ReleaseCheck* check) { releaseCheck_ = check; }
  // Names the restart script and the program it starts (call after BeginUpdate, which
  // clears both). An empty script name writes no script. False, nothing changed, when a
  // text is null or does not fit 511 characters.
  bool SetRestartScript(const char* scriptName, const char* restartCommand);

  const char* ServerNote() const { return serverNote_; }                    // the last note the server sent
  // The length the last server list gave for name, or PATCH_NOT_LISTED (-1).
  std::int64_t ListedLength(const char* name) const;
  SystemAddress ServerAddress() const { return serverAddress_; }            // the server, or unassigned
  const char* ApplicationDirectory() const { return applicationDirectory_; }  // as BeginUpdate stored it
  std::uint16_t CurrentSetId() const { return currentSetId_; }              // the set last registered

  // ---- plug-in slots ----
  void Attached(NetPeerInterface* peer) override;  // remembers the peer
  // Acts once a set has been received and processed: fetches the files to fetch again,
  // or ends the update with MSG_AUTOPATCHER_RESTART_NEEDED (and the script) or MSG_PATCH_DONE.
  void Tick(NetPeerInterface* peer) override;
  PluginVerdict HandleMessage(NetPeerInterface* peer, InboundPacket* packet) override;
  void PeerStopping(NetPeerInterface* peer) override;  // nothing: the transfer plug-in drops the sets

 private:
  friend class AutopatcherClientCallback;  // feeds refetchList_, restartList_ and downloadFinished_

  PluginVerdict OnServerList(InboundPacket* packet);
  // Registers a new callback for a set from sender and sends the fetch request for files.
  // Removes what killed updates left beside the listed files (SafeDirectory::RemoveStaleTemporaries).
  void RemoveStaleTemporaries(const FileList& serverList) const;
  void RequestFiles(SystemAddress sender, const FileList& files);
  void ReadNote(BitBuffer& in);  // unpacks a note (maxChars 128) into serverNote_
  void SendListRequest();
  void QueueLocalMessage(std::uint8_t messageId);
  void QueueLocalError(const char* text);
  void NoteWriteFailure(const char* path);  // a file of this update could not be written
  // A file to fetch whole again; contentMismatch: its content did not pass the release check.
  void NoteRefetch(const char* path, bool contentMismatch);
  // Ends the update: nothing more from the server is acted on, the application hears text.
  void Refuse(const std::string& text);
  bool UpdateBegun() const { return applicationDirectory_[0] != '\0'; }

  char applicationDirectory_[FILE_NAME_MAX_CHARS] = {};  // ends in a separator once an update began
  char applicationName_[FILE_NAME_MAX_CHARS] = {};       // the server's name of the application
  char restartScriptName_[FILE_NAME_MAX_CHARS] = {};     // empty: no script is written
  char restartCommand_[FILE_NAME_MAX_CHARS] = {};        // program the script starts at its end
  char serverNote_[SERVER_NOTE_CAPACITY] = {};           // last note from the server; kept, not read
  FileListTransfer* fileListTransfer_ = nullptr;         // receives the sets
  NetPeerInterface* peer_ = nullptr;                     // set by Attached
  SendPriority sendPriority_ = PRIORITY_HIGH;            // of every request
  SystemAddress serverAddress_ = UNASSIGNED_SYSTEM_ADDRESS;  // the update server
  std::uint16_t serverIndex_ = 0xFFFF;                   // its senderIndex, for local packets
  std::uint8_t orderingChannel_ = 0;                     // of every request
  std::uint16_t currentSetId_ = 0xFFFF;                  // the set last registered (INVALID_SET_ID)
  FileListTransferCBInterface* userCallback_ = nullptr;  // the application's callback
  FileList refetchList_;                                 // files to fetch again, whole
  FileList restartList_;                                 // files waiting in ".patched.tmp" temporaries
  std::unordered_map<std::string, std::uint32_t> listedLengths_;  // name -> length, from the last server list
  bool downloadFinished_ = false;                        // a set was received and processed
  std::uint32_t writeFailures_ = 0;                      // files of this update that could not be written
  ReleaseCheck* releaseCheck_ = nullptr;                 // checks what the server says; null: none
  bool refused_ = false;                                 // the check refused: the update is over
  std::unordered_set<std::string> contentMismatches_;    // files whose content failed the check once
  std::string contentRefusal_;                           // set when one failed twice; ends the update
  char firstWriteFailure_[FILE_NAME_MAX_CHARS] = {};     // the first of them
};

}  // namespace qv
