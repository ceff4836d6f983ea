/*
 * Measures what a process costs and runs the helper processes of a benchmark. The readings come
 * from getrusage, the steady clock and the /proc files. ChildProcess forks and runs a function
 * that talks with the parent over two pipes, while Program spawns an executable and collects its
 * output over one. Both wrap their pipe ends in a LineChannel, which turns the byte stream into
 * lines, and both reap their process at the latest in the destructor. Field picks single values
 * out of "key=value" lines.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {

// User plus system time of the whole process, its threads included. Seconds and microseconds are
// summed apart: 1.6 s user and 0.7 s system give 1 + 1300000 / 1e6 = 2.3.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::int64_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    // The colon must follow directly, so "Vm" does not match "VmRSS:". stoll skips the blanks
    // before the number and stops at the unit after it.
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
      return std::stoll(line.substr(length + 1));
  }
  return -1;
}

// The clock's origin is arbitrary, so only differences between two readings mean anything.
double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The file holds a line of names followed by a line of values with the same prefix, so both are
// walked word by word in step. The counter covers the network namespace, not just this process;
// compare readings from before and after a run.
std::int64_t UdpReceiveBufferDrops() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names;
  std::string values;
  while (std::getline(snmp, names)) {
    if (names.compare(0, 4, "Udp:") != 0 || !std::getline(snmp, values)) continue;
    std::istringstream nameWords(names);
    std::istringstream valueWords(values);
    std::string name;
    std::string value;
    while (nameWords >> name && valueWords >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
  }
  return -1;
}

void LineChannel::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(writeFd_, text.data() + done, text.size() - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// Bytes after the first line feed stay in pending_ for the next call, so one read may serve
// several lines. A negative timeout waits without limit. False means timeout, error or end of
// stream, and an unfinished line is then kept in pending_.
bool LineChannel::ReadLine(std::string& line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      wait = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      // Once the deadline has passed, poll must get 0, since a negative wait would block forever.
      if (wait < 0) wait = 0;
    }
    pollfd fd{readFd_, POLLIN, 0};
    if (::poll(&fd, 1, wait) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(readFd_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void LineChannel::CloseAll() {
  if (readFd_ >= 0) ::close(readFd_);
  // One descriptor may serve both directions and must then be closed only once.
  if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
  readFd_ = writeFd_ = -1;
}

ChildProcess::ChildProcess(const std::function<int(LineChannel&)>& body) {
  int up[2];    // child to parent
  int down[2];  // parent to child
  if (::pipe2(up, O_CLOEXEC) != 0) return;
  if (::pipe2(down, O_CLOEXEC) != 0) {
    ::close(up[0]);
    ::close(up[1]);
    return;
  }
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(up[0]);
    ::close(down[1]);
    LineChannel channel(down[0], up[1]);
    const int code = body(channel);
    // _exit does not flush stdio, so the child's own output has to be flushed first. It also skips
    // the exit handlers inherited from the parent.
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(up[1]);
  ::close(down[0]);
  if (pid_ < 0) {
    ::close(up[0]);
    ::close(down[1]);
    return;
  }
  channel_ = LineChannel(up[0], down[1]);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Wait(0);
  channel_.CloseAll();
}

// Returns the exit code, or -1 when the child was killed, ended by a signal or was already reaped.
// With timeoutMs 0, as in the destructor, a child still running after one look is killed.
int ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Program::Program(const std::vector<std::string>& argv) {
  int out[2];
  if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so the program keeps its stdout and
  // stderr while the original pipe ends close on exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (failed != 0) {
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  // There is no pipe towards the program, so the write end is -1, which CloseAll skips.
  output_ = LineChannel(out[0], -1);
}

Program::~Program() {
  if (pid_ > 0) Interrupt(2000);
  output_.CloseAll();
}

// Output is read before reaping, so a program with much left to say does not block on a full pipe.
// The timeout applies to each line and then afresh to the exit, so the call can last longer than
// timeoutMs in total.
std::string Program::Interrupt(int timeoutMs) {
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGINT);
  std::string said;
  std::string line;
  while (output_.ReadLine(line, timeoutMs)) said += line + "\n";
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return said;
}

// For "a=1 b=2" and key "b", the first word fails, at moves to 4 and "2" is returned. Including
// "=" in the comparison keeps "rtt" from matching "rtt_ms=5". A missing key and an empty value
// both give an empty string.
std::string Field(const std::string& line, const std::string& key) {
  const std::string wanted = key + "=";
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = line.find(' ', at);
    const std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (word.compare(0, wanted.size(), wanted) == 0) return word.substr(wanted.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

}  // namespace bench
