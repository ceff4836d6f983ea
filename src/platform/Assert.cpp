#include "platform/Assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv {

void AssertionFailed(const char* conditionText, const char* sourcePath, int line) {
  // Name the source as its bare file name: "src/platform/DS_Queue.h" -> "DS_Queue".
  const char* base = std::strrchr(sourcePath, '/');
  base = base ? base + 1 : sourcePath;
  const char* dot = std::strchr(base, '.');
  int length = dot ? static_cast<int>(dot - base) : static_cast<int>(std::strlen(base));
  std::fprintf(stderr, "Assertion \"%s\" failed in %.*s line %d\n", conditionText, length, base, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv
