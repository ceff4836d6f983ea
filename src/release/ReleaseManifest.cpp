/*
 * Turns a ReleaseManifest into bytes and back, and checks whose signature the bytes carry.
 * EncodeManifest validates and sorts its input, writes the body through Writer and closes with the
 * signature block. DecodeManifest reads the same fields in the same order through Reader, so a
 * layout change has to be made in both. Decoding only reports a signature; VerifyManifest checks
 * it, over the body length that decoding measured. The failure pointer may be null throughout.
 */
#include "release/ReleaseManifest.h"

#include <algorithm>
#include <cstring>

#include "filetransfer/FileList.h"

namespace qv {

namespace {

constexpr std::size_t NUMBER_BYTES = 4;         // release number, file count, checksum
constexpr std::size_t LENGTH_BYTES = 8;         // a file's length
constexpr std::size_t LABEL_LENGTH_BYTES = 1;   // before the application and release names
constexpr std::size_t NAME_LENGTH_BYTES = 2;    // before a file name
constexpr std::size_t KIND_BYTES = 1;           // the signature block's kind
// The fewest bytes one file takes: a one-byte name.
constexpr std::size_t MIN_FILE_BYTES = NAME_LENGTH_BYTES + 1 + LENGTH_BYTES + NUMBER_BYTES + SHA256_BYTES;

// Matches the bounds DecodeManifest puts on a label's length; the longest, 128, still fits the
// single length byte.
bool IsLabel(const std::string& label) { return !label.empty() && label.size() <= MANIFEST_MAX_LABEL_BYTES; }

// Appends to a vector it does not own, so the vector must outlive it.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void Bytes(const void* bytes, std::size_t length) {
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    out_.insert(out_.end(), at, at + length);
  }
  // Big-endian: 0x0102 in 2 bytes becomes 01 02. Higher bytes that do not fit are dropped
  // silently, so callers bound the value first.
  void Number(std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = bytes; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Walks borrowed bytes from front to back. A read that asks for more than is left returns false,
// moves nothing and leaves its output as it was.
class Reader {
 public:
  Reader(const std::uint8_t* bytes, std::size_t length) : at_(bytes), left_(length) {}
  bool Bytes(void* out, std::size_t length) {
    // Compares lengths instead of advancing the pointer first, so a huge announced length cannot
    // overflow it.
    if (left_ < length) return false;
    std::memcpy(out, at_, length);
    Skip(length);
    return true;
  }
  bool Number(std::uint64_t& value, std::size_t bytes) {
    if (left_ < bytes) return false;
    value = 0;
    // Mirrors Writer::Number; at most 8 bytes fit in value.
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | at_[i];
    Skip(bytes);
    return true;
  }
  bool Text(std::string& text, std::size_t length) {
    if (left_ < length) return false;
    text.assign(reinterpret_cast<const char*>(at_), length);
    Skip(length);
    return true;
  }
  std::size_t Left() const { return left_; }

 private:
  void Skip(std::size_t length) {
    at_ += length;
    left_ -= length;
  }
  const std::uint8_t* at_;
  std::size_t left_;
};

}  // namespace

// The texts are literals, so the pointer stays valid for good.
const char* DescribeManifestFailure(ManifestFailure failure) {
  switch (failure) {
    case ManifestFailure::NONE: return "no failure";
    case ManifestFailure::TRUNCATED: return "it is cut short";
    case ManifestFailure::BAD_MAGIC: return "it is not a release manifest";
    case ManifestFailure::BAD_LABEL: return "an application or release name is empty or too long";
    case ManifestFailure::TOO_MANY_FILES: return "it lists too many files";
    case ManifestFailure::BAD_NAME: return "a file name is not usable";
    case ManifestFailure::NOT_IN_ORDER: return "its file names are out of order or repeated";
    case ManifestFailure::BAD_SIGNATURE_KIND: return "its signature is of an unknown kind";
    case ManifestFailure::TRAILING_BYTES: return "bytes follow its end";
    case ManifestFailure::UNSIGNED: return "it is not signed";
    case ManifestFailure::BAD_SIGNATURE: return "its signature is not the publisher's";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown failure";
}

bool IsManifestFileName(const std::string& name) {
  if (name.empty() || name.size() > FILE_NAME_MAX_LENGTH) return false;
  std::size_t partStart = 0;
  // Runs one step past the last character, so that the end of the name closes the final part just
  // as a '/' does.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size()) {
      // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
      // be refused as control bytes, and UTF-8 names with them.
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c == 0x7F || c == '\\') return false;
      if (c != '/') continue;
    }
    const std::size_t partLength = i - partStart;
    if (partLength == 0) return false;  // leading '/', "//" or a trailing '/'
    // The right side is "." for length 1 and ".." for length 2. So "a/../b" is refused, while
    // "a/..b" has a part of length 3 and passes.
    if (partLength <= 2 && name.compare(partStart, partLength, std::string("..", partLength)) == 0) return false;
    partStart = i + 1;
  }
  return true;
}

// The bytes are built in a local vector and moved out last, so a failure leaves the caller's bytes
// untouched.
bool EncodeManifest(const ReleaseManifest& manifest, const PublisherSecretKey* key, std::vector<std::uint8_t>& bytes,
                    ManifestFailure* failure) {
  auto fail = [&](ManifestFailure why) {
    if (failure != nullptr) *failure = why;
    return false;
  };
  if (!IsLabel(manifest.application) || !IsLabel(manifest.releaseName)) return fail(ManifestFailure::BAD_LABEL);
  if (manifest.files.size() > FILE_LIST_MAX_ENTRIES) return fail(ManifestFailure::TOO_MANY_FILES);
  // Sorts pointers because manifest is const; they stay valid as its file list does not change
  // here.
  std::vector<const ManifestFile*> files;
  for (const ManifestFile& file : manifest.files) {
    if (!IsManifestFileName(file.name)) return fail(ManifestFailure::BAD_NAME);
    files.push_back(&file);
  }
  // std::string compares chars as unsigned bytes, the same order DecodeManifest demands: "B"
  // (0x42) comes before "a" (0x61).
  std::sort(files.begin(), files.end(), [](const ManifestFile* a, const ManifestFile* b) { return a->name < b->name; });
  // After sorting, equal names are neighbours. Unsorted input is fine; only a repeated name fails
  // here.
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i - 1]->name == files[i]->name) return fail(ManifestFailure::NOT_IN_ORDER);
  }

  std::vector<std::uint8_t> out;
  Writer writer(out);
  writer.Bytes(MANIFEST_MAGIC, MANIFEST_MAGIC_BYTES);
  writer.Number(manifest.releaseNumber, NUMBER_BYTES);
  writer.Number(manifest.application.size(), LABEL_LENGTH_BYTES);
  writer.Bytes(manifest.application.data(), manifest.application.size());
  writer.Number(manifest.releaseName.size(), LABEL_LENGTH_BYTES);
  writer.Bytes(manifest.releaseName.data(), manifest.releaseName.size());
  writer.Number(files.size(), NUMBER_BYTES);
  for (const ManifestFile* file : files) {
    writer.Number(file->name.size(), NAME_LENGTH_BYTES);
    writer.Bytes(file->name.data(), file->name.size());
    writer.Number(file->length, LENGTH_BYTES);
    writer.Number(file->checksum, NUMBER_BYTES);
    writer.Bytes(file->sha256.data(), file->sha256.size());
  }
  if (key == nullptr) {
    writer.Number(MANIFEST_UNSIGNED, KIND_BYTES);
  } else {
    // Signs before the kind byte is appended, so the signature covers the body alone. With names
    // "app" and "r1" and no files the body is 8+4+1+3+1+2+4 = 23 bytes; the whole is 24 unsigned
    // or 88 signed.
    const Signature signature = SignBytes(*key, out.data(), out.size());
    writer.Number(MANIFEST_ED25519, KIND_BYTES);
    writer.Bytes(signature.data(), signature.size());
  }
  bytes = std::move(out);
  if (failure != nullptr) *failure = ManifestFailure::NONE;
  return true;
}

// Checks form only: success says nothing about whether the signature is genuine. Callers that need
// that use VerifyManifest.
bool DecodeManifest(const std::uint8_t* bytes, std::size_t length, ReleaseManifest& manifest, ManifestSeal& seal,
                    ManifestFailure* failure) {
  manifest = ReleaseManifest{};
  seal = ManifestSeal{};
  // Clears both outputs again, since a failure can come after some fields have been filled in.
  auto fail = [&](ManifestFailure why) {
    manifest = ReleaseManifest{};
    seal = ManifestSeal{};
    if (failure != nullptr) *failure = why;
    return false;
  };
  if (bytes == nullptr && length > 0) return fail(ManifestFailure::TRUNCATED);
  Reader in(bytes, length);
  char magic[MANIFEST_MAGIC_BYTES];
  if (!in.Bytes(magic, sizeof magic)) return fail(ManifestFailure::TRUNCATED);
  if (std::memcmp(magic, MANIFEST_MAGIC, sizeof magic) != 0) return fail(ManifestFailure::BAD_MAGIC);
  std::uint64_t number = 0;
  std::uint64_t labelLength = 0;
  if (!in.Number(number, NUMBER_BYTES)) return fail(ManifestFailure::TRUNCATED);
  manifest.releaseNumber = static_cast<std::uint32_t>(number);
  // The application comes first, as EncodeManifest writes it.
  for (std::string* label : {&manifest.application, &manifest.releaseName}) {
    if (!in.Number(labelLength, LABEL_LENGTH_BYTES)) return fail(ManifestFailure::TRUNCATED);
    if (labelLength == 0 || labelLength > MANIFEST_MAX_LABEL_BYTES) return fail(ManifestFailure::BAD_LABEL);
    if (!in.Text(*label, labelLength)) return fail(ManifestFailure::TRUNCATED);
  }
  std::uint64_t count = 0;
  if (!in.Number(count, NUMBER_BYTES)) return fail(ManifestFailure::TRUNCATED);
  // Bounding count first also keeps the product in the next check small.
  if (count > FILE_LIST_MAX_ENTRIES) return fail(ManifestFailure::TOO_MANY_FILES);
  // Held against what is left before anything is reserved for it.
  if (count * MIN_FILE_BYTES > in.Left()) return fail(ManifestFailure::TRUNCATED);
  // Here count is at most the bytes left divided by 47 (2+1+8+4+32), so 1000 files need at least
  // 47000 bytes of input before memory is reserved for them.
  manifest.files.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    ManifestFile file;
    std::uint64_t nameLength = 0;
    std::uint64_t checksum = 0;
    if (!in.Number(nameLength, NAME_LENGTH_BYTES)) return fail(ManifestFailure::TRUNCATED);
    if (nameLength == 0 || nameLength > FILE_NAME_MAX_LENGTH) return fail(ManifestFailure::BAD_NAME);
    if (!in.Text(file.name, nameLength) || !in.Number(file.length, LENGTH_BYTES) || !in.Number(checksum, NUMBER_BYTES) ||
        !in.Bytes(file.sha256.data(), file.sha256.size()))
      return fail(ManifestFailure::TRUNCATED);
    // Needs the text itself, so it follows the read; the length was bounded before it.
    if (!IsManifestFileName(file.name)) return fail(ManifestFailure::BAD_NAME);
    // Strictly less, so one comparison refuses both a wrong order and a repeated name.
    if (!manifest.files.empty() && !(manifest.files.back().name < file.name)) return fail(ManifestFailure::NOT_IN_ORDER);
    file.checksum = static_cast<std::uint32_t>(checksum);
    manifest.files.push_back(std::move(file));
  }
  // Taken before the kind byte is read, so it equals the length EncodeManifest signed. Moving it
  // would make every genuine signature fail.
  seal.bodyBytes = length - in.Left();
  std::uint64_t kind = 0;
  if (!in.Number(kind, KIND_BYTES)) return fail(ManifestFailure::TRUNCATED);
  if (kind == MANIFEST_ED25519) {
    if (!in.Bytes(seal.signature.data(), seal.signature.size())) return fail(ManifestFailure::TRUNCATED);
    seal.isSigned = true;
  } else if (kind != MANIFEST_UNSIGNED) {
    return fail(ManifestFailure::BAD_SIGNATURE_KIND);
  }
  // Refuses anything after the signature block, which keeps one manifest to one spelling.
  if (in.Left() != 0) return fail(ManifestFailure::TRAILING_BYTES);
  if (failure != nullptr) *failure = ManifestFailure::NONE;
  return true;
}

bool VerifyManifest(const std::uint8_t* bytes, std::size_t length, const PublisherPublicKey& key,
                    ReleaseManifest& manifest, ManifestFailure* failure) {
  ManifestSeal seal;
  // A failed decode has already cleared manifest and set the reason.
  if (!DecodeManifest(bytes, length, manifest, seal, failure)) return false;
  ManifestFailure why = ManifestFailure::NONE;
  if (!seal.isSigned) {
    why = ManifestFailure::UNSIGNED;
  } else if (!VerifySignature(key, bytes, seal.bodyBytes, seal.signature)) {
    why = ManifestFailure::BAD_SIGNATURE;
  }
  if (failure != nullptr) *failure = why;
  if (why == ManifestFailure::NONE) return true;
  // Clears the decoded content, so a caller that ignores the result does not act on an unverified
  // manifest.
  manifest = ReleaseManifest{};
  return false;
}

}  // namespace qv
