// The chat example as its users run it: a chat_server and chat_client processes over
// loopback, driven through their standard input and output.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ChatCommon.h"
#include "ExampleCommandLine.h"
#include "support/ChildProcess.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Generous: the programs may run under a sanitizer on a busy machine.
constexpr std::chrono::milliseconds STEP_TIMEOUT = 20s;
const std::string PASSWORD = "open sesame";

std::unique_ptr<ChildProcess> Client(std::uint16_t port, const std::vector<std::string>& extra) {
  std::vector<std::string> command{QV_CHAT_CLIENT_PATH, "--port", std::to_string(port)};
  command.insert(command.end(), extra.begin(), extra.end());
  return std::make_unique<ChildProcess>(command);
}

class ChatExampleTest : public testing::Test {
 protected:
  void SetUp() override {
    // The port was free when we looked; if someone took it since, look again once.
    for (int attempt = 0; attempt < 2 && server_ == nullptr; ++attempt) {
      port_ = RecentlyFreeUdpPort();
      ASSERT_NE(port_, 0);
      auto server = std::make_unique<ChildProcess>(
          std::vector<std::string>{QV_CHAT_SERVER_PATH, "--port", std::to_string(port_), "--password", PASSWORD});
      ASSERT_TRUE(server->started());
      if (server->WaitForLine("chat_server: listening on UDP port " + std::to_string(port_), STEP_TIMEOUT)) {
        server_ = std::move(server);
      }
    }
    ASSERT_NE(server_, nullptr) << "the chat server did not start";
  }

  // A client that gives the right password, once the server has seen it join.
  std::unique_ptr<ChildProcess> JoinedClient() {
    auto client = Client(port_, {"--password", PASSWORD});
    EXPECT_TRUE(client->WaitForLine("connected to 127.0.0.1:" + std::to_string(port_), STEP_TIMEOUT)) << client->output;
    EXPECT_TRUE(server_->WaitForLine("joined: 127.0.0.1:", STEP_TIMEOUT)) << server_->output;
    return client;
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(ChatExampleTest, LinesGoToTheOtherClientsAndTheServerReportsJoinsAndLeaves) {
  auto listener = JoinedClient();
  auto talker = JoinedClient();
  EXPECT_NE(server_->output.find("(2 connected)"), std::string::npos) << server_->output;

  ASSERT_TRUE(talker->Write("hello from the talker\n"));
  EXPECT_TRUE(listener->WaitForLine("hello from the talker", STEP_TIMEOUT)) << listener->output;
  // Control characters from the network reach the terminal as '?', never as escape sequences.
  ASSERT_TRUE(talker->Write("bell\a and \x1b[2J clear\n"));
  EXPECT_TRUE(listener->WaitForLine("bell? and ?[2J clear", STEP_TIMEOUT)) << listener->output;
  ASSERT_TRUE(listener->Write("and back\n"));
  EXPECT_TRUE(talker->WaitForLine("and back", STEP_TIMEOUT)) << talker->output;
  // The relay went out after the talker's own lines on the same ordered channel, so an
  // echo of them would have arrived before it.
  EXPECT_EQ(talker->output.find("hello from the talker"), std::string::npos) << talker->output;

  // The last line counts even without a line end; the end of input is a clean goodbye.
  ASSERT_TRUE(talker->Write("last words"));
  talker->CloseInput();
  EXPECT_TRUE(listener->WaitForLine("last words", STEP_TIMEOUT)) << listener->output;
  EXPECT_EQ(talker->Wait(STEP_TIMEOUT), 0) << talker->output;
  EXPECT_TRUE(server_->WaitForLine("left: 127.0.0.1:", STEP_TIMEOUT)) << server_->output;

  listener->CloseInput();
  EXPECT_EQ(listener->Wait(STEP_TIMEOUT), 0) << listener->output;
  EXPECT_TRUE(server_->WaitForLine("left: 127.0.0.1:", STEP_TIMEOUT)) << server_->output;
  EXPECT_NE(server_->output.find("(0 connected)"), std::string::npos) << server_->output;

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(STEP_TIMEOUT), 0) << server_->output;
  EXPECT_NE(server_->output.find("chat_server: stopped"), std::string::npos) << server_->output;
}

TEST_F(ChatExampleTest, LongLinesGoOutInPieces) {
  auto listener = JoinedClient();
  auto talker = JoinedClient();
  const std::size_t rest = 100;
  const std::string firstPiece(chat::MAX_LINE_BYTES, 'x');
  const std::string secondPiece(rest, 'y');
  const std::size_t before = listener->output.size();
  ASSERT_TRUE(talker->Write(firstPiece + secondPiece + "\n"));
  EXPECT_TRUE(listener->WaitForLine(secondPiece, STEP_TIMEOUT)) << listener->output;
  EXPECT_EQ(listener->output.substr(before), firstPiece + "\n" + secondPiece + "\n");
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> passwordArgs;  // what the client gives
};

TEST_F(ChatExampleTest, AWrongOrMissingPasswordIsRefusedWithAClearLine) {
  const RefusalCase cases[] = {
      {"wrong password", {"--password", "open sesam"}},
      {"longer password", {"--password", PASSWORD + "!"}},
      {"no password", {}},
  };
  for (const RefusalCase& c : cases) {
    auto client = Client(port_, c.passwordArgs);
    EXPECT_TRUE(client->WaitForLine("chat_client: 127.0.0.1:" + std::to_string(port_) + ": refused: wrong password",
                                    STEP_TIMEOUT))
        << c.name << ": " << client->output;
    EXPECT_EQ(client->Wait(STEP_TIMEOUT), 1) << c.name;
    EXPECT_EQ(client->output.find("connected to"), std::string::npos) << c.name;
  }
  EXPECT_EQ(server_->output.find("joined:"), std::string::npos) << server_->output;
}

TEST(ChatExampleClientTest, NoServerGivesAFailedAttemptAfterTheRequestsRunOut) {
  auto client = Client(RecentlyFreeUdpPort(), {});
  client->CloseInput();
  EXPECT_TRUE(client->WaitForLine("the connection attempt failed (no answer)", STEP_TIMEOUT)) << client->output;
  EXPECT_EQ(client->Wait(STEP_TIMEOUT), 1) << client->output;
}

TEST(ChatExampleCommandLineTest, HelpAndBadArgumentsAreAnsweredAtOnce) {
  ExpectCommandLineAnswers({
      {QV_CHAT_SERVER_PATH, {"--help"}, 0, "usage: chat_server [--port PORT] [--password TEXT]"},
      {QV_CHAT_CLIENT_PATH, {"--help"}, 0, "usage: chat_client [--host HOST] [--port PORT] [--password TEXT]"},
      {QV_CHAT_SERVER_PATH, {"--port", "0"}, 2, "chat_server: --port needs a number 1..65535"},
      {QV_CHAT_SERVER_PATH, {"--port=65536"}, 2, "chat_server: --port needs a number 1..65535"},
      {QV_CHAT_SERVER_PATH, {"--port"}, 2, "chat_server: --port needs a number 1..65535"},
      {QV_CHAT_SERVER_PATH, {"--password", std::string(256, 'p')}, 2, "--password needs a text of at most 255 bytes"},
      {QV_CHAT_SERVER_PATH, {"--portable"}, 2, "chat_server: unknown argument '--portable'"},
      {QV_CHAT_CLIENT_PATH, {"--port", "12ab"}, 2, "chat_client: --port needs a number 1..65535"},
      {QV_CHAT_CLIENT_PATH, {"--host="}, 2, "chat_client: --host needs a host name or dotted address"},
      {QV_CHAT_CLIENT_PATH, {"extra"}, 2, "chat_client: unknown argument 'extra'"},
  }, STEP_TIMEOUT);
}

}  // namespace
}  // namespace qv::test
