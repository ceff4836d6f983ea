/*
 * Turns the release index and a release's file list into text and back, and builds or checks the
 * names used in the store. Both texts are a header line followed by tab-separated lines, so
 * parsing goes through SplitLines and SplitTabs before the fields are checked. File names are
 * escaped on the way out, which keeps tabs and line breaks out of a line, while release names are
 * written as they are and rely on IsUsableStoreName for that. Nothing here keeps state between
 * calls, and a failed parse leaves its output list empty.
 */
#include "StoreFormat.h"

#include <cinttypes>
#include <cstdio>
#include <set>
#include <sstream>

#include "filetransfer/FileList.h"

namespace qv {

namespace {

// The parameter is unsigned so that bytes from 0x80 up do not turn negative and compare below
// 0x21. They stay unescaped, which leaves UTF-8 names readable.
bool NeedsEscape(unsigned char c) { return c < 0x21 || c == 0x7F || c == '%'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole unsigned decimal number of at most maxDigits digits.
bool ParseDecimal(const std::string& text, std::uint64_t& value, std::size_t maxDigits) {
  // The digit limit is what rules out overflow: callers pass 9, which fits 32 bits, or 19, whose
  // largest value 9999999999999999999 is still below 2^64. Leading zeros are accepted.
  if (text.empty() || text.size() > maxDigits) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// A line break ends a line rather than separating two, so "a\nb\n" and "a\nb" both give two lines
// and an empty text gives none. Empty lines in between are kept, and fail the parsers' field
// count.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Empty fields are kept, so "7\t" gives "7" and "", and the count tells a missing field from an
// empty one.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// A relative name whose components are neither empty, ".", nor "..".
bool IsRelativeName(const std::string& name) {
  if (name.empty() || name.size() > FILE_NAME_MAX_LENGTH || name.find('\\') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part means a leading, trailing or doubled slash, so "/a", "a/" and "a//b" are all
    // refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::string ReleaseDirectoryName(std::uint32_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "r%08" PRIu32, number);
  return text;
}

std::string PatchFileName(std::uint32_t oldChecksum, std::uint64_t oldLength, std::uint32_t newChecksum) {
  char text[64];
  // The longest result takes 8 + 1 + 20 + 1 + 8 + 7 characters and the terminator, 46 bytes in
  // all.
  std::snprintf(text, sizeof text, "%08" PRIx32 "-%" PRIu64 "-%08" PRIx32 ".bsdiff", oldChecksum, oldLength, newChecksum);
  return text;
}

bool IsUsableStoreName(const std::string& name) {
  if (name.empty() || name.size() > MAX_RELEASE_NAME_CHARS || name == "." || name == "..") return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    // The index holds this name unescaped, so a tab or line break in it would break the line apart
    // when read back.
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string EscapeName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (NeedsEscape(c)) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool UnescapeName(const std::string& text, std::string& name) {
  name.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      // A byte that EscapeName would have escaped is refused when it appears raw. The reverse, a
      // needless escape such as "%41" for 'A', is accepted.
      if (NeedsEscape(c)) return false;
      name += static_cast<char>(c);
      continue;
    }
    // Both digits must be there: "%4" fails because 0 + 2 reaches its size of 2, while "%41" has
    // size 3 and gives 4 * 16 + 1 = 65.
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::string FormatIndex(const std::vector<ReleaseRecord>& releases) {
  std::string text = std::string(STORE_INDEX_HEADER) + "\n";
  for (const ReleaseRecord& release : releases) text += std::to_string(release.number) + "\t" + release.name + "\n";
  return text;
}

bool ParseIndex(const std::string& text, std::vector<ReleaseRecord>& releases, std::string* error) {
  releases.clear();
  const std::vector<std::string> lines = SplitLines(text);
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    releases.clear();
    return false;
  };
  if (lines.empty() || lines[0] != STORE_INDEX_HEADER) return fail("not a release index (wrong first line)");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = SplitTabs(lines[i]);
    std::uint64_t number = 0;
    if (fields.size() != 2 || !ParseDecimal(fields[0], number, 9) || number == 0)
      return fail("line " + std::to_string(i + 1) + " is not '<number>\\t<name>'");
    // Equal numbers are refused too, but gaps pass: 3 then 5 is fine, 3 then 3 is not. The newest
    // release is therefore last.
    if (!releases.empty() && number <= releases.back().number)
      return fail("line " + std::to_string(i + 1) + ": release numbers must grow");
    if (!IsUsableStoreName(fields[1])) return fail("line " + std::to_string(i + 1) + ": unusable release name");
    releases.push_back(ReleaseRecord{static_cast<std::uint32_t>(number), fields[1]});
  }
  return true;
}

std::string FormatFileList(const std::vector<ReleaseFile>& files) {
  std::string text = std::string(RELEASE_LIST_HEADER) + "\n";
  for (const ReleaseFile& file : files) {
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "%08" PRIx32, file.checksum);
    text += std::string(checksum) + "\t" + std::to_string(file.length) + "\t" + EscapeName(file.name) + "\n";
  }
  return text;
}

bool ParseFileList(const std::string& text, std::vector<ReleaseFile>& files, std::string* error) {
  files.clear();
  const std::vector<std::string> lines = SplitLines(text);
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    files.clear();
    return false;
  };
  if (lines.empty() || lines[0] != RELEASE_LIST_HEADER) return fail("not a release file list (wrong first line)");
  std::set<std::string> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> fields = SplitTabs(lines[i]);
    std::uint64_t checksum = 0;
    std::uint64_t length = 0;
    ReleaseFile file;
    bool ok = fields.size() == 3 && fields[0].size() == 8 && ParseDecimal(fields[1], length, 19);
    // The loop does not run once ok is false, so fields[0] is indexed only when it is known to
    // have 8 characters.
    for (std::size_t c = 0; ok && c < 8; ++c) {
      const int digit = HexValue(fields[0][c]);
      ok = digit >= 0;
      checksum = checksum * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
    }
    // The path check must follow the unescaping, because "%2E%2E" becomes ".." only then.
    ok = ok && UnescapeName(fields[2], file.name) && IsRelativeName(file.name);
    if (!ok) return fail("line " + std::to_string(i + 1) + " is not '<checksum>\\t<length>\\t<name>'");
    // Names are compared unescaped, so "a" and "%61" count as the same file.
    if (!seen.insert(file.name).second) return fail("line " + std::to_string(i + 1) + ": the name comes twice");
    file.checksum = static_cast<std::uint32_t>(checksum);
    file.length = length;
    files.push_back(std::move(file));
  }
  return true;
}

}  // namespace qv
