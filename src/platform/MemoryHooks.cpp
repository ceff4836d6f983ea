/*
 * Routes heap requests and out-of-memory reports through four replaceable function pointers. The
 * wrappers load a slot and call what they find, while the setters swap a null argument for the
 * default, so a slot always holds something callable.
 */
#include "platform/MemoryHooks.h"

#include <atomic>
#include <cstdlib>

namespace qv {
namespace {

void* DefaultAllocate(std::size_t size) { return std::malloc(size); }
void* DefaultReallocate(void* block, std::size_t size) { return std::realloc(block, size); }
void DefaultRelease(void* block) { std::free(block); }
void DefaultOutOfMemory(const char*, int) {}

// Atomics: the slots are read from every thread and may be replaced while threads run.
std::atomic<AllocateFunction> allocateSlot{&DefaultAllocate};
std::atomic<ReallocateFunction> reallocateSlot{&DefaultReallocate};
std::atomic<ReleaseFunction> releaseSlot{&DefaultRelease};
std::atomic<OutOfMemoryFunction> outOfMemorySlot{&DefaultOutOfMemory};

}  // namespace

// The acquire load pairs with the setters' release store, so whatever a thread wrote before
// installing a function is visible when that function is called here.
void* AllocateBlock(std::size_t size) { return allocateSlot.load(std::memory_order_acquire)(size); }

void* ReallocateBlock(void* block, std::size_t size) {
  return reallocateSlot.load(std::memory_order_acquire)(block, size);
}

void ReleaseBlock(void* block) {
  if (block != nullptr) releaseSlot.load(std::memory_order_acquire)(block);
}

void NotifyOutOfMemory(const char* sourceFile, int line) {
  outOfMemorySlot.load(std::memory_order_acquire)(sourceFile, line);
}

void SetAllocationFunctions(AllocateFunction allocate, ReallocateFunction reallocate,
                            ReleaseFunction release) {
  // Blocks carry no record of which function made them, so the new functions must accept blocks
  // still live from the old ones.
  allocateSlot.store(allocate ? allocate : &DefaultAllocate, std::memory_order_release);
  reallocateSlot.store(reallocate ? reallocate : &DefaultReallocate, std::memory_order_release);
  releaseSlot.store(release ? release : &DefaultRelease, std::memory_order_release);
}

void SetOutOfMemoryFunction(OutOfMemoryFunction notify) {
  outOfMemorySlot.store(notify ? notify : &DefaultOutOfMemory, std::memory_order_release);
}

}  // namespace qv
