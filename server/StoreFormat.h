// The release store on disk: what update-publish writes and update-server reads.
//
//   <store>/<app>/index                 "quorvane-store 1", then one line per release, oldest
//                                       first: "<number>\t<name>"; a release exists for the
//                                       server once its line is here (the file is replaced
//                                       atomically, after everything it names is on disk)
//   <store>/<app>/r<number>/files/...   the release's files, as published
//   <store>/<app>/r<number>/files.list  "quorvane-files 1", then per file, in name order:
//                                       "<checksum, 8 hex digits>\t<length>\t<escaped name>"
//   <store>/<app>/r<number>/patches/<old checksum>-<old length>-<new checksum>.bsdiff
//                                       BSDIFF40 patches to this release's files from every
//                                       older version of them
//   <store>/<app>/.lock                 held by a publish while it works
//   <store>/<app>/.staging-<number>     a release being published (never read by the server)
//
// Numbers grow by one with every publish; directories carry them as 8 digits. Names use '/'
// between directories; bytes below 0x21, 0x7F and '%' are written as %XX.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

constexpr const char* STORE_INDEX_NAME = "index";          // the list of releases of an application
constexpr const char* STORE_INDEX_HEADER = "quorvane-store 1";
constexpr const char* RELEASE_FILES_DIRECTORY = "files";   // the files of a release
constexpr const char* RELEASE_LIST_NAME = "files.list";    // their names, lengths and checksums
constexpr const char* RELEASE_LIST_HEADER = "quorvane-files 1";
constexpr const char* RELEASE_PATCHES_DIRECTORY = "patches";  // patches to this release
constexpr const char* STORE_LOCK_NAME = ".lock";           // held while publishing
constexpr const char* STAGING_PREFIX = ".staging-";        // a release being published
constexpr std::uint32_t MAX_RELEASE_NAME_CHARS = 128;      // longest release name

// One release as the index lists it.
struct ReleaseRecord {
  std::uint32_t number = 0;  // grows by one with every publish
  std::string name;          // the publisher's name for it
};

// One file of a release.
struct ReleaseFile {
  std::string name;           // relative, '/' between directories
  std::uint64_t length = 0;   // bytes
  std::uint32_t checksum = 0; // its ContentChecksum
};

// "r00000042" for release 42.
std::string ReleaseDirectoryName(std::uint32_t number);
// "<old checksum>-<old length>-<new checksum>.bsdiff", the patch cache's key.
std::string PatchFileName(std::uint32_t oldChecksum, std::uint64_t oldLength, std::uint32_t newChecksum);

// True for a name an application or a release may have: 1 to 128 characters, none of them
// '/', '\', a control character or a space at either end, and not "." or "..".
bool IsUsableStoreName(const std::string& name);

std::string EscapeName(const std::string& name);                // %XX for the bytes listed above
bool UnescapeName(const std::string& text, std::string& name);  // false for a broken escape

// The index text for these releases, and back. Parsing refuses (false, with a reason) a
// wrong header, a malformed line, numbers that do not grow, or an unusable name.
std::string FormatIndex(const std::vector<ReleaseRecord>& releases);
bool ParseIndex(const std::string& text, std::vector<ReleaseRecord>& releases, std::string* error);

// The files.list text, and back (names must be unique, relative, without "." or ".."
// components, and shorter than 512 characters).
std::string FormatFileList(const std::vector<ReleaseFile>& files);
bool ParseFileList(const std::string& text, std::vector<ReleaseFile>& files, std::string* error);

}  // namespace qv
