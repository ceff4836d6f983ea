// The remote-call example as its users run it: an rpc_server process and rpc_client
// processes over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "RpcCommon.h"
#include "ExampleCommandLine.h"
#include "support/ChildProcess.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Generous: the programs may run under a sanitizer on a busy machine.
constexpr std::chrono::milliseconds STEP_TIMEOUT = 20s;

class RpcExampleTest : public testing::Test {
 protected:
  void SetUp() override {
    // The port was free when we looked; if someone took it since, look again once.
    for (int attempt = 0; attempt < 2 && server_ == nullptr; ++attempt) {
      port_ = RecentlyFreeUdpPort();
      ASSERT_NE(port_, 0);
      auto server = std::make_unique<ChildProcess>(
          std::vector<std::string>{QV_RPC_SERVER_PATH, "--port", std::to_string(port_)});
      ASSERT_TRUE(server->started());
      if (server->WaitForLine("rpc_server: listening on UDP port " + std::to_string(port_), STEP_TIMEOUT)) {
        server_ = std::move(server);
      }
    }
    ASSERT_NE(server_, nullptr) << "the rpc server did not start";
  }

  std::unique_ptr<ChildProcess> Client(const std::vector<std::string>& extra) {
    std::vector<std::string> command{QV_RPC_CLIENT_PATH, "--port", std::to_string(port_)};
    command.insert(command.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(command);
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(RpcExampleTest, TheClientGetsItsReplyAndOpensTheDoorItNames) {
  auto first = Client({"--name", "Ada", "--door", std::to_string(rpc::VAULT_ID)});
  EXPECT_TRUE(first->WaitForLine("server says: hello, Ada", STEP_TIMEOUT)) << first->output;
  EXPECT_EQ(first->Wait(STEP_TIMEOUT), 0) << first->output;
  EXPECT_TRUE(server_->WaitForLine("greeted by Ada from 127.0.0.1:", STEP_TIMEOUT)) << server_->output;
  EXPECT_TRUE(server_->WaitForLine("vault opened by 127.0.0.1:", STEP_TIMEOUT)) << server_->output;
  EXPECT_NE(server_->output.find("(1 times)"), std::string::npos) << server_->output;

  // The same object again: the call reaches the one object, which counts.
  auto second = Client({"--name", "Bob", "--door", std::to_string(rpc::VAULT_ID)});
  EXPECT_EQ(second->Wait(STEP_TIMEOUT), 0) << second->output;
  EXPECT_TRUE(server_->WaitForLine("vault opened by 127.0.0.1:", STEP_TIMEOUT)) << server_->output;
  EXPECT_NE(server_->output.find("(2 times)"), std::string::npos) << server_->output;
  EXPECT_EQ(server_->output.find("gate opened"), std::string::npos) << server_->output;

  // A door that does not exist: the call runs nothing. A control character in the name
  // reaches the server's terminal as '?'.
  auto third = Client({"--name", "Eve\x1b[2J", "--door", "9"});
  EXPECT_TRUE(third->WaitForLine("server says: hello, Eve?[2J", STEP_TIMEOUT)) << third->output;
  EXPECT_EQ(third->Wait(STEP_TIMEOUT), 0) << third->output;
  EXPECT_TRUE(server_->WaitForLine("greeted by Eve?[2J from", STEP_TIMEOUT)) << server_->output;
  auto fourth = Client({"--door", std::to_string(rpc::GATE_ID)});  // after door 9 on the server's loop
  EXPECT_EQ(fourth->Wait(STEP_TIMEOUT), 0) << fourth->output;
  EXPECT_TRUE(server_->WaitForLine("gate opened by 127.0.0.1:", STEP_TIMEOUT)) << server_->output;
  std::size_t opened = 0;
  for (std::size_t at = server_->output.find("opened by"); at != std::string::npos;
       at = server_->output.find("opened by", at + 1))
    ++opened;
  EXPECT_EQ(opened, 3u) << server_->output;  // vault, vault, gate: nothing for door 9

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(STEP_TIMEOUT), 0) << server_->output;
  EXPECT_NE(server_->output.find("rpc_server: stopped"), std::string::npos) << server_->output;
}

TEST(RpcExampleClientTest, NoServerGivesAFailedAttempt) {
  ChildProcess client({QV_RPC_CLIENT_PATH, "--port", std::to_string(RecentlyFreeUdpPort())});
  EXPECT_TRUE(client.WaitForLine("the connection attempt failed (no answer)", STEP_TIMEOUT)) << client.output;
  EXPECT_EQ(client.Wait(STEP_TIMEOUT), 1) << client.output;
}

TEST(RpcExampleCommandLineTest, HelpAndBadArgumentsAreAnsweredAtOnce) {
  ExpectCommandLineAnswers({
      {QV_RPC_SERVER_PATH, {"--help"}, 0, "usage: rpc_server [--port PORT]"},
      {QV_RPC_CLIENT_PATH, {"--help"}, 0, "usage: rpc_client [--host HOST] [--port PORT] [--name NAME] [--door ID]"},
      {QV_RPC_SERVER_PATH, {"--port", "70000"}, 2, "rpc_server: --port needs a number 1..65535"},
      {QV_RPC_SERVER_PATH, {"--name", "x"}, 2, "rpc_server: unknown argument '--name'"},
      {QV_RPC_CLIENT_PATH, {"--door", "65535"}, 2, "rpc_client: --door needs a door number 0..65534"},
      {QV_RPC_CLIENT_PATH, {"--door=1x"}, 2, "rpc_client: --door needs a door number 0..65534"},
      {QV_RPC_CLIENT_PATH, {"--name", std::string(65, 'n')}, 2, "rpc_client: --name needs a text of 1..64 bytes"},
      {QV_RPC_CLIENT_PATH, {"--name="}, 2, "rpc_client: --name needs a text of 1..64 bytes"},
  }, STEP_TIMEOUT);
}

}  // namespace
}  // namespace qv::test
