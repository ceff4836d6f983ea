/*
 * Builds a release in a staging folder under the application's directory, renames it into place
 * and then rewrites the index. Publish drives it all: it locks the application, reads the index,
 * sweeps leftovers and copies the files with CopyFile, whose checksums and digests later fill the
 * file list and manifest. It compares older releases' lists with the new files to queue PatchJob
 * entries, which worker threads drain under one mutex, while Progress guards the output with its
 * own. The order is fixed: lock before index, index before sweep, rename before index write.
 */
#include "Publisher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "patch/PatchBuilder.h"
#include "StoreFiles.h"
#include "StoreFormat.h"
#include "filetransfer/ContentChecksum.h"
#include "filetransfer/FileList.h"
#include "platform/SafeFiles.h"
#include "release/ReleaseManifest.h"

namespace qv {

namespace {

// A whole multiple of the checksum block, so a chunk boundary in CopyFile is also a block boundary
// and just the file's last block can be short.
constexpr std::size_t COPY_CHUNK_BYTES = 16 * CONTENT_CHECKSUM_BLOCK;  // read and hashed at once
constexpr unsigned MAX_PATCH_THREADS = 4;           // patch builds hold both files and a suffix array each
constexpr std::uint32_t PATCH_CHECKSUM_BYTES = 4;   // what a patch entry carries before the patch
constexpr double PROGRESS_INTERVAL_S = 2.0;         // between progress lines when not on a terminal

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Uses binary units with one decimal: 1572864 bytes gives "1.5 MiB".
std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Rounds to whole seconds before choosing the form, so 59.6 becomes 60 and prints as "1m00s", and
// 125.2 prints as "2m05s". Rounding after the split could show 60 seconds.
std::string Duration(double seconds) {
  const auto whole = static_cast<unsigned long>(seconds + 0.5);
  char text[32];
  if (whole >= 60) {
    std::snprintf(text, sizeof text, "%lum%02lus", whole / 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lus", whole);
  }
  return text;
}

// Progress on one line that rewrites itself on a terminal, or a line now and then elsewhere.
class Progress {
 public:
  // A null stream is allowed and makes Update and Finish do nothing; it is tested before fileno,
  // which needs a real stream.
  explicit Progress(std::FILE* out) : out_(out), terminal_(out != nullptr && isatty(fileno(out))) {}
  void Update(const std::string& text, bool force = false) {
    if (out_ == nullptr) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (terminal_) {
      // The carriage return goes back to the line's start and the escape sequence clears to its
      // end, so a shorter text leaves no tail of the longer one before it.
      std::fprintf(out_, "\r%s\033[K", text.c_str());
    } else if (force || SecondsSince(last_) >= PROGRESS_INTERVAL_S) {
      std::fprintf(out_, "%s\n", text.c_str());
      last_ = Clock::now();
    } else {
      // Text that comes too soon is dropped, not queued; a later Update carries newer counts
      // anyway.
      return;
    }
    std::fflush(out_);
  }
  // Ends the rewritten line with a newline and ignores the interval, so closing messages are
  // printed even right after an Update.
  void Finish(const std::string& text) {
    if (out_ == nullptr) return;
    std::lock_guard<std::mutex> guard(lock_);
    std::fprintf(out_, terminal_ ? "\r%s\033[K\n" : "%s\n", text.c_str());
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  bool terminal_;
  std::mutex lock_;
  // Set an hour back so that the first Update off a terminal prints at once instead of waiting out
  // the interval.
  Clock::time_point last_ = Clock::now() - std::chrono::hours(1);
};

// One patch to build, from an older release's copy of a file to the new one. The lengths come from
// the file lists, so the total work is known before any file is read.
struct PatchJob {
  std::string oldName;       // beneath the store
  std::string newName;       // beneath the staging folder
  std::uint64_t oldLength = 0;
  std::uint64_t newLength = 0;
  std::string key;           // its file name in the patch cache
};

// A null flag means the publish cannot be cancelled. The patch workers poll this too, hence the
// atomic.
bool Cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Loads a file in one piece because the patch builder needs both inputs in memory. error is
// written without a null check, so callers must pass a real string.
bool ReadWhole(const SafeDirectory& directory, const std::string& name, std::vector<std::uint8_t>& bytes,
               std::string* error) {
  FileDescriptor file;
  std::uint64_t length = 0;
  FileFailure failure = FileFailure::NONE;
  if (directory.OpenForReading(name.c_str(), file, &length, &failure)) {
    bytes.resize(length);
    if (ReadExactly(file.Get(), bytes.data(), length, &failure)) return true;
  }
  *error = name + ": " + DescribeFileFailure(failure);
  return false;
}

// Copies one file of the release into the staging folder, hashing it on the way.
bool CopyFile(const SafeDirectory& source, const SafeDirectory& staging, const std::string& name, ReleaseFile& out,
              Sha256Digest& digest, std::vector<unsigned char>& buffer, std::string* error) {
  // buffer must hold at least COPY_CHUNK_BYTES; the caller reuses one for all files. out and
  // digest are filled in after the commit, so a failed copy leaves them untouched.
  FileDescriptor file;
  std::uint64_t length = 0;
  FileFailure failure = FileFailure::NONE;
  if (!source.OpenForReading(name.c_str(), file, &length, &failure)) {
    *error = name + ": " + DescribeFileFailure(failure);
    return false;
  }
  // Refused before staging anything: the new file will be an input of the patch builder, and a
  // length below 2 GiB also fits the 32-bit checksum seed below.
  if (length >= PATCH_INPUT_LIMIT) {
    *error = name + ": files must be smaller than 2 GiB";
    return false;
  }
  FileReplacement copy;
  const std::string target = std::string(RELEASE_FILES_DIRECTORY) + "/" + name;
  if (!copy.Begin(staging, target.c_str(), &failure)) {
    *error = "staging " + name + ": " + DescribeFileFailure(failure);
    return false;
  }
  // The checksum starts from the file's length and takes in the blocks in order, each step feeding
  // on the one before, so blocks cannot be skipped or hashed out of order.
  std::uint32_t checksum = static_cast<std::uint32_t>(length);
  Sha256 sha256;
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(COPY_CHUNK_BYTES, length - done));
    if (!ReadExactly(file.Get(), buffer.data(), chunk, &failure) || !copy.Write(buffer.data(), chunk, &failure)) {
      *error = name + ": " + DescribeFileFailure(failure);
      return false;
    }
    // Splits the chunk into checksum blocks. A final chunk of two and a half blocks takes three
    // steps, the last with half a block.
    for (std::size_t at = 0; at < chunk; at += CONTENT_CHECKSUM_BLOCK) {
      const std::uint32_t block = static_cast<std::uint32_t>(std::min<std::size_t>(CONTENT_CHECKSUM_BLOCK, chunk - at));
      checksum = ContentChecksumStep(buffer.data() + at, block, checksum);
    }
    sha256.Update(buffer.data(), chunk);
    done += chunk;
  }
  if (!copy.Commit(&failure)) {
    *error = "staging " + name + ": " + DescribeFileFailure(failure);
    return false;
  }
  out.name = name;
  out.length = length;
  // An empty file never enters the loop and is listed with checksum 0.
  out.checksum = length == 0 ? 0 : checksum;
  digest = sha256.Final();
  return true;
}

// Trailing slashes go first, or "/data/build7/" would give an empty name; it gives "build7". A
// lone "/" is kept by the loop and then yields an empty string.
std::string FolderName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Failures before the staging folder exists return through fail, later ones through abandon. The
// index write at the end is the exception, because by then the folder has its final name.
bool Publish(const PublishRequest& request, std::FILE* progressOut, const std::atomic<bool>* cancel,
             PublishResult* result, std::string* error) {
  const Clock::time_point started = Clock::now();
  std::string why;
  auto fail = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  const std::string& application = request.application;
  // Checked before any path is made, since the name becomes a folder directly beneath the store.
  if (!IsUsableStoreName(application))
    return fail("'" + application + "' cannot name an application (1 to 128 characters, no '/', '\\' or control characters)");
  const std::string releaseName = request.releaseName.empty() ? FolderName(request.releaseDirectory) : request.releaseName;
  if (!IsUsableStoreName(releaseName)) return fail("'" + releaseName + "' cannot name a release; give one with --name");

  std::vector<std::string> names;
  if (!ListReleaseFiles(request.releaseDirectory, names, &why)) return fail(why);
  if (names.size() > FILE_LIST_MAX_ENTRIES)
    return fail("a release holds at most " + std::to_string(FILE_LIST_MAX_ENTRIES) + " files");
  SafeDirectory source;
  FileFailure failure = FileFailure::NONE;
  if (!source.Open(request.releaseDirectory.c_str(), false, &failure))
    return fail(request.releaseDirectory + ": " + DescribeFileFailure(failure));

  SafeDirectory store;
  if (!store.Open(request.store.c_str(), true, &failure))
    return fail("cannot open the store " + request.store + ": " + DescribeFileFailure(failure));
  FileDescriptor applicationDirectory;
  if (!store.OpenDirectory(application.c_str(), true, applicationDirectory, &failure))
    return fail(request.store + "/" + application + ": " + DescribeFileFailure(failure));

  Progress progress(progressOut);
  // One publish of an application at a time.
  FileDescriptor lock(::openat(applicationDirectory.Get(), STORE_LOCK_NAME,
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!lock.IsOpen()) return fail(request.store + "/" + application + "/" + STORE_LOCK_NAME + ": " + std::strerror(errno));
  // Tries without blocking first so the user is told why nothing happens before the second call
  // waits. The lock belongs to the open descriptor, which therefore has to stay open until Publish
  // returns.
  if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    progress.Finish("waiting for another publish of " + application + " to end");
    if (::flock(lock.Get(), LOCK_EX) != 0) return fail(std::string("cannot lock the store: ") + std::strerror(errno));
  }

  std::vector<ReleaseRecord> releases;
  {
    FileDescriptor index;
    std::uint64_t length = 0;
    const std::string indexName = application + "/" + STORE_INDEX_NAME;
    if (store.OpenForReading(indexName.c_str(), index, &length, &failure)) {
      std::string text(length, '\0');
      if (!ReadExactly(index.Get(), text.data(), length, &failure)) return fail(indexName + ": " + DescribeFileFailure(failure));
      if (!ParseIndex(text, releases, &why)) return fail(request.store + "/" + indexName + ": " + why);
    } else if (failure != FileFailure::NOT_FOUND) {
      // A missing index just means a first publish. Other failures must stop here: with releases
      // left empty, the sweep below would take the published folders for strays and delete them.
      return fail(request.store + "/" + indexName + ": " + DescribeFileFailure(failure));
    }
  }
  // What an interrupted publish left: staging folders, and releases no index names.
  {
    std::set<std::string> listed;
    for (const ReleaseRecord& release : releases) listed.insert(ReleaseDirectoryName(release.number));
    std::vector<std::string> leftovers;
    // fdopendir takes over the descriptor and closedir closes it, so the listing gets a duplicate
    // and applicationDirectory stays usable. If no listing can be opened, the sweep is skipped and
    // the publish goes on.
    const int duplicate = ::dup(applicationDirectory.Get());
    if (DIR* listing = duplicate < 0 ? nullptr : ::fdopendir(duplicate)) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        const bool staging = name.rfind(STAGING_PREFIX, 0) == 0;
        // Matches an 'r' followed by eight digits, such as r00000012, when the index does not name
        // it. That is what remains when a publish ends between the rename and the index write.
        const bool stray = name.size() == 9 && name[0] == 'r' && listed.count(name) == 0 &&
                           name.find_first_not_of("0123456789", 1) == std::string::npos;
        if (staging || stray) leftovers.push_back(name);
      }
      ::closedir(listing);
    } else if (duplicate >= 0) {
      ::close(duplicate);
    }
    // Removal waits until the listing is closed, so the directory does not change while it is
    // being read.
    for (const std::string& name : leftovers) RemoveTree(applicationDirectory.Get(), name);
  }

  // Relies on the index keeping its highest number last, as the push_back further down does: after
  // 1, 2 and 5 comes 6.
  const std::uint32_t number = releases.empty() ? 1 : releases.back().number + 1;
  const std::string stagingName = STAGING_PREFIX + std::to_string(number);
  if (::mkdirat(applicationDirectory.Get(), stagingName.c_str(), 0755) != 0)
    return fail(request.store + "/" + application + "/" + stagingName + ": " + std::strerror(errno));
  // From here on every failure removes the staging folder again.
  auto abandon = [&](const std::string& reason) {
    // Safe to call before the folder is opened or filled, as it works from the name. The workers
    // must have been joined first, since they write into this folder.
    RemoveTree(applicationDirectory.Get(), stagingName);
    progress.Finish("publish of " + application + " abandoned: " + reason);
    return fail(reason);
  };
  SafeDirectory staging;
  if (!staging.Open((request.store + "/" + application + "/" + stagingName).c_str(), false, &failure))
    return abandon("staging folder: " + std::string(DescribeFileFailure(failure)));

  // 1. The files, with their checksums.
  std::vector<ReleaseFile> files(names.size());
  // names, files and digests share one index; the manifest later joins files[i] with digests[i].
  std::vector<Sha256Digest> digests(names.size());
  std::vector<unsigned char> buffer(COPY_CHUNK_BYTES);
  std::uint64_t copied = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (Cancelled(cancel)) return abandon("interrupted");
    if (!CopyFile(source, staging, names[i], files[i], digests[i], buffer, &why)) return abandon(why);
    copied += files[i].length;
    progress.Update("copying files: " + std::to_string(i + 1) + "/" + std::to_string(names.size()) + ", " +
                    Megabytes(copied));
  }
  progress.Finish("copied " + std::to_string(files.size()) + " files, " + Megabytes(copied));

  // 2. Patches from every older version of each changed file, one per distinct version.
  std::vector<PatchJob> jobs;
  {
    std::set<std::string> keys;
    // Holds pointers into files, so files must not grow or be reordered while the jobs are
    // collected.
    std::map<std::string, const ReleaseFile*> byName;
    for (const ReleaseFile& file : files) byName[file.name] = &file;
    // Goes from the newest release back, so a version found in several releases is read from the
    // latest one holding it. An unreadable older list abandons the publish.
    for (auto release = releases.rbegin(); release != releases.rend(); ++release) {
      const std::string directory = application + "/" + ReleaseDirectoryName(release->number);
      std::vector<std::uint8_t> text;
      std::vector<ReleaseFile> older;
      if (!ReadWhole(store, directory + "/" + RELEASE_LIST_NAME, text, &why) ||
          !ParseFileList(std::string(text.begin(), text.end()), older, &why))
        return abandon(request.store + "/" + why);
      for (const ReleaseFile& old : older) {
        const auto found = byName.find(old.name);
        // A file the new release no longer has needs no patch.
        if (found == byName.end()) continue;
        const ReleaseFile& now = *found->second;
        // The same checksum and length count as unchanged content.
        if (old.checksum == now.checksum && old.length == now.length) continue;
        if (old.length >= PATCH_INPUT_LIMIT) continue;
        const std::string key = PatchFileName(old.checksum, old.length, now.checksum);
        // The key has no file name or release in it. A file left alone through releases 3 to 5 and
        // changed in 6 gives one job, and two names with the same old and new content share one
        // patch.
        if (!keys.insert(key).second) continue;
        jobs.push_back(PatchJob{directory + "/" + RELEASE_FILES_DIRECTORY + "/" + old.name,
                                std::string(RELEASE_FILES_DIRECTORY) + "/" + now.name, old.length, now.length, key});
      }
    }
  }
  PublishResult outcome;
  if (!jobs.empty()) {
    std::uint64_t totalWork = 0;
    // Work is measured in input bytes, old plus new, because counting jobs would weigh a tiny file
    // like a huge one in the time estimate.
    for (const PatchJob& job : jobs) totalWork += job.oldLength + job.newLength;
    // Guards nextJob, finished, workDone, firstError and the patch counts in outcome while the
    // workers run; jobs itself no longer changes.
    std::mutex jobsLock;
    std::size_t nextJob = 0;
    std::size_t finished = 0;
    std::uint64_t workDone = 0;
    std::string firstError;
    const Clock::time_point patchStart = Clock::now();
    auto worker = [&] {
      for (;;) {
        PatchJob job;
        {
          std::lock_guard<std::mutex> guard(jobsLock);
          // After an error or a cancel no more jobs are handed out, but those already running
          // finish before their threads return here.
          if (nextJob == jobs.size() || !firstError.empty() || Cancelled(cancel)) return;
          // Takes a copy under the lock, so the slow reading and building below run without it and
          // the workers overlap.
          job = jobs[nextJob++];
        }
        std::vector<std::uint8_t> oldBytes;
        std::vector<std::uint8_t> newBytes;
        std::string problem;
        MemoryPatchSink patch;
        bool ok = ReadWhole(store, job.oldName, oldBytes, &problem) && ReadWhole(staging, job.newName, newBytes, &problem) &&
                  BuildBinaryPatch(oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size(), patch, &problem);
        // The patch is still in memory here, so an unhelpful one never reaches the disk. For a
        // 1000-byte file, a 995-byte patch is kept (995 + 4 < 1000) and a 996-byte one is dropped.
        const bool worthIt = ok && patch.Bytes().size() + PATCH_CHECKSUM_BYTES < job.newLength;
        if (worthIt) {
          FileFailure written = FileFailure::NONE;
          const std::string name = std::string(RELEASE_PATCHES_DIRECTORY) + "/" + job.key;
          ok = staging.ReplaceFile(name.c_str(), patch.Bytes().data(), patch.Bytes().size(), &written);
          if (!ok) problem = "writing " + job.key + ": " + DescribeFileFailure(written);
        }
        std::lock_guard<std::mutex> guard(jobsLock);
        // Keeps the first failure; later ones from jobs already running do not replace it.
        if (!ok && firstError.empty()) firstError = "building a patch for " + job.newName + ": " + problem;
        if (worthIt && ok) {
          ++outcome.patches;
          outcome.patchBytes += patch.Bytes().size();
        } else if (ok) {
          ++outcome.patchesDropped;
        }
        ++finished;
        workDone += job.oldLength + job.newLength;
        const double elapsed = SecondsSince(patchStart);
        std::string line = "building patches: " + std::to_string(finished) + "/" + std::to_string(jobs.size());
        // Scales the elapsed time by the work left over the work done: 30 of 120 bytes in 10
        // seconds gives 10 * 90 / 30, so 30 seconds. The tests avoid dividing by zero and leave
        // out the estimate at the end.
        if (workDone > 0 && workDone < totalWork)
          line += ", about " + Duration(elapsed * static_cast<double>(totalWork - workDone) / static_cast<double>(workDone)) + " left";
        // Takes the progress lock while jobsLock is held. Progress never takes jobsLock, so the
        // order cannot turn round and deadlock.
        progress.Update(line);
      }
    };
    unsigned threads = request.patchThreads;
    // hardware_concurrency may return 0 when the count is unknown, which the max turns into one
    // thread. With 16 processors the result is 4, and the next line lowers it to the number of
    // jobs.
    if (threads == 0) threads = std::min(MAX_PATCH_THREADS, std::max(1u, std::thread::hardware_concurrency()));
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, jobs.size()));
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
    // After the joins no worker is left, so outcome and firstError can be read without the lock.
    for (std::thread& thread : pool) thread.join();
    if (Cancelled(cancel)) return abandon("interrupted");
    if (!firstError.empty()) return abandon(firstError);
    progress.Finish("built " + std::to_string(jobs.size()) + " patches in " + Duration(SecondsSince(patchStart)) + ", kept " +
                    std::to_string(outcome.patches) + " (" + Megabytes(outcome.patchBytes) + ")");
  }

  // 3. The file list and the release manifest, then the release in place, then the index
  // that makes it visible.
  const std::string list = FormatFileList(files);
  if (!staging.ReplaceFile(RELEASE_LIST_NAME, list.data(), list.size(), &failure))
    return abandon(std::string(RELEASE_LIST_NAME) + ": " + DescribeFileFailure(failure));
  {
    ReleaseManifest manifest;
    manifest.application = application;
    manifest.releaseName = releaseName;
    manifest.releaseNumber = number;
    for (std::size_t i = 0; i < files.size(); ++i)
      manifest.files.push_back(ManifestFile{files[i].name, files[i].length, files[i].checksum, digests[i]});
    std::vector<std::uint8_t> bytes;
    // EncodeManifest takes the key as it came, null included, and a refusal abandons the publish
    // while the release is still in staging.
    ManifestFailure refused = ManifestFailure::NONE;
    if (!EncodeManifest(manifest, request.signingKey, bytes, &refused))
      return abandon(std::string("the release manifest: ") + DescribeManifestFailure(refused));
    if (!staging.ReplaceFile(MANIFEST_FILE_NAME, bytes.data(), bytes.size(), &failure))
      return abandon(std::string(MANIFEST_FILE_NAME) + ": " + DescribeFileFailure(failure));
    outcome.isSigned = request.signingKey != nullptr;
  }
  // The last point where a cancel is honoured; from the rename on, the publish runs to its end or
  // fails.
  if (Cancelled(cancel)) return abandon("interrupted");
  const std::string releaseDirectory = ReleaseDirectoryName(number);
  if (::renameat(applicationDirectory.Get(), stagingName.c_str(), applicationDirectory.Get(), releaseDirectory.c_str()) != 0)
    return abandon("renaming the staging folder: " + std::string(std::strerror(errno)));
  ::fsync(applicationDirectory.Get());
  releases.push_back(ReleaseRecord{number, releaseName});
  const std::string index = FormatIndex(releases);
  const std::string indexName = application + "/" + STORE_INDEX_NAME;
  if (!store.ReplaceFile(indexName.c_str(), index.data(), index.size(), &failure)) {
    // abandon would look for the staging name, which is gone after the rename, so the release
    // folder is removed directly.
    RemoveTree(applicationDirectory.Get(), releaseDirectory);
    return fail(request.store + "/" + indexName + ": " + DescribeFileFailure(failure));
  }

  outcome.number = number;
  outcome.name = releaseName;
  outcome.files = files.size();
  outcome.bytes = copied;
  progress.Finish("published " + application + " release " + std::to_string(number) + " (" + releaseName + "): " +
                  std::to_string(files.size()) + " files, " + Megabytes(copied) + ", " +
                  std::to_string(outcome.patches) + " patches, " + (outcome.isSigned ? "signed" : "unsigned") + ", in " +
                  Duration(SecondsSince(started)));
  // Written on success alone; a failed publish leaves the caller's result as it was.
  if (result != nullptr) *result = outcome;
  return true;
}

}  // namespace qv
