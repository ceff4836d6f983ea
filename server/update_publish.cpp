// update-publish: adds a release to a release store and builds the patches to it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Publisher.h"
#include "release/PublisherKey.h"

namespace {

// Written by the signal handler and handed by address to Publish, so SIGINT or SIGTERM becomes a
// request that the publish can look at between steps, not an immediate end of the process.
std::atomic<bool> cancelRequested{false};

// Does nothing beyond one atomic store, because a handler may interrupt code that holds a lock or
// is inside the heap, where printing or allocating could deadlock.
void OnSignal(int) { cancelRequested.store(true); }

void Usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: update-publish [options] STORE APP RELEASE_DIR\n"
               "       update-publish --generate-key DIR\n"
               "Adds the files of RELEASE_DIR to the release store STORE as the newest release of the\n"
               "application APP (the name updaters ask for, such as tovel.exe), and builds binary\n"
               "patches to each changed file from every older version of it. Servers see the release\n"
               "only once it is complete; an interrupted publish leaves the store as it was. Every\n"
               "release carries a release manifest, signed with --sign-key (unsigned without it).\n"
               "\n"
               "  --sign-key FILE  sign the release with the publisher secret key in FILE\n"
               "  --generate-key DIR  make a publisher key pair: DIR/publisher.key (readable by its\n"
               "                   owner only) and DIR/publisher.pub (what updaters pin), then exit\n"
               "  --name NAME      the release's name (default: the folder's name)\n"
               "  --threads N      patch builds at once (default: one per processor, at most 4)\n"
               "  --quiet          no progress lines\n"
               "  --help           this text\n");
}

// Returns the exit status so that callers can write return Fail(...). Usage mistakes and failed
// publishes both end with status 1.
int Fail(const std::string& message) {
  std::fprintf(stderr, "update-publish: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  qv::PublishRequest request;
  std::vector<std::string> positional;
  bool quiet = false;
  std::string keyDirectory;
  std::string signKeyPath;
  for (int i = 1; i < argc; ++i) {
    // Options and positional arguments may come in any order. An option that needs a value is
    // matched only when another argument follows it; as the last argument it falls through to the
    // branch for unknown options, whose message therefore covers both cases. The value is taken as
    // it stands, even when it begins with a dash.
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      Usage(stdout);
      return 0;
    } else if (option == "--name" && i + 1 < argc) {
      request.releaseName = argv[++i];
    } else if (option == "--threads" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long threads = std::strtoul(argv[++i], &end, 10);
      // The end pointer catches trailing text such as "8x". Empty text parses as 0 and fails the
      // lower bound, while "-1" wraps to a huge unsigned value and fails the upper one.
      if (*end != '\0' || threads < 1 || threads > 64) return Fail("--threads needs a number from 1 to 64");
      request.patchThreads = static_cast<unsigned>(threads);
    } else if (option == "--generate-key" && i + 1 < argc) {
      keyDirectory = argv[++i];
    } else if (option == "--sign-key" && i + 1 < argc) {
      signKeyPath = argv[++i];
    } else if (option == "--quiet") {
      quiet = true;
    } else if (!option.empty() && option[0] == '-') {
      Usage(stderr);
      return Fail("unknown option or missing value: " + option);
    } else {
      positional.push_back(option);
    }
  }
  std::string error;
  // Tested only after the whole command line is read, so a conflicting argument is refused
  // whichever side of --generate-key it stands on.
  if (!keyDirectory.empty()) {
    if (!positional.empty() || !signKeyPath.empty()) return Fail("--generate-key takes only a folder");
    qv::PublisherSecretKey secret;
    qv::GeneratePublisherKey(secret);
    if (!qv::WritePublisherKeyFiles(keyDirectory, secret, &error)) return Fail(error);
    std::printf("publisher key pair written: %s/%s (secret, keep it off the servers) and %s/%s (pin it in updaters)\n",
                keyDirectory.c_str(), qv::SECRET_KEY_FILE_NAME, keyDirectory.c_str(), qv::PUBLIC_KEY_FILE_NAME);
    return 0;
  }
  if (positional.size() != 3) {
    Usage(stderr);
    return Fail("expected STORE APP RELEASE_DIR");
  }
  request.store = positional[0];
  request.application = positional[1];
  request.releaseDirectory = positional[2];
  // Declared at this level, not inside the if, because the request keeps only a pointer to it and
  // Publish reads it through that pointer.
  qv::PublisherSecretKey signingKey;
  if (!signKeyPath.empty()) {
    if (!qv::ReadSecretKeyFile(signKeyPath, signingKey, &error)) return Fail(error);
    request.signingKey = &signingKey;
  }

  // Installed only now, so during argument parsing and key generation a signal still ends the
  // process at once. The empty braces leave SA_RESTART unset, so a blocking system call that a
  // signal interrupts may return early with EINTR.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  qv::PublishResult result;
  // A null stream silences progress only; a failure still reaches standard error through Fail.
  if (!qv::Publish(request, quiet ? nullptr : stderr, &cancelRequested, &result, &error)) return Fail(error);
  // The summary goes to standard output, apart from the progress lines, and is printed with
  // --quiet too.
  std::printf("%s release %u (%s): %zu files, %zu patches, %s\n", request.application.c_str(), result.number,
              result.name.c_str(), result.files, result.patches, result.isSigned ? "signed" : "unsigned");
  return 0;
}
