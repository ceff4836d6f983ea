// DS_CircularList: a circular doubly linked list with a current position.
//
// The nodes form a ring (a single node points to itself both ways); `root` is the first
// node and `position` the current one. Nodes come from the ordinary allocator. The list
// owns its nodes, not what a pointer element points to. Not thread-safe.
#pragma once

#include "platform/Assert.h"

namespace qv {

template <class T>
class DS_CircularList {
 public:
  DS_CircularList() = default;
  DS_CircularList(const DS_CircularList&) = delete;
  DS_CircularList& operator=(const DS_CircularList&) = delete;
  ~DS_CircularList() { Clear(); }

  // Inserts after `position`. On an empty list the node becomes `root` and `position`;
  // otherwise `position` stays where it is.
  void AddAfter(const T& item);
  // Inserts before `position`; when `position` is `root` the new node becomes both.
  void InsertBefore(const T& item);
  void ToFirst() { position = root; }                               // position to root
  void ToLast() { position = root ? root->previous : nullptr; }     // position to the last node
  void Next() {                                                     // position one node on
    QV_ASSERT(position != nullptr);
    position = position->next;
  }
  void Previous() {                                                 // position one node back
    QV_ASSERT(position != nullptr);
    position = position->previous;
  }
  // The element at `position` (the list must not be empty).
  T& Current() {
    QV_ASSERT(position != nullptr);
    return position->item;
  }
  bool AtFirst() const { return position == root; }  // position is root
  bool AtLast() const { return root != nullptr && position == root->previous; }  // position is the last node
  // Unlinks the current node; `position` moves to its successor, which also becomes `root`
  // when the removed node was `root`. Removing the last node empties the list.
  void RemoveCurrent();
  unsigned Size() const { return count; }  // nodes in the ring
  void Clear();                            // frees every node

 private:
  struct Node {
    T item;          // the element
    Node* previous;  // ring link backwards
    Node* next;      // ring link forwards
  };

  unsigned count = 0;         // nodes in the ring
  Node* root = nullptr;       // first node; null when empty
  Node* position = nullptr;   // current node; null when empty
};

template <class T>
void DS_CircularList<T>::AddAfter(const T& item) {
  Node* node = new Node{item, nullptr, nullptr};
  if (count == 0) {
    node->previous = node->next = node;
    root = position = node;
  } else {
    node->previous = position;
    node->next = position->next;
    position->next->previous = node;
    position->next = node;
  }
  ++count;
}

template <class T>
void DS_CircularList<T>::InsertBefore(const T& item) {
  if (count == 0) {
    AddAfter(item);
    return;
  }
  Node* node = new Node{item, position->previous, position};
  position->previous->next = node;
  position->previous = node;
  if (position == root) root = position = node;
  ++count;
}

template <class T>
void DS_CircularList<T>::RemoveCurrent() {
  QV_ASSERT(position != nullptr);
  Node* node = position;
  if (count == 1) {
    root = position = nullptr;
  } else {
    node->previous->next = node->next;
    node->next->previous = node->previous;
    position = node->next;
    if (node == root) root = node->next;
  }
  --count;
  delete node;
}

template <class T>
void DS_CircularList<T>::Clear() {
  Node* node = root;
  for (unsigned i = 0; i < count; ++i) {
    Node* next = node->next;
    delete node;
    node = next;
  }
  count = 0;
  root = position = nullptr;
}

}  // namespace qv
