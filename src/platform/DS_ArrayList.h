// DS_ArrayList: a growable array of elements kept contiguous from index 0 in insertion order.
//
// Storage comes from the ordinary allocator. Only the elements in use are constructed, so
// an element type needs no default constructor and removed elements are destroyed at once.
// Growth doubles the allocation (16 on first use); the list never shrinks except through
// Clear(). Not thread-safe.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "platform/Assert.h"

namespace qv {

template <class T>
class DS_ArrayList {
 public:
  DS_ArrayList() = default;                        // no array until the first insertion
  DS_ArrayList(const DS_ArrayList& other);         // copies every element
  DS_ArrayList(DS_ArrayList&& other) noexcept;     // takes the other's array; it is left empty
  DS_ArrayList& operator=(const DS_ArrayList& other);
  DS_ArrayList& operator=(DS_ArrayList&& other) noexcept;
  ~DS_ArrayList() { Clear(); }

  // Element index (must be below Size()).
  T& operator[](unsigned index) {
    QV_ASSERT(index < count);
    return items[index];
  }
  const T& operator[](unsigned index) const {
    QV_ASSERT(index < count);
    return items[index];
  }

  void Append(const T& item);                  // adds at the end
  void InsertAt(const T& item, unsigned index);  // stores at index, moving index..count-1 up one
  void RemoveAt(unsigned index);               // closes the gap in order; past the end does nothing
  void RemoveFront(unsigned n);                // removes the first n elements (all when n >= count)
  // Overwrites element index when it exists; otherwise grows the list to exactly index + 1
  // elements, the gap filled with copies of filler.
  void PutAt(const T& item, const T& filler, unsigned index);
  void Clear();                                // destroys every element and frees the array

  unsigned Size() const { return count; }            // elements in use
  unsigned Allocation() const { return allocation; }  // elements the array holds
  T* begin() { return items; }                        // for range-for over the elements
  T* end() { return items + count; }
  const T* begin() const { return items; }
  const T* end() const { return items + count; }

 private:
  static T* NewArray(unsigned n) { return std::allocator<T>().allocate(n); }
  static void FreeArray(T* array, unsigned n) {
    if (array) std::allocator<T>().deallocate(array, n);
  }
  void MoveTo(T* destination);  // moves the elements into destination and destroys the originals
  void Reallocate(unsigned newAllocation);
  unsigned GrownAllocation() const { return allocation == 0 ? 16u : allocation * 2u; }

  T* items = nullptr;       // the array; only items[0..count) are constructed
  unsigned count = 0;       // elements in use
  unsigned allocation = 0;  // elements allocated
};

template <class T>
DS_ArrayList<T>::DS_ArrayList(const DS_ArrayList& other) {
  if (other.count == 0) return;
  items = NewArray(other.count);
  allocation = other.count;
  for (unsigned i = 0; i < other.count; ++i) ::new (static_cast<void*>(items + i)) T(other.items[i]);
  count = other.count;
}

template <class T>
DS_ArrayList<T>::DS_ArrayList(DS_ArrayList&& other) noexcept
    : items(other.items), count(other.count), allocation(other.allocation) {
  other.items = nullptr;
  other.count = 0;
  other.allocation = 0;
}

template <class T>
DS_ArrayList<T>& DS_ArrayList<T>::operator=(const DS_ArrayList& other) {
  if (this != &other) {
    DS_ArrayList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

template <class T>
DS_ArrayList<T>& DS_ArrayList<T>::operator=(DS_ArrayList&& other) noexcept {
  if (this != &other) {
    Clear();
    std::swap(items, other.items);
    std::swap(count, other.count);
    std::swap(allocation, other.allocation);
  }
  return *this;
}

template <class T>
void DS_ArrayList<T>::MoveTo(T* destination) {
  for (unsigned i = 0; i < count; ++i) {
    ::new (static_cast<void*>(destination + i)) T(std::move(items[i]));
    items[i].~T();
  }
}

template <class T>
void DS_ArrayList<T>::Reallocate(unsigned newAllocation) {
  T* fresh = NewArray(newAllocation);
  MoveTo(fresh);
  FreeArray(items, allocation);
  items = fresh;
  allocation = newAllocation;
}

template <class T>
void DS_ArrayList<T>::Append(const T& item) {
  if (count == allocation) {
    // Construct the new element before the old array goes: item may be one of its elements.
    const unsigned grown = GrownAllocation();
    T* fresh = NewArray(grown);
    ::new (static_cast<void*>(fresh + count)) T(item);
    MoveTo(fresh);
    FreeArray(items, allocation);
    items = fresh;
    allocation = grown;
  } else {
    ::new (static_cast<void*>(items + count)) T(item);
  }
  ++count;
}

template <class T>
void DS_ArrayList<T>::InsertAt(const T& item, unsigned index) {
  QV_ASSERT(index <= count);
  if (index == count) {
    Append(item);
    return;
  }
  T value(item);  // item may be an element that the shift below moves
  if (count == allocation) Reallocate(GrownAllocation());
  ::new (static_cast<void*>(items + count)) T(std::move(items[count - 1]));
  for (unsigned i = count - 1; i > index; --i) items[i] = std::move(items[i - 1]);
  items[index] = std::move(value);
  ++count;
}

template <class T>
void DS_ArrayList<T>::RemoveAt(unsigned index) {
  if (index >= count) return;
  for (unsigned i = index; i + 1 < count; ++i) items[i] = std::move(items[i + 1]);
  --count;
  items[count].~T();
}

template <class T>
void DS_ArrayList<T>::RemoveFront(unsigned n) {
  if (n >= count) n = count;
  if (n == 0) return;
  for (unsigned i = n; i < count; ++i) items[i - n] = std::move(items[i]);
  for (unsigned i = count - n; i < count; ++i) items[i].~T();
  count -= n;
}

template <class T>
void DS_ArrayList<T>::PutAt(const T& item, const T& filler, unsigned index) {
  if (index < count) {
    items[index] = item;
    return;
  }
  if (index >= allocation) {
    // Copy both first: either may live in the array that is about to move.
    T itemCopy(item);
    T fillerCopy(filler);
    Reallocate(index + 1);
    for (unsigned i = count; i < index; ++i) ::new (static_cast<void*>(items + i)) T(fillerCopy);
    ::new (static_cast<void*>(items + index)) T(std::move(itemCopy));
  } else {
    for (unsigned i = count; i < index; ++i) ::new (static_cast<void*>(items + i)) T(filler);
    ::new (static_cast<void*>(items + index)) T(item);
  }
  count = index + 1;
}

template <class T>
void DS_ArrayList<T>::Clear() {
  for (unsigned i = 0; i < count; ++i) items[i].~T();
  FreeArray(items, allocation);
  items = nullptr;
  count = 0;
  allocation = 0;
}

}  // namespace qv
