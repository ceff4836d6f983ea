// DS_Queue: a first-in-first-out queue in a ring buffer that doubles when full.
//
// `head` is the index of the oldest element and `tail` one past the newest; the queue is
// empty when they are equal, so one slot always stays unused. Storage comes from the
// ordinary allocator and only the slots holding elements are constructed. Not thread-safe.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "platform/Assert.h"

namespace qv {

template <class T>
class DS_Queue {
 public:
  DS_Queue() : DS_Queue(16u) {}                  // allocates 16 elements at once
  explicit DS_Queue(unsigned initialAllocation);  // 0: no array until the first push (then 16)
  DS_Queue(const DS_Queue& other);               // copies the elements in order
  DS_Queue(DS_Queue&& other) noexcept;           // takes the other's array; it is left with none
  DS_Queue& operator=(const DS_Queue& other);
  DS_Queue& operator=(DS_Queue&& other) noexcept;
  ~DS_Queue() { Release(); }

  void Push(const T& item);  // adds at the tail, doubling the array when it fills
  // Removes and returns the oldest element (the queue must not be empty).
  T Pop() {
    QV_ASSERT(head != tail);
    T item(std::move(array[head]));
    array[head].~T();
    head = Advance(head);
    return item;
  }
  // The oldest element, left in place (the queue must not be empty).
  T& Peek() {
    QV_ASSERT(head != tail);
    return array[head];
  }
  const T& Peek() const {
    QV_ASSERT(head != tail);
    return array[head];
  }
  // The index-th element counted from the head.
  T& operator[](unsigned index) {
    QV_ASSERT(index < Size());
    return array[(head + index) % allocation];
  }
  const T& operator[](unsigned index) const {
    QV_ASSERT(index < Size());
    return array[(head + index) % allocation];
  }
  unsigned Size() const { return tail >= head ? tail - head : tail + allocation - head; }  // elements held
  bool IsEmpty() const { return head == tail; }                                         // no elements
  unsigned Allocation() const { return allocation; }                                    // slots in the array
  // Inserts at position index counted from the head (0 goes in front of all others).
  void InsertAt(const T& item, unsigned index);
  // Moves the elements to the smallest power-of-two array strictly larger than Size().
  void ShrinkToFit();
  // Discards the elements and the array, then allocates exactly n slots (none for 0).
  void ResetWithCapacity(unsigned n);
  void Clear();  // removes every element, keeping the array

 private:
  static T* NewArray(unsigned n) { return n ? std::allocator<T>().allocate(n) : nullptr; }
  unsigned Advance(unsigned index) const { return index + 1 == allocation ? 0u : index + 1; }
  void DestroyElements();
  void Release();  // destroys the elements and frees the array
  // Moves the size oldest elements in order to a fresh array of newAllocation slots,
  // from index 0 (size is explicit because a just-filled ring has head == tail).
  void MoveToNewArray(unsigned size, unsigned newAllocation);

  T* array = nullptr;       // the ring; only the slots from head up to tail are constructed
  unsigned head = 0;        // index of the oldest element
  unsigned tail = 0;        // index one past the newest element
  unsigned allocation = 0;  // slots in the array
};

template <class T>
DS_Queue<T>::DS_Queue(unsigned initialAllocation)
    : array(NewArray(initialAllocation)), allocation(initialAllocation) {}

template <class T>
DS_Queue<T>::DS_Queue(const DS_Queue& other) : array(NewArray(other.allocation)), allocation(other.allocation) {
  const unsigned size = other.Size();
  for (unsigned i = 0; i < size; ++i) ::new (static_cast<void*>(array + i)) T(other[i]);
  tail = size;
}

template <class T>
DS_Queue<T>::DS_Queue(DS_Queue&& other) noexcept
    : array(other.array), head(other.head), tail(other.tail), allocation(other.allocation) {
  other.array = nullptr;
  other.head = other.tail = other.allocation = 0;
}

template <class T>
DS_Queue<T>& DS_Queue<T>::operator=(const DS_Queue& other) {
  if (this != &other) {
    DS_Queue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

template <class T>
DS_Queue<T>& DS_Queue<T>::operator=(DS_Queue&& other) noexcept {
  if (this != &other) {
    Release();
    std::swap(array, other.array);
    std::swap(head, other.head);
    std::swap(tail, other.tail);
    std::swap(allocation, other.allocation);
  }
  return *this;
}

template <class T>
void DS_Queue<T>::DestroyElements() {
  for (unsigned i = head; i != tail; i = Advance(i)) array[i].~T();
  head = tail = 0;
}

template <class T>
void DS_Queue<T>::Release() {
  DestroyElements();
  if (array) std::allocator<T>().deallocate(array, allocation);
  array = nullptr;
  allocation = 0;
}

template <class T>
void DS_Queue<T>::MoveToNewArray(unsigned size, unsigned newAllocation) {
  T* fresh = NewArray(newAllocation);
  for (unsigned i = 0; i < size; ++i) {
    const unsigned from = (head + i) % allocation;
    ::new (static_cast<void*>(fresh + i)) T(std::move(array[from]));
    array[from].~T();
  }
  if (array) std::allocator<T>().deallocate(array, allocation);
  array = fresh;
  allocation = newAllocation;
  head = 0;
  tail = size;
}

template <class T>
void DS_Queue<T>::Push(const T& item) {
  if (allocation == 0) {
    array = NewArray(16);
    allocation = 16;
    head = tail = 0;
  }
  ::new (static_cast<void*>(array + tail)) T(item);
  tail = Advance(tail);
  // Full (every slot holds an element): double, oldest first at index 0.
  if (tail == head) MoveToNewArray(allocation, allocation * 2);
}

template <class T>
void DS_Queue<T>::InsertAt(const T& item, unsigned index) {
  QV_ASSERT(index <= Size());
  T value(item);  // item may be an element that the shift below moves
  Push(value);    // at the tail first, so that the array grows if it must
  const unsigned size = Size();
  if (size == 1 || index == size - 1) return;
  for (unsigned i = size - 1; i > index; --i) (*this)[i] = std::move((*this)[i - 1]);
  (*this)[index] = std::move(value);
}

template <class T>
void DS_Queue<T>::ShrinkToFit() {
  if (allocation == 0) return;
  const unsigned size = Size();
  unsigned target = 1;
  while (target <= size) target <<= 1;
  MoveToNewArray(size, target);
}

template <class T>
void DS_Queue<T>::ResetWithCapacity(unsigned n) {
  Release();
  array = NewArray(n);
  allocation = n;
}

template <class T>
void DS_Queue<T>::Clear() {
  DestroyElements();
}

}  // namespace qv
