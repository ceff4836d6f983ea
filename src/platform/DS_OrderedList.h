// DS_OrderedList: a DS_ArrayList kept sorted by key, searched by bisection.
//
// The order comes from a comparison of a key with an element that returns a negative
// value, zero or a positive value (key before, equal to, after the element's key). Keys are
// unique. Not thread-safe.
#pragma once

#include "platform/Assert.h"
#include "platform/DS_ArrayList.h"

namespace qv {

// The default comparison: -1 when key < element, 0 when equal, 1 otherwise. For integers
// the element is its own key; unsigned types compare unsigned.
template <class K, class T>
int DefaultOrderedListComparison(const K& key, const T& element) {
  if (key < element) return -1;
  if (key == element) return 0;
  return 1;
}

template <class K, class T, int (*Compare)(const K&, const T&) = DefaultOrderedListComparison<K, T>>
class DS_OrderedList {
 public:
  // Index of the element with that key (objectExists set), or the index at which the key
  // would be inserted (objectExists cleared).
  unsigned FindIndex(const K& key, bool& objectExists) const;
  bool HasData(const K& key) const {  // whether an element with that key is present
    bool objectExists;
    FindIndex(key, objectExists);
    return objectExists;
  }
  // Inserts in order and returns the new element's index; a key already present leaves the
  // list unchanged and returns the all-ones value (an assertion fault when
  // assertOnDuplicate is true).
  unsigned Insert(const K& key, const T& element, bool assertOnDuplicate);
  // Removes the element with that key and returns its former index; the key must be present.
  unsigned Remove(const K& key);
  void RemoveAt(unsigned index) { list.RemoveAt(index); }     // removes by index
  void RemoveFront(unsigned n) { list.RemoveFront(n); }       // removes the first n elements
  // Unchecked placements for callers that already know the order is kept (or that load
  // data as it comes, such as a decoder appending what it reads).
  void InsertAtIndex(const T& element, unsigned index) { list.InsertAt(element, index); }
  void InsertAtEnd(const T& element) { list.Append(element); }
  T& operator[](unsigned index) { return list[index]; }              // element by index
  const T& operator[](unsigned index) const { return list[index]; }
  unsigned Size() const { return list.Size(); }  // elements held
  void Clear() { list.Clear(); }                 // removes every element and frees the array

 private:
  DS_ArrayList<T> list;  // the elements in key order
};

template <class K, class T, int (*Compare)(const K&, const T&)>
unsigned DS_OrderedList<K, T, Compare>::FindIndex(const K& key, bool& objectExists) const {
  objectExists = false;
  const unsigned count = list.Size();
  if (count == 0) return 0;
  // Signed bounds: hi drops to -1 when the key precedes element 0.
  long long lo = 0;
  long long hi = static_cast<long long>(count) - 1;
  long long probe = count / 2;
  while (true) {
    const int order = Compare(key, list[static_cast<unsigned>(probe)]);
    if (order == 0) {
      objectExists = true;
      return static_cast<unsigned>(probe);
    }
    if (order < 0)
      hi = probe - 1;
    else
      lo = probe + 1;
    if (hi < lo) return static_cast<unsigned>(lo);
    probe = lo + (hi - lo) / 2;
  }
}

template <class K, class T, int (*Compare)(const K&, const T&)>
unsigned DS_OrderedList<K, T, Compare>::Insert(const K& key, const T& element, bool assertOnDuplicate) {
  bool objectExists;
  const unsigned index = FindIndex(key, objectExists);
  if (objectExists) {
    QV_ASSERT(assertOnDuplicate==false);
    return static_cast<unsigned>(-1);
  }
  list.InsertAt(element, index);  // at count this appends
  return index;
}

template <class K, class T, int (*Compare)(const K&, const T&)>
unsigned DS_OrderedList<K, T, Compare>::Remove(const K& key) {
  bool objectExists;
  const unsigned index = FindIndex(key, objectExists);
  if (!objectExists) {
    QV_ASSERT(objectExists==true);
    return 0;
  }
  list.RemoveAt(index);
  return index;
}

}  // namespace qv
