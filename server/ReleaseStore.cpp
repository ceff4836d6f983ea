/*
 * Finds an application's newest release and opens its files and patches for reading. Newest turns
 * the index, the file lists and the manifest into a ReleaseView, which it keeps in newest_ until
 * the index file changes; ReadReleaseFiles keeps parsed lists in lists_, so a rebuild reads just
 * the lists it has not seen. OpenFile and OpenPatch then work from such a view. Open must succeed
 * first, and since Newest changes both caches without a lock, calls to it must not overlap.
 */
#include "ReleaseStore.h"

#include <sys/stat.h>

#include <set>

#include "release/ReleaseManifest.h"

namespace qv {

namespace {

constexpr std::uint64_t MAX_LIST_BYTES = 64u << 20;  // an index or file list larger than this is not ours

}  // namespace

bool ReleaseStore::Open(const std::string& root, std::string* error) {
  FileFailure failure = FileFailure::NONE;
  if (!root_.Open(root.c_str(), false, &failure)) {
    if (error != nullptr) *error = "cannot open the store " + root + ": " + DescribeFileFailure(failure);
    return false;
  }
  return true;
}

bool ReleaseStore::ReadText(const std::string& name, std::string& text, std::string* error, std::uint64_t limit) const {
  FileDescriptor file;
  std::uint64_t length = 0;
  FileFailure failure = FileFailure::NONE;
  // The limit is tested before the text is resized, so an oversized file is refused without
  // allocating memory for it.
  if (root_.OpenForReading(name.c_str(), file, &length, &failure) && length > limit)
    failure = FileFailure::TOO_LARGE;
  if (failure != FileFailure::NONE) {
    if (error != nullptr) *error = name + ": " + DescribeFileFailure(failure);
    return false;
  }
  text.resize(length);
  if (!ReadExactly(file.Get(), text.data(), length, &failure)) {
    if (error != nullptr) *error = name + ": " + DescribeFileFailure(failure);
    return false;
  }
  return true;
}

// Looks in lists_ first and stores a list there once it has parsed, so a failed read is tried
// again at the next call.
bool ReleaseStore::ReadReleaseFiles(const std::string& application, std::uint32_t number,
                                    std::vector<ReleaseFile>& files, std::string* error) {
  const std::string directory = application + "/" + ReleaseDirectoryName(number);
  const auto known = lists_.find(directory);
  if (known != lists_.end()) {
    files = known->second;
    return true;
  }
  std::string text;
  std::string why;
  const std::string name = directory + "/" + RELEASE_LIST_NAME;
  if (!ReadText(name, text, error, MAX_LIST_BYTES)) return false;
  if (!ParseFileList(text, files, &why)) {
    if (error != nullptr) *error = name + ": " + why;
    return false;
  }
  lists_[directory] = files;  // releases never change once published
  return true;
}

// The view is shared and const: a caller can go on using the one it holds after a newer release
// has replaced it in the cache.
std::shared_ptr<const ReleaseView> ReleaseStore::Newest(const std::string& application, std::string* error) {
  if (!IsUsableStoreName(application)) {
    if (error != nullptr) *error = "no application of that name";
    return nullptr;
  }
  const std::string indexName = application + "/" + STORE_INDEX_NAME;
  FileDescriptor index;
  std::uint64_t length = 0;
  FileFailure failure = FileFailure::NONE;
  if (!root_.OpenForReading(indexName.c_str(), index, &length, &failure)) {
    if (error != nullptr)
      *error = failure == FileFailure::NOT_FOUND ? "no application of that name" : indexName + ": " + DescribeFileFailure(failure);
    return nullptr;
  }
  struct stat status {};
  // Asks the open descriptor, not the path, so the identity belongs to the very file whose text is
  // read below, even if the index is replaced meanwhile.
  fstat(index.Get(), &status);
  const std::int64_t modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  // A first request creates an empty entry, whose null view fails the test below. The reference
  // stays good because ReadReleaseFiles touches lists_, not newest_.
  Cached& cached = newest_[application];
  if (cached.view && cached.device == status.st_dev && cached.inode == status.st_ino && cached.modified == modified &&
      cached.length == length)
    return cached.view;

  std::string text(length, '\0');
  std::string why;
  std::vector<ReleaseRecord> releases;
  if (length > MAX_LIST_BYTES || !ReadExactly(index.Get(), text.data(), length, &failure) ||
      !ParseIndex(text, releases, &why)) {
    if (error != nullptr) *error = indexName + ": " + (why.empty() ? DescribeFileFailure(failure) : why);
    return nullptr;
  }
  if (releases.empty()) {
    if (error != nullptr) *error = "the application has no release yet";
    return nullptr;
  }
  auto view = std::make_shared<ReleaseView>();
  view->application = application;
  // The last record is the newest, as Publish appends to the index.
  view->release = releases.back();
  view->directory = application + "/" + ReleaseDirectoryName(view->release.number);
  if (!ReadReleaseFiles(application, view->release.number, view->files, error)) return nullptr;
  for (std::size_t i = 0; i < view->files.size(); ++i) {
    // byName holds positions in files, so files must keep its order once this loop has run.
    view->byName[view->files[i].name] = i;
    view->totalBytes += view->files[i].length;
  }
  std::set<std::string> removals;
  // Stops before the newest release: with three releases it reads the first two, and with one it
  // reads none.
  for (std::size_t r = 0; r + 1 < releases.size(); ++r) {
    std::vector<ReleaseFile> older;
    if (!ReadReleaseFiles(application, releases[r].number, older, error)) return nullptr;
    for (const ReleaseFile& file : older) {
      // Compares with the newest release alone. If older releases had a, b and c and the newest
      // has a and c, b is listed, even when c was absent for a while. The set drops repeats and
      // sorts the names.
      if (view->byName.count(file.name) == 0) removals.insert(file.name);
    }
  }
  view->removals.assign(removals.begin(), removals.end());
  // Releases published before manifests existed have none; they are served as before.
  {
    const std::string manifestName = view->directory + "/" + MANIFEST_FILE_NAME;
    FileDescriptor manifest;
    std::uint64_t manifestLength = 0;
    failure = FileFailure::NONE;
    if (root_.OpenForReading(manifestName.c_str(), manifest, &manifestLength, &failure) &&
        manifestLength > MANIFEST_MAX_BYTES)
      failure = FileFailure::TOO_LARGE;
    if (failure == FileFailure::NONE) {
      view->manifest.resize(manifestLength);
      ReadExactly(manifest.Get(), view->manifest.data(), manifestLength, &failure);
    }
    // A missing manifest is accepted and leaves the view's manifest empty; other failures refuse
    // the whole view.
    if (failure != FileFailure::NONE && failure != FileFailure::NOT_FOUND) {
      if (error != nullptr) *error = manifestName + ": " + DescribeFileFailure(failure);
      return nullptr;
    }
    if (failure == FileFailure::NOT_FOUND) view->manifest.clear();
  }
  // The cache entry changes once everything has been read. After a failure it keeps its old
  // identity, so the next call sees the difference and builds again.
  cached.device = status.st_dev;
  cached.inode = status.st_ino;
  cached.modified = modified;
  cached.length = length;
  cached.view = view;
  return view;
}

bool ReleaseStore::OpenFile(const ReleaseView& view, const ReleaseFile& file, FileDescriptor& out,
                            std::string* error) const {
  const std::string name = view.directory + "/" + RELEASE_FILES_DIRECTORY + "/" + file.name;
  std::uint64_t length = 0;
  FileFailure failure = FileFailure::NONE;
  if (!root_.OpenForReading(name.c_str(), out, &length, &failure)) {
    if (error != nullptr) *error = name + ": " + DescribeFileFailure(failure);
    return false;
  }
  // Compares with the length in the file list, and closes the file on a mismatch so the caller is
  // not left holding it.
  if (length != file.length) {
    if (error != nullptr) *error = name + ": its length is not the listed one (the store was changed)";
    out.Reset();
    return false;
  }
  return true;
}

// Rebuilds the file name from the same three values Publish used as the key, so no list of patches
// is needed. False may simply mean that no patch was kept for that old version, and no reason is
// reported.
bool ReleaseStore::OpenPatch(const ReleaseView& view, std::uint32_t oldChecksum, std::uint64_t oldLength,
                             const ReleaseFile& file, FileDescriptor& out, std::uint64_t* length) const {
  const std::string name = view.directory + "/" + RELEASE_PATCHES_DIRECTORY + "/" +
                           PatchFileName(oldChecksum, oldLength, file.checksum);
  return root_.OpenForReading(name.c_str(), out, length, nullptr);
}

}  // namespace qv
