// What an update pass does with each message it takes from its peer: the console line, and
// whether the pass ends and how.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/UpdatePass.h"
#include "autopatcher/AutopatcherClient.h"
#include "filetransfer/FileListTransfer.h"
#include "peer/MessageIdentifiers.h"
#include "serialize/BitBuffer.h"
#include "serialize/StringCompressor.h"
#include "support/RecordingPeer.h"

namespace qv {
namespace {

// Feeds single messages to PassMessages and compares the text it prints, whether it ends the pass
// and the status it leaves. Each table row becomes its own test, with a new peer, plugins and
// output stream. Output goes to a stream in memory, so the expected text is matched exactly. The
// last test drives the progress display directly, without a peer or messages.
struct MessageCase {
  const char* name;
  std::vector<unsigned char> bytes;
  std::string printed;
  bool ends;
  UpdateStatus status;  // after the message, starting from UPDATE_FAILED
};

// Builds the message the way the client reads it: the identifier, then the compressed text. With
// null the identifier stands alone, and the EmptyError row expects that to print as an empty line.
std::vector<unsigned char> ErrorMessage(const char* text) {
  BitBuffer message;
  message.Append<std::uint8_t>(MSG_AUTOPATCHER_ERROR);
  if (text != nullptr) {
    StringCompressorReference compressor;
    compressor->PackString(text, 256, message, 0);
  }
  return std::vector<unsigned char>(message.Data(), message.Data() + message.ByteLength());
}

class PassMessageTable : public ::testing::TestWithParam<MessageCase> {};

// Handle gets the packet while the peer still owns it, and the test then hands it back through
// FreePacket.
TEST_P(PassMessageTable, PrintsAndEndsAsTheTableSays) {
  const MessageCase& c = GetParam();
  test::RecordingPeer peer;
  FileListTransfer transfer;
  AutopatcherClient client;
  peer.AddPlugin(&client);
  client.SetFileListTransfer(&transfer);
  peer.AddPlugin(&transfer);
  TestCB progress;
  char* text = nullptr;
  std::size_t length = 0;
  // text and length become valid only once the stream is flushed or closed, hence the fclose
  // before the comparison. The buffer then belongs to the test, which frees it.
  std::FILE* out = open_memstream(&text, &length);
  PassMessages messages(out, progress, peer, client);
  InboundPacket* packet = peer.Packet(c.bytes, test::TestAddress(60123));
  // Since this is the starting value, only the Lost and Done rows, which expect something else,
  // show that Handle writes the status.
  UpdateStatus status = UPDATE_FAILED;
  EXPECT_EQ(messages.Handle(*packet, status), c.ends);
  peer.FreePacket(packet);
  std::fclose(out);
  EXPECT_EQ(std::string(text, length), c.printed);
  EXPECT_EQ(status, c.status);
  std::free(text);
}

// Rows with ends false and no text are messages the pass ignores and carries on after. Other uses
// identifier 200 with a payload byte to stand for those it has no case for.
INSTANTIATE_TEST_SUITE_P(
    Messages, PassMessageTable,
    ::testing::Values(
        MessageCase{"AttemptFailed", {MSG_CONNECTION_ATTEMPT_FAILED}, "Connection Attempt Failed.\n", true, UPDATE_FAILED},
        MessageCase{"Disconnected", {MSG_DISCONNECTED}, "We have been disconnected.\n", true, UPDATE_FAILED},
        MessageCase{"Lost", {MSG_CONNECTION_LOST}, "Connection lost.\n", true, UPDATE_RETRY},
        MessageCase{"Done", {MSG_PATCH_DONE}, "Patch done |D\n", true, UPDATE_SUCCEEDED},
        MessageCase{"Error", ErrorMessage("no such application"), "Autopatcher Error:\nno such application\n", true,
                    UPDATE_FAILED},
        MessageCase{"EmptyError", ErrorMessage(nullptr), "Autopatcher Error:\n\n", true, UPDATE_FAILED},
        MessageCase{"RestartNeeded", {MSG_AUTOPATCHER_RESTART_NEEDED}, "", false, UPDATE_FAILED},
        MessageCase{"NoFreeSlot", {MSG_REFUSED_NO_FREE_SLOT}, "The update server refused the connection.\n", true,
                    UPDATE_FAILED},
        MessageCase{"Banned", {MSG_REFUSED_BANNED}, "The update server refused the connection.\n", true, UPDATE_FAILED},
        MessageCase{"ServerKeyMismatch", {MSG_SERVER_KEY_MISMATCH},
                    "The update server's key is not the one this updater trusts.\n", true, UPDATE_FAILED},
        MessageCase{"AcceptedButNotConnected", {MSG_CONNECTION_REQUEST_ACCEPTED},
                    "Connection Request Accepted: Failed to start patching.\n", true, UPDATE_FAILED},
        MessageCase{"Other", {200, 1}, "", false, UPDATE_FAILED}),
    [](const ::testing::TestParamInfo<MessageCase>& p) { return std::string(p.param.name); });

// A full bar is ten dots and only the missing ones are added: 5 of 20 parts gives 2.5, cut to two,
// and 20 of 20 gives ten, so eight more follow. indexInSet counts from zero, so 1 of 3 prints as
// 2/3.
TEST(TestCBProgress, DotsFollowThePartsAndCompletionClosesTheBar) {
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&text, &length);
  TestCB progress(out);
  OnFileStruct file{};
  file.indexInSet = 1;
  file.filesInSet = 3;
  progress.FileProgress(&file, 5, 20, 1400);   // two dots
  progress.FileProgress(&file, 20, 20, 1400);  // eight more
  // With all ten dots already drawn, the arrival adds only the closing word and the line end.
  file.context = PC_FILE_RECEIVED;
  progress.FileArrived(&file);                 // none more, then done
  OnFileStruct other{};
  other.indexInSet = 2;
  other.filesInSet = 3;
  other.context = PC_FILE_RECEIVED;
  progress.FileArrived(&other);                // no bar open for it: the whole line
  progress.FileProgress(&file, 3, 0, 1400);    // cannot be scaled: the prefix, no dots
  std::fclose(out);
  EXPECT_EQ(std::string(text, length),
            "Downloading 2/3:..........done.\nDownloading 3/3:done.\n");
  std::free(text);
}

}  // namespace
}  // namespace qv
