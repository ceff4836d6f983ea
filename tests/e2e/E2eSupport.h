// End-to-end helpers: the real updater, update-server and update-publish as processes in a
// temporary folder, release trees made from a seed, and comparisons of folders.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace qv::e2e {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "qv-e2e-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A program running in the background: standard input from a file (or /dev/null), output
// and errors into files in the scratch folder.
class Process {
 public:
  struct Options {
    fs::path workingDirectory;                  // empty: ours
    std::vector<std::string> environment;       // "NAME=value" added to ours
    fs::path input = "/dev/null";               // standard input
  };
  Process(const std::vector<std::string>& command, const fs::path& outputBase, const Options& options)
      : outputPath_(outputBase.string() + ".out"), errorPath_(outputBase.string() + ".err") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.workingDirectory.empty())
      posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    for (const std::string& extra : options.environment) environment.push_back(extra);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Waits for the exit; true when it exited (code in ExitCode) within the time.
  bool Wait(std::chrono::milliseconds limit) {
    if (exited_) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Signal(int signal) {
    if (pid_ > 0 && !exited_) ::kill(pid_, signal);
  }
  int ExitCode() const { return exitCode_; }
  std::string Output() const { return ReadFile(outputPath_); }
  std::string Errors() const { return ReadFile(errorPath_); }

 private:
  std::string outputPath_;
  std::string errorPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
};

// Makes a file immutable (root on a file system that has the flag) for the object's life;
// Engaged() is false when that cannot be had, and tests that need it skip.
class ImmutableFile {
 public:
  explicit ImmutableFile(fs::path path) : path_(std::move(path)) { engaged_ = Set(true); }
  ~ImmutableFile() {
    if (engaged_) Set(false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  bool Engaged() const { return engaged_; }

 private:
  bool Set(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path path_;
  bool engaged_ = false;
};

// Paths of the built programs (set by CMake).
struct Programs {
  std::string updater = QV_UPDATER_PATH;
  std::string pinnedUpdater = QV_PINNED_UPDATER_PATH;  // pinned to the key pair at QV_PINNED_KEY_PATH
  std::string server = QV_UPDATE_SERVER_PATH;
  std::string publish = QV_UPDATE_PUBLISH_PATH;
  std::string impair = QV_UDP_IMPAIR_PATH;
};

// Runs a program to its end; its exit code, with output and errors when asked for.
inline int RunToEnd(const std::vector<std::string>& command, const fs::path& outputBase, std::string* output = nullptr,
                    std::string* errors = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  Process process(command, outputBase, Process::Options{});
  if (!process.Started() || !process.Wait(limit)) return -1;
  if (output != nullptr) *output = process.Output();
  if (errors != nullptr) *errors = process.Errors();
  return process.ExitCode();
}

// An update-server on 127.0.0.1 and a free port, serving store.
class ServerProcess {
 public:
  ServerProcess(const fs::path& store, const fs::path& outputBase, std::vector<std::string> extra = {},
                std::uint16_t port = 0) {
    std::vector<std::string> command{Programs{}.server, "--store", store.string(), "--bind", "127.0.0.1",
                                     "--port", std::to_string(port)};
    command.insert(command.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(command, outputBase, Process::Options{});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ == 0 && std::chrono::steady_clock::now() < end) {
      const std::string log = process_->Errors();
      const std::size_t at = log.find("listening on UDP 127.0.0.1:");
      if (at != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(log.substr(at + 27)));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::uint16_t port() const { return port_; }
  Process& process() { return *process_; }
  std::string Log() const { return process_->Errors(); }

 private:
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// A release tree made from a seed: `count` files of pseudo-random bytes under game/, plus
// a stand-in game program at game/Release/tovel.exe that writes a mark file when started.
inline std::map<std::string, std::string> MakeRelease(std::uint32_t seed, int count, std::size_t averageBytes) {
  std::mt19937 random(seed);
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) {
    std::string content(averageBytes / 2 + random() % (averageBytes + 1), '\0');
    for (char& c : content) c = static_cast<char>(random());
    files["game/data/part" + std::to_string(i / 10) + "/file" + std::to_string(i) + ".bin"] = std::move(content);
  }
  files["game/Release/tovel.exe"] = "#!/bin/sh\necho started > started.mark\n";
  return files;
}

// The same files with small changes in every third one, one file dropped and one added.
inline std::map<std::string, std::string> NextRelease(std::map<std::string, std::string> files) {
  int i = 0;
  for (auto it = files.begin(); it != files.end();) {
    if (it->first.find("tovel.exe") != std::string::npos) {
      it->second += "# next\n";
    } else if (i == 1) {
      it = files.erase(it);
      ++i;
      continue;
    } else if (i % 3 == 0 && it->second.size() > 64) {
      it->second.replace(it->second.size() / 2, 8, "CHANGED!");
    }
    ++it;
    ++i;
  }
  files["game/data/added.txt"] = "a file the next release adds\n";
  return files;
}

inline void WriteTree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files)
    WriteFile(root / name, content, name.find("tovel.exe") != std::string::npos ? fs::perms(0755) : fs::perms(0644));
}

// Every regular file under root with its content, by name relative to root; links and
// special files appear with a marker.
inline std::map<std::string, std::string> ReadTree(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const auto status = it->symlink_status();
    const std::string name = fs::relative(it->path(), root).string();
    if (fs::is_regular_file(status)) files[name] = ReadFile(it->path());
    else if (!fs::is_directory(status)) files[name] = "<special>";
  }
  return files;
}

// Publishes a tree as the next release of tovel.exe in store; the publish tool's exit code.
inline int Publish(const fs::path& store, const fs::path& tree, const std::string& name, const fs::path& outputBase) {
  return RunToEnd({Programs{}.publish, "--quiet", "--name", name, store.string(), "tovel.exe", tree.string()}, outputBase);
}

// A scratch folder with two generated releases written under it (releaseA, releaseB, the
// second a small change of the first), for the end-to-end fixtures to publish and serve.
class TwoReleases : public ::testing::Test {
 protected:
  // Makes both releases from seed and writes them to root()/releaseA and root()/releaseB.
  void MakeReleases(std::uint32_t seed, int count, std::size_t averageBytes) {
    releaseA = MakeRelease(seed, count, averageBytes);
    releaseB = NextRelease(releaseA);
    WriteTree(root() / "releaseA", releaseA);
    WriteTree(root() / "releaseB", releaseB);
  }
  // Publishes both, unsigned, as "A" then "B" into store().
  void PublishBoth() {
    ASSERT_EQ(Publish(store(), root() / "releaseA", "A", root() / "publishA"), 0);
    ASSERT_EQ(Publish(store(), root() / "releaseB", "B", root() / "publishB"), 0);
  }
  const fs::path& root() const { return scratch.path(); }
  fs::path store() const { return root() / "store"; }    // the release store
  fs::path player() const { return root() / "player"; }  // the folder the updater runs in

  ScratchFolder scratch;
  std::map<std::string, std::string> releaseA;  // path in the release -> content
  std::map<std::string, std::string> releaseB;
};

}  // namespace qv::e2e
