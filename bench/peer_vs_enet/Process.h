// Process: what the benchmark measures about itself (processor time, resident memory,
// time) and the second process each scenario runs its other side in, with a line channel
// to and from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

double ProcessCpuSeconds();                 // user + system time of this process, all threads
std::int64_t StatusKiB(const char* field);  // a "VmRSS"-like field of /proc/self/status, -1 when absent
double NowSeconds();                        // a monotonic clock
// Datagrams the kernel dropped for want of room in a socket's receive buffer, machine-wide
// (RcvbufErrors of /proc/net/snmp); -1 when it cannot be read.
std::int64_t UdpReceiveBufferDrops();

// One end of a line-by-line channel between the two processes.
class LineChannel {
 public:
  LineChannel() = default;
  LineChannel(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  // Writes one line (the newline is added).
  void WriteLine(const std::string& line);
  // The next line within timeoutMs (negative: no limit); false on time-out or end of input.
  bool ReadLine(std::string& line, int timeoutMs);
  void CloseAll();  // closes both descriptors

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::string pending_;  // bytes read past the last line handed out
};

// A forked copy of this process running body(channel); its exit code is body's result.
// Fork happens before the caller has started any thread, so the copy is a clean start.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int(LineChannel&)>& body);
  ~ChildProcess();  // ends the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  LineChannel& Channel() { return channel_; }
  int Wait(int timeoutMs);  // the child's exit code; -1 after a time-out (the child is then ended)

 private:
  pid_t pid_ = -1;
  LineChannel channel_;
};

// A program started with its standard output readable line by line (for udp-impair).
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv);
  ~Program();  // interrupts the program and waits for it
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid_ > 0; }
  bool ReadLine(std::string& line, int timeoutMs) { return output_.ReadLine(line, timeoutMs); }
  // Interrupts the program, waits at most timeoutMs and returns what it printed after.
  std::string Interrupt(int timeoutMs);

 private:
  pid_t pid_ = -1;
  LineChannel output_;
};

// The value of key in a line of "key=value" words; empty when absent.
std::string Field(const std::string& line, const std::string& key);

}  // namespace bench
