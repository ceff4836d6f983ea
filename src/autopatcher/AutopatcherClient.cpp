#include "autopatcher/AutopatcherClient.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>

#include "autopatcher/AutopatcherClientCallback.h"
#include "autopatcher/PatchJob.h"
#include "autopatcher/ReleaseCheck.h"
#include "autopatcher/RestartScript.h"
#include "filetransfer/FileListTransfer.h"
#include "filetransfer/FilePaths.h"
#include "peer/InboundPacket.h"
#include "peer/MessageIdentifiers.h"
#include "peer/NetPeerInterface.h"
#include "platform/Assert.h"
#include "platform/MemoryHooks.h"
#include "platform/SafeFiles.h"
#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"

namespace qv {

namespace {

constexpr std::size_t ERROR_TEXT_CAPACITY = 256;  // an error text the application reads whole

}  // namespace
namespace {

constexpr std::int32_t NAME_MAX_CHARS = static_cast<std::int32_t>(FILE_NAME_MAX_CHARS);  // maxChars of names
constexpr std::int32_t LIST_REQUEST_EXTRA_MAX_CHARS = 64;  // maxChars of the list request's second string

// Copies text into a fixed field; false (field unchanged) when it does not fit.
template <std::size_t N>
bool CopyText(char (&field)[N], const char* text) {
  if (text == nullptr) return false;
  const std::size_t length = ::strnlen(text, N);
  if (length >= N) return false;
  std::memcpy(field, text, length + 1);
  return true;
}

// Makes a reader laid over a packet (BitBuffer in(packet.data, packet.byteCount, false))
// end at the packet's last bit and start past its identifier byte.
void SkipToPayload(BitBuffer& in, const InboundPacket& packet) {
  if (packet.bitCount < packet.byteCount * 8u) in.SetBitLength(packet.bitCount);
  in.SkipBits(8);
}

}  // namespace

AutopatcherClient::AutopatcherClient() = default;

AutopatcherClient::~AutopatcherClient() {
  ResetUpdate();
  refetchList_.Clear();
  restartList_.Clear();
}

void AutopatcherClient::SetFileListTransfer(FileListTransfer* transfer) { fileListTransfer_ = transfer; }

bool AutopatcherClient::BeginUpdate(const char* applicationName, const char* applicationDirectory,
                                    FileListTransferCBInterface* userCallback, SystemAddress server) {
  if (peer_ == nullptr || applicationName == nullptr || applicationDirectory == nullptr) return false;
  const std::int32_t index = peer_->IndexOfAddress(server);
  if (index < 0) return false;
  if (fileListTransfer_ != nullptr && fileListTransfer_->IsExpecting(currentSetId_)) return false;

  // Room for the separator that may be added and the terminator; a longer text is refused,
  // never cut (a cut directory would be another directory).
  const std::size_t directoryLength = ::strnlen(applicationDirectory, sizeof applicationDirectory_);
  if (directoryLength + 2 > sizeof applicationDirectory_) return false;
  if (::strnlen(applicationName, sizeof applicationName_) >= sizeof applicationName_) return false;

  if (directoryLength == 0) {
    CopyText(applicationDirectory_, "./");  // the working directory, not the root a lone "/" would be
  } else {
    std::memcpy(applicationDirectory_, applicationDirectory, directoryLength + 1);
  }
  if (!IsPathDelimiter(applicationDirectory_[std::strlen(applicationDirectory_) - 1])) {
    applicationDirectory_[directoryLength] = '/';
    applicationDirectory_[directoryLength + 1] = '\0';
  }
  CopyText(applicationName_, applicationName);
  serverAddress_ = server;
  serverIndex_ = static_cast<std::uint16_t>(index);
  userCallback_ = userCallback;
  writeFailures_ = 0;
  restartScriptName_[0] = '\0';
  restartCommand_[0] = '\0';
  downloadFinished_ = false;
  refused_ = false;
  contentMismatches_.clear();
  contentRefusal_.clear();
  SendListRequest();
  return true;
}

void AutopatcherClient::ResetUpdate() {
  if (fileListTransfer_ != nullptr) fileListTransfer_->CancelReceivesFrom(serverAddress_);
  serverAddress_ = UNASSIGNED_SYSTEM_ADDRESS;
  currentSetId_ = INVALID_SET_ID;
  refetchList_.Clear();
  restartList_.Clear();
  listedLengths_.clear();
}

std::int64_t AutopatcherClient::ListedLength(const char* name) const {
  if (name == nullptr) return PATCH_NOT_LISTED;
  const auto found = listedLengths_.find(name);
  return found == listedLengths_.end() ? PATCH_NOT_LISTED : std::int64_t{found->second};
}

bool AutopatcherClient::SetRestartScript(const char* scriptName, const char* restartCommand) {
  if (scriptName == nullptr || restartCommand == nullptr) return false;
  if (::strnlen(scriptName, sizeof restartScriptName_) >= sizeof restartScriptName_ ||
      ::strnlen(restartCommand, sizeof restartCommand_) >= sizeof restartCommand_) {
    return false;
  }
  CopyText(restartScriptName_, scriptName);
  CopyText(restartCommand_, restartCommand);
  return true;
}

void AutopatcherClient::Attached(NetPeerInterface* peer) { peer_ = peer; }

void AutopatcherClient::PeerStopping(NetPeerInterface* peer) { (void)peer; }

void AutopatcherClient::Tick(NetPeerInterface* peer) {
  (void)peer;
  if (!downloadFinished_) return;
  downloadFinished_ = false;
  if (fileListTransfer_ != nullptr) fileListTransfer_->CancelReceivesFrom(serverAddress_);

  if (!contentRefusal_.empty()) {
    refetchList_.Clear();
    Refuse(contentRefusal_);
    contentRefusal_.clear();
  } else if (refetchList_.Size() > 0) {
    RequestFiles(serverAddress_, refetchList_);
    refetchList_.Clear();
  } else if (restartList_.Size() > 0) {
    QueueLocalMessage(MSG_AUTOPATCHER_RESTART_NEEDED);
    if (restartScriptName_[0] != '\0') {
      WriteRestartScript(restartScriptName_, applicationDirectory_, restartList_, restartCommand_);
    }
  } else if (writeFailures_ > 0) {
    // The folder is not up to date: saying the patch is done would be a failure reported
    // as success. The application hears it as an error, like one from the server.
    char text[ERROR_TEXT_CAPACITY];
    std::snprintf(text, sizeof text, "%u file%s could not be written; the first: %.*s", writeFailures_,
                  writeFailures_ == 1 ? "" : "s", static_cast<int>(sizeof text - 60), firstWriteFailure_);
    writeFailures_ = 0;
    QueueLocalError(text);
  } else {
    QueueLocalMessage(MSG_PATCH_DONE);
  }
}

void AutopatcherClient::NoteWriteFailure(const char* path) {
  if (writeFailures_++ == 0) std::snprintf(firstWriteFailure_, sizeof firstWriteFailure_, "%s", path);
}

void AutopatcherClient::NoteRefetch(const char* path, bool contentMismatch) {
  if (releaseCheck_ != nullptr && contentMismatch && !contentMismatches_.insert(path).second) {
    // Fetched whole once more and still not the release's content: no third try.
    if (contentRefusal_.empty())
      contentRefusal_ = RELEASE_REFUSAL_PREFIX + std::string(path) + " does not match the signed release manifest (fetched twice)";
    return;
  }
  refetchList_.AddEntry(path, nullptr, 0, 0, 0);
}

void AutopatcherClient::Refuse(const std::string& text) {
  refused_ = true;
  QueueLocalError(text.c_str());
}

void AutopatcherClient::QueueLocalError(const char* text) {
  BitBuffer message;
  message.Append<std::uint8_t>(MSG_AUTOPATCHER_ERROR);
  StringCompressorReference compressor;
  compressor->PackString(text, static_cast<std::int32_t>(ERROR_TEXT_CAPACITY), message, 0);
  InboundPacket* packet = peer_->MakePacket(message.ByteLength());
  if (packet == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return;
  }
  std::memcpy(packet->data, message.Data(), message.ByteLength());
  packet->bitCount = message.BitLength();
  packet->sender = serverAddress_;
  packet->senderIndex = serverIndex_;
  peer_->QueueLocalPacket(packet, false);
}

PluginVerdict AutopatcherClient::HandleMessage(NetPeerInterface* peer, InboundPacket* packet) {
  (void)peer;
  if (packet == nullptr || packet->byteCount == 0 || packet->data == nullptr) return PLUGIN_CONTINUE;
  // Only the system the update began with speaks for the server. What another connected
  // system sends in its name is consumed here, so that it neither steers the update nor
  // reaches the application as the server's word (a completion or an error would end it).
  const bool fromServer = packet->sender == serverAddress_;
  switch (packet->data[0]) {
    case MSG_DISCONNECTED:
    case MSG_CONNECTION_LOST:
      if (fromServer) ResetUpdate();
      return PLUGIN_CONTINUE;

    case MSG_AUTOPATCHER_SERVER_LIST:
      // Lists mean nothing before BeginUpdate named the directory they apply to.
      if (!fromServer || !UpdateBegun() || refused_) return PLUGIN_STOP_AND_RELEASE;
      return OnServerList(packet);

    case MSG_AUTOPATCHER_RELEASE_MANIFEST: {
      if (releaseCheck_ == nullptr) return PLUGIN_CONTINUE;  // as any message this side does not know
      if (!fromServer || !UpdateBegun() || refused_) return PLUGIN_STOP_AND_RELEASE;
      std::string refusal;
      if (!releaseCheck_->AcceptManifest(packet->data + 1, packet->byteCount - 1, &refusal)) Refuse(refusal);
      return PLUGIN_STOP_AND_RELEASE;
    }

    case MSG_AUTOPATCHER_REMOVAL_LIST: {
      if (!fromServer || !UpdateBegun() || refused_) return PLUGIN_STOP_AND_RELEASE;
      FileList removals;
      BitBuffer in(packet->data, packet->byteCount, false);
      SkipToPayload(in, *packet);
      const bool read = removals.ReadFrom(in);
      std::string refusal;
      if (releaseCheck_ != nullptr && !read) {
        Refuse(std::string(RELEASE_REFUSAL_PREFIX) + "the server's removal list cannot be read");
      } else if (releaseCheck_ != nullptr && !releaseCheck_->AcceptRemovals(removals, &refusal)) {
        Refuse(refusal);
      } else if (read) {
        removals.DeleteFiles(applicationDirectory_);
      }
      return PLUGIN_STOP_AND_RELEASE;
    }

    case MSG_AUTOPATCHER_ERROR:
      if (!fromServer) return PLUGIN_STOP_AND_RELEASE;
      // The application reads and prints the text.
      ResetUpdate();  // cancels the server's sets first
      return PLUGIN_CONTINUE;

    case MSG_AUTOPATCHER_SERVER_NOTE: {
      if (!fromServer) return PLUGIN_STOP_AND_RELEASE;
      serverIndex_ = packet->senderIndex;
      BitBuffer in(packet->data, packet->byteCount, false);
      SkipToPayload(in, *packet);
      ReadNote(in);
      return PLUGIN_STOP_AND_RELEASE;
    }

    case MSG_PATCH_DONE: {
      if (!fromServer) return PLUGIN_STOP_AND_RELEASE;
      BitBuffer in(packet->data, packet->byteCount, false);
      SkipToPayload(in, *packet);
      if (in.UnreadBits() > 7) ReadNote(in);
      serverIndex_ = packet->senderIndex;
      return PLUGIN_CONTINUE;  // the application sees it
    }

    default:
      return PLUGIN_CONTINUE;
  }
}

PluginVerdict AutopatcherClient::OnServerList(InboundPacket* packet) {
  QV_ASSERT(fileListTransfer_ != nullptr);
  FileList serverList;
  BitBuffer in(packet->data, packet->byteCount, false);
  SkipToPayload(in, *packet);
  if (!serverList.ReadFrom(in)) {
    if (releaseCheck_ != nullptr) Refuse(std::string(RELEASE_REFUSAL_PREFIX) + "the server's file list cannot be read");
    return PLUGIN_STOP_AND_RELEASE;
  }
  std::string refusal;
  if (releaseCheck_ != nullptr && !releaseCheck_->AcceptServerList(serverList, &refusal)) {
    Refuse(refusal);
    return PLUGIN_STOP_AND_RELEASE;
  }
  ReadNote(in);
  // What a patch for each file must produce, whatever cycle it arrives in.
  listedLengths_.clear();
  for (std::uint32_t i = 0; i < serverList.Size(); ++i) listedLengths_[serverList[i].name] = serverList[i].fileLength;

  RemoveStaleTemporaries(serverList);
  FileList stale;
  serverList.CollectStaleFiles(applicationDirectory_, stale, true, false);
  if (stale.Size() == 0) {
    // Everything is current: the application receives the completion in place of the list.
    packet->data[0] = MSG_PATCH_DONE;
    return PLUGIN_CONTINUE;
  }
  RequestFiles(serverAddress_, stale);
  return PLUGIN_STOP_AND_RELEASE;
}

void AutopatcherClient::RemoveStaleTemporaries(const FileList& serverList) const {
  // An update killed between writing a file's temporary and renaming it leaves the temporary
  // beside the file; the next update clears those of processes that are gone, once per folder.
  SafeDirectory application;
  if (!application.Open(applicationDirectory_)) return;
  std::set<std::string> folders;
  for (std::uint32_t i = 0; i < serverList.Size(); ++i) {
    const std::string name = serverList[i].name;
    const std::size_t slash = name.find_last_of("/\\");
    if (folders.insert(slash == std::string::npos ? std::string() : name.substr(0, slash)).second)
      application.RemoveStaleTemporaries(name.c_str());
  }
}

void AutopatcherClient::RequestFiles(SystemAddress sender, const FileList& files) {
  auto* callback = new (std::nothrow) AutopatcherClientCallback(applicationDirectory_, userCallback_, this);
  if (callback == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    currentSetId_ = INVALID_SET_ID;
  } else {
    currentSetId_ = fileListTransfer_ != nullptr ? fileListTransfer_->ExpectFileSet(callback, true, sender)
                                                 : INVALID_SET_ID;
    if (currentSetId_ == INVALID_SET_ID) delete callback;  // not registered, so nobody else will
  }
  // Sent even without a set, as the conversation expects: the connection loss that made
  // the registration fail resets the update anyway.
  BitBuffer message;
  message.Append(static_cast<std::uint8_t>(MSG_AUTOPATCHER_FETCH_REQUEST));
  message.Append(currentSetId_);
  {
    StringCompressorReference compressor;
    compressor->PackString(applicationName_, NAME_MAX_CHARS, message, 0);
  }
  files.WriteTo(message);
  peer_->SendBuffer(&message, sendPriority_, RELIABLE_ORDERED, orderingChannel_, sender, false);
}

void AutopatcherClient::ReadNote(BitBuffer& in) {
  char note[SERVER_NOTE_CAPACITY];
  StringCompressorReference compressor;
  // A note that does not unpack leaves the last one in place.
  if (compressor->UnpackString(note, static_cast<std::int32_t>(sizeof note), in, 0)) CopyText(serverNote_, note);
}

void AutopatcherClient::SendListRequest() {
  BitBuffer message;
  message.Append(static_cast<std::uint8_t>(MSG_AUTOPATCHER_LIST_REQUEST));
  {
    StringCompressorReference compressor;
    compressor->PackString(applicationName_, NAME_MAX_CHARS, message, 0);
    compressor->PackString("", LIST_REQUEST_EXTRA_MAX_CHARS, message, 0);
  }
  peer_->SendBuffer(&message, sendPriority_, RELIABLE_ORDERED, orderingChannel_, serverAddress_, false);
}

void AutopatcherClient::QueueLocalMessage(std::uint8_t messageId) {
  InboundPacket* packet = peer_->MakePacket(1);
  if (packet == nullptr) {
    NotifyOutOfMemory(__FILE__, __LINE__);
    return;
  }
  packet->data[0] = messageId;
  packet->bitCount = 8;
  packet->sender = serverAddress_;
  packet->senderIndex = serverIndex_;
  peer_->QueueLocalPacket(packet, false);
}

}  // namespace qv
