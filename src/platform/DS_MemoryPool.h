// DS_MemoryPool: a paged pool of fixed-size slots, so that hot paths (a record per message,
// a page per tree node) do not call the general allocator each time.
//
// A page holds pageSizeBytes / slot size slots, where a slot is one T followed by a pointer
// back to its page, the pair rounded up to T's alignment. Pages with a free slot form the
// ring `availablePages`, full ones the ring `unavailablePages`. The most recently released
// slot is handed out first. A page goes back to the system only when it is entirely free
// and at least four pages have free slots, so a pool that breathes around a page boundary
// does not allocate and free a page each time. Page memory comes through the allocation
// hooks. Slots are raw memory: the pool neither constructs nor destroys T.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/Assert.h"
#include "platform/MemoryHooks.h"

namespace qv {

template <class T>
class DS_MemoryPool {
  static_assert(alignof(T) <= alignof(std::max_align_t), "page blocks are only max_align_t aligned");

 public:
  static constexpr unsigned DEFAULT_PAGE_SIZE_BYTES = 16384;  // every pool of the system
  // Bytes of one slot: T, then the page back-pointer, rounded up to T's alignment.
  static constexpr std::size_t SLOT_SIZE =
      (sizeof(T) + sizeof(void*) + alignof(T) - 1) / alignof(T) * alignof(T);

  explicit DS_MemoryPool(unsigned pageSizeBytes = DEFAULT_PAGE_SIZE_BYTES) : pageSizeBytes(pageSizeBytes) {}
  DS_MemoryPool(const DS_MemoryPool&) = delete;
  DS_MemoryPool& operator=(const DS_MemoryPool&) = delete;
  ~DS_MemoryPool() { Clear(); }

  T* Allocate();          // a slot (raw memory), or null when no page can be allocated
  void Release(T* slot);  // gives back a slot taken from this pool
  void Clear();           // frees every page of both rings; outstanding slots become invalid

  unsigned SlotsPerPage() const { return static_cast<unsigned>(pageSizeBytes / SLOT_SIZE); }  // slots a page holds
  unsigned PageSizeBytes() const { return pageSizeBytes; }       // bytes of slot storage a page
  int AvailablePagesSize() const { return availablePagesSize; }    // pages with a free slot
  int UnavailablePagesSize() const { return unavailablePagesSize; }  // full pages

 private:
  struct Page {
    void** availableStack;   // the free slots; the top is handed out next
    int availableStackSize;  // number of free slots
    unsigned char* block;    // the slot storage, pageSizeBytes bytes
    Page* next;              // ring link forwards
    Page* previous;          // ring link backwards
  };

  // The back-pointer sits right after T and need not be pointer-aligned: copy it bytewise.
  static Page* PageOf(const void* slot) {
    Page* page;
    std::memcpy(&page, static_cast<const unsigned char*>(slot) + sizeof(T), sizeof page);
    return page;
  }
  static void SetPageOf(void* slot, Page* page) {
    std::memcpy(static_cast<unsigned char*>(slot) + sizeof(T), &page, sizeof page);
  }
  static void AppendToRing(Page*& ring, Page* page) {
    if (ring == nullptr) {
      page->next = page->previous = page;
      ring = page;
      return;
    }
    page->previous = ring->previous;
    page->next = ring;
    ring->previous->next = page;
    ring->previous = page;
  }
  static void Unlink(Page* page) {
    page->previous->next = page->next;
    page->next->previous = page->previous;
  }
  Page* NewPage();              // a page with every slot free, or null
  static void FreePage(Page* page);
  static void FreeRing(Page* ring, int pages);

  Page* availablePages = nullptr;    // ring of pages with at least one free slot
  Page* unavailablePages = nullptr;  // ring of full pages
  int availablePagesSize = 0;        // pages in availablePages
  int unavailablePagesSize = 0;      // pages in unavailablePages
  unsigned pageSizeBytes;            // bytes of slot storage per page
};

template <class T>
typename DS_MemoryPool<T>::Page* DS_MemoryPool<T>::NewPage() {
  const unsigned slots = SlotsPerPage();
  void* record = AllocateBlock(sizeof(Page));
  void* stack = AllocateBlock(sizeof(void*) * (slots ? slots : 1u));
  void* block = AllocateBlock(pageSizeBytes);
  if (record == nullptr || stack == nullptr || block == nullptr) {
    ReleaseBlock(record);
    ReleaseBlock(stack);
    ReleaseBlock(block);
    return nullptr;
  }
  Page* page = ::new (record) Page{static_cast<void**>(stack), 0, static_cast<unsigned char*>(block), nullptr, nullptr};
  for (unsigned i = 0; i < slots; ++i) {
    void* slot = page->block + i * SLOT_SIZE;
    SetPageOf(slot, page);
    page->availableStack[page->availableStackSize++] = slot;
  }
  return page;
}

template <class T>
void DS_MemoryPool<T>::FreePage(Page* page) {
  ReleaseBlock(page->availableStack);
  ReleaseBlock(page->block);
  ReleaseBlock(page);
}

template <class T>
T* DS_MemoryPool<T>::Allocate() {
  if (availablePagesSize == 0) {
    Page* page = NewPage();
    if (page == nullptr) return nullptr;
    page->next = page->previous = page;
    availablePages = page;
    availablePagesSize = 1;
    QV_ASSERT(availablePages->availableStackSize>1);
    return static_cast<T*>(page->availableStack[--page->availableStackSize]);
  }
  Page* page = availablePages;
  void* slot = page->availableStack[--page->availableStackSize];
  if (page->availableStackSize == 0) {
    // The page is full: it moves to the end of the unavailable ring.
    --availablePagesSize;
    if (availablePagesSize == 0) {
      availablePages = nullptr;
    } else {
      availablePages = page->next;
      QV_ASSERT(availablePagesSize==0 || availablePages->availableStackSize>0);
      Unlink(page);
    }
    AppendToRing(unavailablePages, page);
    ++unavailablePagesSize;
  }
  QV_ASSERT(availablePagesSize==0 || availablePages->availableStackSize>0);
  return static_cast<T*>(slot);
}

template <class T>
void DS_MemoryPool<T>::Release(T* slot) {
  Page* page = PageOf(slot);
  if (page->availableStackSize == 0) {
    // The page was full: back to the available ring.
    page->availableStack[page->availableStackSize++] = slot;
    --unavailablePagesSize;
    if (unavailablePagesSize == 0) {
      unavailablePages = nullptr;
    } else {
      if (unavailablePages == page) unavailablePages = page->next;
      Unlink(page);
    }
    ++availablePagesSize;
    AppendToRing(availablePages, page);
    return;
  }
  page->availableStack[page->availableStackSize++] = slot;
  if (static_cast<unsigned>(page->availableStackSize) == SlotsPerPage() && availablePagesSize >= 4) {
    // Entirely free, and enough other pages have room: return it to the system.
    if (availablePages == page) {
      availablePages = page->next;
      QV_ASSERT(availablePages->availableStackSize>0);
    }
    Unlink(page);
    --availablePagesSize;
    FreePage(page);
  }
}

template <class T>
void DS_MemoryPool<T>::FreeRing(Page* ring, int pages) {
  for (int i = 0; i < pages; ++i) {
    Page* next = ring->next;
    FreePage(ring);
    ring = next;
  }
}

template <class T>
void DS_MemoryPool<T>::Clear() {
  FreeRing(availablePages, availablePagesSize);
  FreeRing(unavailablePages, unavailablePagesSize);
  availablePages = unavailablePages = nullptr;
  availablePagesSize = unavailablePagesSize = 0;
}

}  // namespace qv
