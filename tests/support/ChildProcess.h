// A program run by a test as a user or a script would run it: its standard input is a pipe
// the test writes, its standard output and error are one pipe the test reads line by line.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace qv::test {

class ChildProcess {
 public:
  static constexpr int TIMED_OUT = -1;  // Wait: the program did not end in time

  // Starts command[0] (a path) with the other elements as arguments; started() tells
  // whether it ran.
  explicit ChildProcess(const std::vector<std::string>& command) {
    ::signal(SIGPIPE, SIG_IGN);  // writing to a program that ended must fail, not end the test
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    if (::pipe2(output, O_CLOEXEC) != 0) {
      CloseBoth(input);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const bool spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
    if (!spawned) {
      pid_ = -1;
      CloseInput();
    }
  }
  ~ChildProcess() {
    CloseInput();
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    if (output_ >= 0) ::close(output_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes text to the program's standard input; false when it is closed.
  bool Write(const std::string& text) {
    std::size_t done = 0;
    while (input_ >= 0 && done < text.size()) {
      const ssize_t written = ::write(input_, text.data() + done, text.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      done += static_cast<std::size_t>(written);
    }
    return input_ >= 0;
  }
  // Ends the program's standard input.
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void Signal(int signal) {
    if (pid_ > 0 && !ended_) ::kill(pid_, signal);
  }

  // Reads output until a line (after those matched before) contains text, or timeout;
  // true when it came. The line and everything before it count as matched.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t lineEnd; (lineEnd = output.find('\n', matched_)) != std::string::npos;) {
        const std::string line = output.substr(matched_, lineEnd - matched_);
        matched_ = lineEnd + 1;
        if (line.find(text) != std::string::npos) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
  }

  // Waits for the program to end, reading its output meanwhile; its exit status, 128 plus
  // the signal that ended it, or TIMED_OUT.
  int Wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (done < 0 && errno != EINTR) return TIMED_OUT;
      if (std::chrono::steady_clock::now() > end) return TIMED_OUT;
      if (!ReadSome(POLL_MS)) ::usleep(POLL_MS * 1000);
    }
    while (ReadSome(0)) {
    }
    return status_;
  }

  std::string output;  // everything the program wrote so far

 private:
  static constexpr int POLL_MS = 10;

  static void CloseBoth(int (&fds)[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Waits up to timeoutMs for output and appends it; false at the end of the output or
  // when nothing came.
  bool ReadSome(int timeoutMs) {
    if (output_ < 0) return false;
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) <= 0) return false;
    char chunk[4096];
    const ssize_t length = ::read(output_, chunk, sizeof chunk);
    if (length <= 0) return false;
    output.append(chunk, static_cast<std::size_t>(length));
    return true;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool ended_ = false;
  int status_ = TIMED_OUT;
  std::size_t matched_ = 0;  // output before this has been matched by WaitForLine
};

// A UDP port that was free a moment ago on every local address: bound to 0, read, closed.
// Someone else may take it before the caller binds it; callers retry once.
inline std::uint16_t RecentlyFreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof local;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    port = ntohs(local.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace qv::test
