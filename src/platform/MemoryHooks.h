// Process-wide allocation functions.
//
// Memory for messages, packets, file data and pool pages goes through these slots so that a
// program can route it elsewhere (to count blocks in a test, say). They default to the
// standard heap. Code that finds an allocation failed calls NotifyOutOfMemory with its own
// source name and line and abandons what it was doing.
#pragma once

#include <cstddef>

namespace qv {

using AllocateFunction = void* (*)(std::size_t size);
using ReallocateFunction = void* (*)(void* block, std::size_t size);
using ReleaseFunction = void (*)(void* block);
using OutOfMemoryFunction = void (*)(const char* sourceFile, int line);

void* AllocateBlock(std::size_t size);                   // the allocate slot (null on failure)
void* ReallocateBlock(void* block, std::size_t size);    // the reallocate slot (null on failure, block kept)
void ReleaseBlock(void* block);                          // the release slot; null is ignored
void NotifyOutOfMemory(const char* sourceFile, int line);  // the out-of-memory slot (does nothing by default)

// Replaces the three allocation slots; any null argument restores that slot's default.
void SetAllocationFunctions(AllocateFunction allocate, ReallocateFunction reallocate,
                            ReleaseFunction release);
// Replaces the out-of-memory slot; null restores the default that does nothing.
void SetOutOfMemoryFunction(OutOfMemoryFunction notify);

// Empty common base of the library's interface classes; no data, no operations.
struct MemoryOverride {};

}  // namespace qv
