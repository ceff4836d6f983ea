// DS_Map: key -> value pairs in a DS_OrderedList sorted by key, with a one-entry cache.
//
// Repeated queries for the same key are answered from the cache (`cachedIndex`,
// `cachedKey`, `cacheValid`) without searching. Every operation that finds or inserts a key
// refreshes the cache; anything that shifts indices of other keys invalidates it.
//
// The map owns its pairs, not what a pointer value points to: a map that owns pointed-to
// values (as the string compressor's does) releases them through ValueAt before it goes.
// Not thread-safe.
#pragma once

#include "platform/Assert.h"
#include "platform/DS_OrderedList.h"

namespace qv {

// One entry of a DS_Map.
template <class K, class V>
struct DS_MapPair {
  K key;    // the lookup key, unique within the map
  V value;  // what the key maps to
};

// Orders a key against a pair by the map's key comparison.
template <class K, class V, int (*KeyCompare)(const K&, const K&)>
int DS_MapPairComparison(const K& key, const DS_MapPair<K, V>& pair) {
  return KeyCompare(key, pair.key);
}

template <class K, class V, int (*KeyCompare)(const K&, const K&) = DefaultOrderedListComparison<K, K>>
class DS_Map {
 public:
  using Pair = DS_MapPair<K, V>;

  // The value of a present key (an absent key is an assertion fault).
  V& Get(const K& key) {
    unsigned index = 0;
    const bool objectExists = Find(key, index);
    QV_ASSERT(objectExists);
    return pairs[index].value;
  }
  const V& Get(const K& key) const {
    unsigned index = 0;
    const bool objectExists = Find(key, index);
    QV_ASSERT(objectExists);
    return pairs[index].value;
  }
  bool Has(const K& key) const {  // whether the key is present
    unsigned index;
    return Find(key, index);
  }
  // Overwrites the value of a present key or inserts a new pair.
  void Set(const K& key, const V& value);
  // Removes the key's pair; false when the key is absent.
  bool Delete(const K& key);
  void Clear() {  // removes every pair
    pairs.Clear();
    cacheValid = false;
  }
  unsigned Size() const { return pairs.Size(); }                     // pairs held
  const K& KeyAt(unsigned index) const { return pairs[index].key; }  // key of the index-th pair in key order
  V& ValueAt(unsigned index) { return pairs[index].value; }          // value of the index-th pair
  const V& ValueAt(unsigned index) const { return pairs[index].value; }

 private:
  // Looks the key up, from the cache when it holds that key; refreshes the cache on success.
  bool Find(const K& key, unsigned& index) const;

  DS_OrderedList<K, Pair, DS_MapPairComparison<K, V, KeyCompare>> pairs;  // sorted by key
  mutable unsigned cachedIndex = 0;  // index of the last pair found or inserted
  mutable K cachedKey{};             // its key
  mutable bool cacheValid = false;   // whether the two above may be used
};

template <class K, class V, int (*KeyCompare)(const K&, const K&)>
bool DS_Map<K, V, KeyCompare>::Find(const K& key, unsigned& index) const {
  if (cacheValid && KeyCompare(key, cachedKey) == 0) {
    index = cachedIndex;
    return true;
  }
  bool objectExists;
  index = pairs.FindIndex(key, objectExists);
  if (objectExists) {
    cachedIndex = index;
    cachedKey = key;
    cacheValid = true;
  }
  return objectExists;
}

template <class K, class V, int (*KeyCompare)(const K&, const K&)>
void DS_Map<K, V, KeyCompare>::Set(const K& key, const V& value) {
  unsigned index;
  if (Find(key, index)) {
    pairs[index].value = value;
    return;
  }
  index = pairs.Insert(key, Pair{key, value}, true);
  // Pairs after the new one moved up; only the new pair's index is known to be right.
  cachedIndex = index;
  cachedKey = key;
  cacheValid = true;
}

template <class K, class V, int (*KeyCompare)(const K&, const K&)>
bool DS_Map<K, V, KeyCompare>::Delete(const K& key) {
  unsigned index;
  if (!Find(key, index)) return false;
  pairs.RemoveAt(index);
  cacheValid = false;
  return true;
}

}  // namespace qv
