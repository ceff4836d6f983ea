#include "app/Console.h"

#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/UpdaterSettings.h"
#include "platform/SafeFiles.h"

extern char** environ;

namespace qv {

void WaitForKeyPress() {
  unsigned char key = 0;
  if (!isatty(STDIN_FILENO)) {
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    return;
  }
  termios saved{};
  const bool haveTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (haveTerminal) {
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // one key, not a line; not echoed
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  pollfd input{STDIN_FILENO, POLLIN, 0};
  while (poll(&input, 1, -1) < 0 && errno == EINTR) {
  }
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  if (haveTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

bool LaunchGame() {
  // The program is looked up as every file the updater writes is: beneath the application
  // folder, through no symbolic link, and only as a regular file. A link planted in its
  // place would otherwise carry the permission change below, and the start, outside.
  FileFailure failure = FileFailure::NONE;
  SafeDirectory application;
  FileDescriptor file;
  std::uint64_t length = 0;
  if (!application.Open(APPLICATION_DIRECTORY, false, &failure) ||
      !application.OpenForReading(GAME_PROGRAM, file, &length, &failure)) {
    std::fprintf(stderr, "Could not start %s: %s\n", GAME_PROGRAM, DescribeFileFailure(failure));
    return false;
  }
  // A file set carries no permission bits, so a game program the updater installed afresh
  // is not executable yet: give execute permission to whoever may read it. The change goes
  // through the descriptor just checked, never through a name.
  struct stat info {};
  if (fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) == 0) {
    const mode_t readable = info.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    fchmod(file.Get(), (info.st_mode & 0777) | (readable >> 2));
  }
  // Named by its full path, since the child changes directory before it starts; the path
  // is the one just checked, not one with links resolved.
  char folder[PATH_MAX];
  if (getcwd(folder, sizeof folder) == nullptr) {
    std::fprintf(stderr, "Could not start %s: %s\n", GAME_PROGRAM, std::strerror(errno));
    return false;
  }
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += GAME_PROGRAM;
  char* program = path.data();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addchdir_np(&actions, GAME_WORKING_DIRECTORY);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  char* arguments[] = {program, nullptr};
  pid_t child = 0;
  const int result = posix_spawn(&child, program, &actions, &attributes, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    std::fprintf(stderr, "Could not start %s: %s\n", GAME_PROGRAM, std::strerror(result));
    return false;
  }
  return true;
}

}  // namespace qv
