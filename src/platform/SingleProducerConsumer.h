// SingleProducerConsumer: a lock-free ring of nodes between exactly one producer thread and
// exactly one consumer thread.
//
// The producer fills the object of the node BeginWrite hands out and publishes it with
// EndWrite; the consumer takes published objects in order with BeginRead and gives their
// nodes back with EndRead. When the producer would run into a node the consumer still
// holds, a new node is linked in: the ring grows instead of overwriting or blocking.
//
// The producer alone moves `writeAheadPointer` and `writePointer`, links new nodes and sets
// `filled`; the consumer alone moves `readAheadPointer` and `readPointer` and clears
// `filled`. Setting `filled` (release) publishes the object and any link made before it;
// clearing it (release) hands the node back only after the object was read. Clear() and
// destruction require that neither side is active.
#pragma once

#include <atomic>

#include "platform/Assert.h"

namespace qv {

template <class T>
class SingleProducerConsumer {
 public:
  static constexpr unsigned INITIAL_NODES = 8;  // nodes of a new (or cleared) ring

  SingleProducerConsumer();
  SingleProducerConsumer(const SingleProducerConsumer&) = delete;
  SingleProducerConsumer& operator=(const SingleProducerConsumer&) = delete;
  ~SingleProducerConsumer();

  // ---- producer thread ----
  T* BeginWrite();  // the object to fill; never null, never blocks
  void EndWrite();  // publishes the object of the oldest unpublished BeginWrite

  // ---- consumer thread ----
  T* BeginRead();   // the oldest published object not yet begun, or null
  void EndRead();   // gives back the node of the oldest BeginRead
  // Forgets the reads begun and not given back, so BeginRead hands them out again.
  void CancelReadAhead() { readAheadPointer.store(readPointer.load(std::memory_order_relaxed), std::memory_order_relaxed); }
  // True when object is the one the next EndRead gives back.
  bool IsOldestRead(const T* object) const { return &readPointer.load(std::memory_order_relaxed)->object == object; }

  // ---- neither side active ----
  void Clear();                  // drops every object and shrinks the ring back to 8 nodes
  unsigned NodeCount() const;    // nodes in the ring

 private:
  struct Node {
    T object;                  // the element
    std::atomic<bool> filled;  // published by the producer and not yet given back
    std::atomic<Node*> next;   // ring link
  };

  std::atomic<Node*> readAheadPointer;   // next node BeginRead looks at (consumer)
  std::atomic<Node*> writeAheadPointer;  // next node BeginWrite hands out (producer)
  std::atomic<Node*> readPointer;        // next node EndRead gives back (consumer)
  std::atomic<Node*> writePointer;       // next node EndWrite publishes (producer)
};

template <class T>
SingleProducerConsumer<T>::SingleProducerConsumer() {
  Node* first = new Node();
  Node* last = first;
  for (unsigned i = 1; i < INITIAL_NODES; ++i) {
    Node* node = new Node();
    last->next.store(node, std::memory_order_relaxed);
    last = node;
  }
  last->next.store(first, std::memory_order_relaxed);
  readAheadPointer.store(first, std::memory_order_relaxed);
  writeAheadPointer.store(first, std::memory_order_relaxed);
  readPointer.store(first, std::memory_order_relaxed);
  writePointer.store(first, std::memory_order_relaxed);
}

template <class T>
SingleProducerConsumer<T>::~SingleProducerConsumer() {
  Node* first = readPointer.load(std::memory_order_relaxed);
  Node* node = first->next.load(std::memory_order_relaxed);
  while (node != first) {
    Node* next = node->next.load(std::memory_order_relaxed);
    delete node;
    node = next;
  }
  delete first;
}

template <class T>
T* SingleProducerConsumer<T>::BeginWrite() {
  Node* current = writeAheadPointer.load(std::memory_order_relaxed);  // ours alone
  Node* following = current->next.load(std::memory_order_relaxed);  // we alone link nodes
  // Moving onto a node the consumer still holds (its readPointer, or one it has read and
  // not given back) would let us overwrite it: link a fresh node in between instead.
  if (following == readPointer.load(std::memory_order_acquire) || following->filled.load(std::memory_order_acquire)) {
    Node* fresh = new Node();
    fresh->next.store(following, std::memory_order_relaxed);
    // Published to the consumer by the release store of `filled` in EndWrite of `current`.
    current->next.store(fresh, std::memory_order_release);
    QV_ASSERT(writeAheadPointer.load()->next);
  }
  writeAheadPointer.store(current->next.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return &current->object;
}

template <class T>
void SingleProducerConsumer<T>::EndWrite() {
  Node* node = writePointer.load(std::memory_order_relaxed);
  node->filled.store(true, std::memory_order_release);
  writePointer.store(node->next.load(std::memory_order_relaxed), std::memory_order_release);
}

template <class T>
T* SingleProducerConsumer<T>::BeginRead() {
  Node* node = readAheadPointer.load(std::memory_order_relaxed);  // ours alone
  if (node == writePointer.load(std::memory_order_acquire) || !node->filled.load(std::memory_order_acquire))
    return nullptr;
  readAheadPointer.store(node->next.load(std::memory_order_acquire), std::memory_order_relaxed);
  return &node->object;
}

template <class T>
void SingleProducerConsumer<T>::EndRead() {
  Node* node = readPointer.load(std::memory_order_relaxed);
  Node* next = node->next.load(std::memory_order_acquire);
  node->filled.store(false, std::memory_order_release);
  readPointer.store(next, std::memory_order_release);
}

template <class T>
void SingleProducerConsumer<T>::Clear() {
  Node* first = readPointer.load(std::memory_order_relaxed);
  // Keep the first eight nodes from here, free the rest, and close the ring again.
  Node* last = first;
  unsigned kept = 1;
  while (kept < INITIAL_NODES && last->next.load(std::memory_order_relaxed) != first) {
    last = last->next.load(std::memory_order_relaxed);
    ++kept;
  }
  Node* node = last->next.load(std::memory_order_relaxed);
  while (node != first) {
    Node* next = node->next.load(std::memory_order_relaxed);
    delete node;
    node = next;
  }
  last->next.store(first, std::memory_order_relaxed);
  node = first;
  do {
    node->filled.store(false, std::memory_order_relaxed);
    node = node->next.load(std::memory_order_relaxed);
  } while (node != first);
  readAheadPointer.store(first, std::memory_order_relaxed);
  writeAheadPointer.store(first, std::memory_order_relaxed);
  readPointer.store(first, std::memory_order_relaxed);
  writePointer.store(first, std::memory_order_relaxed);
}

template <class T>
unsigned SingleProducerConsumer<T>::NodeCount() const {
  Node* first = readPointer.load(std::memory_order_relaxed);
  unsigned count = 1;
  for (Node* node = first->next.load(std::memory_order_relaxed); node != first;
       node = node->next.load(std::memory_order_relaxed))
    ++count;
  return count;
}

}  // namespace qv
