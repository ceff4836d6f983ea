// DS_BPlusTree: a B+ tree of unique keys with at most ORDER keys a page (32 by default),
// its pages taken from a DS_MemoryPool.
//
// Pairs live in the leaves, which are chained left to right through `next` (back through
// `previous`) from `firstLeaf`. Inner pages hold separators: `keys[i]` is the smallest key
// of the subtree `children[i + 1]`. Every page but the root holds ORDER/2 to ORDER keys.
// A full leaf first tries to pass a pair to a sibling with room before it splits; a page
// left with too few keys borrows from a sibling or merges with one.
//
// Keys and values are copied bytewise (pages are raw pool memory), so both must be
// trivially copyable: the reliability layer stores message numbers and record pointers.
// Not thread-safe.
#pragma once

#include <type_traits>

#include "platform/Assert.h"
#include "platform/DS_ArrayList.h"
#include "platform/DS_MemoryPool.h"
#include "platform/DS_Queue.h"
#include "platform/MemoryHooks.h"

namespace qv {

// One page of a DS_BPlusTree; read-only to users of the tree.
template <class K, class V, int ORDER>
struct DS_BPlusTreePage {
  bool isLeaf;                              // leaf (pairs) or inner page (separators)
  int size;                                 // keys in use
  K keys[ORDER];                            // strictly increasing
  V data[ORDER];                            // values, in leaves
  DS_BPlusTreePage* next;                   // next leaf to the right; null at the end and in inner pages
  DS_BPlusTreePage* previous;               // previous leaf; null at the start and in inner pages
  DS_BPlusTreePage* children[ORDER + 1];    // size + 1 subtrees, in inner pages
};

template <class K, class V, int ORDER = 32>
class DS_BPlusTree {
  static_assert(ORDER >= 4 && ORDER % 2 == 0, "an even order of at least 4");
  static_assert(std::is_trivially_copyable_v<K> && std::is_trivially_copyable_v<V>,
                "pages are raw pool memory: keys and values are copied bytewise");

 public:
  using Page = DS_BPlusTreePage<K, V, ORDER>;
  static constexpr int MIN_KEYS = ORDER / 2;  // fewest keys of any page but the root

  DS_BPlusTree() : pagePool(DS_MemoryPool<Page>::DEFAULT_PAGE_SIZE_BYTES) {}
  DS_BPlusTree(const DS_BPlusTree&) = delete;
  DS_BPlusTree& operator=(const DS_BPlusTree&) = delete;
  ~DS_BPlusTree() { Clear(); }

  // Adds the pair; false, changing nothing, when the key is present (or, after an
  // out-of-memory notification, when no page can be had for a split).
  bool Insert(const K& key, const V& value);
  // Removes the key's pair and hands out its value; false when the key is absent.
  bool Delete(const K& key, V& value);
  bool Get(const K& key, V& value) const;        // looks a key up without changing anything
  bool IsEmpty() const { return root == nullptr; }  // no pairs at all
  void Clear();                                  // releases every page
  unsigned Size() const;                         // pairs held (walks the leaf chain)
  const Page* FirstLeaf() const { return firstLeaf; }  // start of the leaf chain; null when empty
  const Page* Root() const { return root; }            // null when empty
  // Checks every structural rule (order, page fill, separators, equal leaf depth, leaf
  // chain); true when all hold. For tests.
  bool ValidateForTesting() const;

 private:
  // What a split hands to the parent page.
  struct ReturnAction {
    enum Action { NO_ACTION, PUSH_KEY_TO_PARENT };
    K key1;         // the key for the parent, left of the new page
    Action action;  // what the parent must do
  };
  // What a deletion in a subtree reports to the page above it.
  struct DeleteResult {
    bool found;            // the key was there and is gone
    bool underflow;        // the subtree's top page has fewer than MIN_KEYS keys
    bool firstKeyChanged;  // the subtree's smallest key changed to newFirstKey
    K newFirstKey;
  };
  // Split pages are taken from a reserve filled before an insertion starts, so a pool out of
  // memory refuses the insertion instead of leaving a split half done.
  static constexpr int MAX_RESERVE = 24;  // deeper than any tree of 2^32 keys

  static int FindIndex(const Page* page, const K& key, bool& exists);
  static void InsertIntoLeaf(Page* page, int index, const K& key, const V& value);
  static void InsertIntoInner(Page* page, int index, const K& key, Page* rightChild);
  static void RemoveFromLeaf(Page* page, int index);
  Page* InsertIntoSubtree(Page* page, const K& key, const V& value, ReturnAction* returnAction, bool& success);
  bool RotateIntoSibling(Page* parent, int childIndex, int leafIndex, const K& key, const V& value);
  Page* SplitLeaf(Page* page, int index, const K& key, const V& value, ReturnAction* returnAction);
  Page* SplitInner(Page* page, int index, const K& key, Page* rightChild, ReturnAction* returnAction);
  DeleteResult DeleteFromSubtree(Page* page, const K& key, V& value);
  void Rebalance(Page* parent, int childIndex);
  void Merge(Page* parent, int separatorIndex);
  bool FillReserve();
  Page* TakePage(bool leaf);
  bool ValidatePage(const Page* page, int depth, const K* lower, const K* upper, int& leafDepth,
                    DS_ArrayList<const Page*>& leaves) const;

  DS_MemoryPool<Page> pagePool;  // source of every page
  Page* root = nullptr;          // null when empty
  Page* firstLeaf = nullptr;     // leftmost leaf; null when empty
  int height = 0;                // levels of pages; 0 when empty
  Page* reserve[MAX_RESERVE];    // pages taken ahead for splits
  int reserveCount = 0;
};

// The same bisection as DS_OrderedList::FindIndex, over one page.
template <class K, class V, int ORDER>
int DS_BPlusTree<K, V, ORDER>::FindIndex(const Page* page, const K& key, bool& exists) {
  QV_ASSERT(page->size>0);
  exists = false;
  int lo = 0;
  int hi = page->size - 1;
  int probe = page->size / 2;
  while (true) {
    if (key == page->keys[probe]) {
      exists = true;
      return probe;
    }
    if (key < page->keys[probe])
      hi = probe - 1;
    else
      lo = probe + 1;
    if (hi < lo) return lo;
    probe = lo + (hi - lo) / 2;
  }
}

template <class K, class V, int ORDER>
void DS_BPlusTree<K, V, ORDER>::InsertIntoLeaf(Page* page, int index, const K& key, const V& value) {
  for (int i = page->size; i > index; --i) {
    page->keys[i] = page->keys[i - 1];
    page->data[i] = page->data[i - 1];
  }
  page->keys[index] = key;
  page->data[index] = value;
  ++page->size;
}

template <class K, class V, int ORDER>
void DS_BPlusTree<K, V, ORDER>::InsertIntoInner(Page* page, int index, const K& key, Page* rightChild) {
  for (int i = page->size; i > index; --i) {
    page->keys[i] = page->keys[i - 1];
    page->children[i + 1] = page->children[i];
  }
  page->keys[index] = key;
  page->children[index + 1] = rightChild;
  ++page->size;
}

template <class K, class V, int ORDER>
void DS_BPlusTree<K, V, ORDER>::RemoveFromLeaf(Page* page, int index) {
  for (int i = index; i + 1 < page->size; ++i) {
    page->keys[i] = page->keys[i + 1];
    page->data[i] = page->data[i + 1];
  }
  --page->size;
}

template <class K, class V, int ORDER>
bool DS_BPlusTree<K, V, ORDER>::FillReserve() {
  // A split per level plus a new root at most.
  const int needed = height + 1;
  QV_ASSERT(needed <= MAX_RESERVE);
  while (reserveCount < needed) {
    Page* page = pagePool.Allocate();
    if (page == nullptr) return false;
    reserve[reserveCount++] = page;
  }
  return true;
}

template <class K, class V, int ORDER>
typename DS_BPlusTree<K, V, ORDER>::Page* DS_BPlusTree<K, V, ORDER>::TakePage(bool leaf) {
  QV_ASSERT(reserveCount > 0);
  Page* page = ::new (static_cast<void*>(reserve[--reserveCount])) Page;
  page->isLeaf = leaf;
  page->size = 0;
  page->next = page->previous = nullptr;
  return page;
}

template <class K, class V, int ORDER>
bool DS_BPlusTree<K, V, ORDER>::Insert(const K& key, const V& value) {
  if (!FillReserve()) {
    NotifyOutOfMemory("DS_BPlusTree", __LINE__);
    return false;
  }
  if (root == nullptr) {
    Page* page = TakePage(true);
    page->size = 1;
    page->keys[0] = key;
    page->data[0] = value;
    root = firstLeaf = page;
    height = 1;
    return true;
  }
  ReturnAction returnAction;
  returnAction.action = ReturnAction::NO_ACTION;
  bool success = true;
  Page* newPage = InsertIntoSubtree(root, key, value, &returnAction, success);
  if (newPage != nullptr) {
    QV_ASSERT(returnAction.action==ReturnAction::PUSH_KEY_TO_PARENT);
    Page* newRoot = TakePage(false);
    newRoot->size = 1;
    newRoot->keys[0] = returnAction.key1;
    newRoot->children[0] = root;
    newRoot->children[1] = newPage;
    root = newRoot;
    ++height;
  }
  return success;
}

// Inserts below page; returns the new right sibling of page when page split (its separator
// in returnAction), else null.
template <class K, class V, int ORDER>
typename DS_BPlusTree<K, V, ORDER>::Page* DS_BPlusTree<K, V, ORDER>::InsertIntoSubtree(
    Page* page, const K& key, const V& value, ReturnAction* returnAction, bool& success) {
  bool exists;
  const int index = FindIndex(page, key, exists);
  if (exists) {  // a separator is a key of the tree, so a match anywhere is a duplicate
    success = false;
    return nullptr;
  }
  if (page->isLeaf) {
    if (page->size < ORDER) {
      InsertIntoLeaf(page, index, key, value);
      return nullptr;
    }
    return SplitLeaf(page, index, key, value, returnAction);
  }
  Page* child = page->children[index];
  if (child->isLeaf && child->size == ORDER) {
    bool inChild;
    const int leafIndex = FindIndex(child, key, inChild);
    if (inChild) {
      success = false;
      return nullptr;
    }
    if (RotateIntoSibling(page, index, leafIndex, key, value)) return nullptr;
  }
  Page* newChild = InsertIntoSubtree(child, key, value, returnAction, success);
  if (newChild == nullptr) return nullptr;
  QV_ASSERT(returnAction->action==ReturnAction::PUSH_KEY_TO_PARENT);
  returnAction->action = ReturnAction::NO_ACTION;
  const K pushed = returnAction->key1;
  if (page->size < ORDER) {
    InsertIntoInner(page, index, pushed, newChild);
    return nullptr;
  }
  return SplitInner(page, index, pushed, newChild, returnAction);
}

// Makes room in the full leaf children[childIndex] by passing a pair to a sibling with room.
template <class K, class V, int ORDER>
bool DS_BPlusTree<K, V, ORDER>::RotateIntoSibling(Page* parent, int childIndex, int leafIndex, const K& key,
                                                  const V& value) {
  Page* leaf = parent->children[childIndex];
  // leafIndex > 0 always holds beside a left sibling (the key exceeds the separator, which
  // is the leaf's first key); the test keeps the order safe regardless.
  if (childIndex > 0 && leafIndex > 0) {
    Page* left = parent->children[childIndex - 1];
    if (left->size < ORDER) {
      left->keys[left->size] = leaf->keys[0];
      left->data[left->size] = leaf->data[0];
      ++left->size;
      RemoveFromLeaf(leaf, 0);
      InsertIntoLeaf(leaf, leafIndex - 1, key, value);
      parent->keys[childIndex - 1] = leaf->keys[0];
      return true;
    }
  }
  if (childIndex < parent->size) {
    Page* right = parent->children[childIndex + 1];
    if (right->size < ORDER) {
      if (leafIndex == leaf->size) {
        InsertIntoLeaf(right, 0, key, value);  // larger than every key of the leaf
      } else {
        const K lastKey = leaf->keys[leaf->size - 1];
        const V lastData = leaf->data[leaf->size - 1];
        --leaf->size;
        InsertIntoLeaf(leaf, leafIndex, key, value);
        InsertIntoLeaf(right, 0, lastKey, lastData);
      }
      parent->keys[childIndex] = right->keys[0];
      return true;
    }
  }
  return false;
}

template <class K, class V, int ORDER>
typename DS_BPlusTree<K, V, ORDER>::Page* DS_BPlusTree<K, V, ORDER>::SplitLeaf(Page* page, int index, const K& key,
                                                                             const V& value,
                                                                             ReturnAction* returnAction) {
  Page* fresh = TakePage(true);
  if (index < MIN_KEYS) {
    // Keys MIN_KEYS-1 .. ORDER-1 move; the old page keeps MIN_KEYS-1 and takes the new key.
    fresh->size = ORDER - (MIN_KEYS - 1);
    for (int i = 0; i < fresh->size; ++i) {
      fresh->keys[i] = page->keys[MIN_KEYS - 1 + i];
      fresh->data[i] = page->data[MIN_KEYS - 1 + i];
    }
    page->size = MIN_KEYS - 1;
    bool b;
    const int at = FindIndex(page, key, b);
    QV_ASSERT(b==false);
    InsertIntoLeaf(page, at, key, value);
  } else {
    // Keys MIN_KEYS .. ORDER-1 move and the new key goes among them.
    fresh->size = ORDER - MIN_KEYS;
    for (int i = 0; i < fresh->size; ++i) {
      fresh->keys[i] = page->keys[MIN_KEYS + i];
      fresh->data[i] = page->data[MIN_KEYS + i];
    }
    page->size = MIN_KEYS;
    InsertIntoLeaf(fresh, index - MIN_KEYS, key, value);
  }
  fresh->previous = page;
  fresh->next = page->next;
  if (page->next != nullptr) page->next->previous = fresh;
  page->next = fresh;
  returnAction->key1 = fresh->keys[0];  // a copy goes up; the pair stays in the leaf
  returnAction->action = ReturnAction::PUSH_KEY_TO_PARENT;
  return fresh;
}

// Splits the full inner page while inserting key with rightChild to its right at index.
template <class K, class V, int ORDER>
typename DS_BPlusTree<K, V, ORDER>::Page* DS_BPlusTree<K, V, ORDER>::SplitInner(Page* page, int index, const K& key,
                                                                              Page* rightChild,
                                                                              ReturnAction* returnAction) {
  Page* fresh = TakePage(false);
  if (index < MIN_KEYS) {
    // Keys MIN_KEYS-1 .. ORDER-1 move with the children right of them; the first of them
    // goes up, its right child becoming the new page's first child.
    returnAction->key1 = page->keys[MIN_KEYS - 1];
    fresh->size = ORDER - MIN_KEYS;
    for (int i = 0; i < fresh->size; ++i) fresh->keys[i] = page->keys[MIN_KEYS + i];
    for (int i = 0; i <= fresh->size; ++i) fresh->children[i] = page->children[MIN_KEYS + i];
    page->size = MIN_KEYS - 1;
    bool b;
    const int at = FindIndex(page, key, b);
    QV_ASSERT(b==false);
    InsertIntoInner(page, at, key, rightChild);
  } else {
    // Keys MIN_KEYS .. ORDER-1 move with the new key among them; the first goes up.
    K keys[ORDER - MIN_KEYS + 1];
    Page* rights[ORDER - MIN_KEYS + 1];
    int n = 0;
    for (int i = MIN_KEYS; i <= ORDER; ++i) {
      if (i == index) {
        keys[n] = key;
        rights[n++] = rightChild;
      }
      if (i < ORDER) {
        keys[n] = page->keys[i];
        rights[n++] = page->children[i + 1];
      }
    }
    returnAction->key1 = keys[0];
    fresh->children[0] = rights[0];
    fresh->size = n - 1;
    for (int i = 1; i < n; ++i) {
      fresh->keys[i - 1] = keys[i];
      fresh->children[i] = rights[i];
    }
    page->size = MIN_KEYS;
  }
  returnAction->action = ReturnAction::PUSH_KEY_TO_PARENT;
  return fresh;
}

template <class K, class V, int ORDER>
bool DS_BPlusTree<K, V, ORDER>::Delete(const K& key, V& value) {
  if (root == nullptr) return false;
  if (root->isLeaf) {
    bool exists;
    const int index = FindIndex(root, key, exists);
    if (!exists) return false;
    value = root->data[index];
    RemoveFromLeaf(root, index);
    if (root->size == 0) {
      pagePool.Release(root);
      root = firstLeaf = nullptr;
      height = 0;
    }
    return true;
  }
  if (!DeleteFromSubtree(root, key, value).found) return false;
  if (root->size == 0) {
    // The root lost its last separator: its only child takes its place.
    Page* old = root;
    root = root->children[0];
    pagePool.Release(old);
    --height;
  }
  return true;
}

template <class K, class V, int ORDER>
typename DS_BPlusTree<K, V, ORDER>::DeleteResult DS_BPlusTree<K, V, ORDER>::DeleteFromSubtree(Page* page, const K& key,
                                                                                            V& value) {
  DeleteResult result{false, false, false, K{}};
  bool exists;
  const int index = FindIndex(page, key, exists);
  if (page->isLeaf) {
    if (!exists) return result;
    value = page->data[index];
    RemoveFromLeaf(page, index);
    result.found = true;
    result.underflow = page->size < MIN_KEYS;
    if (index == 0 && page->size > 0) {
      result.firstKeyChanged = true;
      result.newFirstKey = page->keys[0];
    }
    return result;
  }
  const int childIndex = exists ? index + 1 : index;
  const DeleteResult below = DeleteFromSubtree(page->children[childIndex], key, value);
  if (!below.found) return below;
  result.found = true;
  if (below.firstKeyChanged) {
    // The separator left of that subtree follows its smallest key; for the first subtree
    // that separator lies further up.
    if (childIndex > 0) {
      page->keys[childIndex - 1] = below.newFirstKey;
    } else {
      result.firstKeyChanged = true;
      result.newFirstKey = below.newFirstKey;
    }
  }
  if (below.underflow) Rebalance(page, childIndex);
  result.underflow = page->size < MIN_KEYS;
  return result;
}

// children[childIndex] has MIN_KEYS - 1 keys: borrow from a sibling with more than
// MIN_KEYS, else merge with one.
template <class K, class V, int ORDER>
void DS_BPlusTree<K, V, ORDER>::Rebalance(Page* parent, int childIndex) {
  Page* child = parent->children[childIndex];
  Page* left = childIndex > 0 ? parent->children[childIndex - 1] : nullptr;
  Page* right = childIndex < parent->size ? parent->children[childIndex + 1] : nullptr;
  if (left != nullptr && left->size > MIN_KEYS) {
    if (child->isLeaf) {
      InsertIntoLeaf(child, 0, left->keys[left->size - 1], left->data[left->size - 1]);
      --left->size;
      parent->keys[childIndex - 1] = child->keys[0];
    } else {
      // Rotate through the separator: it comes down in front, left's last key goes up.
      for (int i = child->size; i > 0; --i) child->keys[i] = child->keys[i - 1];
      for (int i = child->size + 1; i > 0; --i) child->children[i] = child->children[i - 1];
      child->keys[0] = parent->keys[childIndex - 1];
      child->children[0] = left->children[left->size];
      ++child->size;
      parent->keys[childIndex - 1] = left->keys[left->size - 1];
      --left->size;
    }
    return;
  }
  if (right != nullptr && right->size > MIN_KEYS) {
    if (child->isLeaf) {
      child->keys[child->size] = right->keys[0];
      child->data[child->size] = right->data[0];
      ++child->size;
      RemoveFromLeaf(right, 0);
      parent->keys[childIndex] = right->keys[0];
    } else {
      child->keys[child->size] = parent->keys[childIndex];
      child->children[child->size + 1] = right->children[0];
      ++child->size;
      parent->keys[childIndex] = right->keys[0];
      for (int i = 0; i + 1 < right->size; ++i) right->keys[i] = right->keys[i + 1];
      for (int i = 0; i < right->size; ++i) right->children[i] = right->children[i + 1];
      --right->size;
    }
    return;
  }
  // Both neighbours are at the minimum: the page joins its left sibling, or the leftmost
  // page takes in its right sibling.
  Merge(parent, left != nullptr ? childIndex - 1 : childIndex);
}

// Merges children[separatorIndex + 1] into children[separatorIndex]; the parent loses that
// separator and child, and the emptied page returns to the pool.
template <class K, class V, int ORDER>
void DS_BPlusTree<K, V, ORDER>::Merge(Page* parent, int separatorIndex) {
  Page* left = parent->children[separatorIndex];
  Page* right = parent->children[separatorIndex + 1];
  if (left->isLeaf) {
    for (int i = 0; i < right->size; ++i) {
      left->keys[left->size + i] = right->keys[i];
      left->data[left->size + i] = right->data[i];
    }
    left->size += right->size;
    left->next = right->next;
    if (right->next != nullptr) right->next->previous = left;
    if (firstLeaf == right) firstLeaf = right->next;
  } else {
    left->keys[left->size] = parent->keys[separatorIndex];  // the separator comes down
    for (int i = 0; i < right->size; ++i) left->keys[left->size + 1 + i] = right->keys[i];
    for (int i = 0; i <= right->size; ++i) left->children[left->size + 1 + i] = right->children[i];
    left->size += 1 + right->size;
  }
  for (int i = separatorIndex; i + 1 < parent->size; ++i) parent->keys[i] = parent->keys[i + 1];
  for (int i = separatorIndex + 1; i < parent->size; ++i) parent->children[i] = parent->children[i + 1];
  --parent->size;
  pagePool.Release(right);
}

template <class K, class V, int ORDER>
bool DS_BPlusTree<K, V, ORDER>::Get(const K& key, V& value) const {
  const Page* page = root;
  while (page != nullptr) {
    bool exists;
    const int index = FindIndex(page, key, exists);
    if (page->isLeaf) {
      if (exists) value = page->data[index];
      return exists;
    }
    page = page->children[exists ? index + 1 : index];
  }
  return false;
}

template <class K, class V, int ORDER>
void DS_BPlusTree<K, V, ORDER>::Clear() {
  while (reserveCount > 0) pagePool.Release(reserve[--reserveCount]);
  if (root != nullptr) {
    DS_Queue<Page*> queue;
    queue.Push(root);
    while (!queue.IsEmpty()) {
      Page* page = queue.Pop();
      if (!page->isLeaf)
        for (int i = 0; i <= page->size; ++i) queue.Push(page->children[i]);
      pagePool.Release(page);
    }
  }
  pagePool.Clear();
  root = firstLeaf = nullptr;
  height = 0;
}

template <class K, class V, int ORDER>
unsigned DS_BPlusTree<K, V, ORDER>::Size() const {
  unsigned count = 0;
  for (const Page* leaf = firstLeaf; leaf != nullptr; leaf = leaf->next) count += static_cast<unsigned>(leaf->size);
  return count;
}

template <class K, class V, int ORDER>
bool DS_BPlusTree<K, V, ORDER>::ValidatePage(const Page* page, int depth, const K* lower, const K* upper,
                                             int& leafDepth, DS_ArrayList<const Page*>& leaves) const {
  const int fewest = page == root ? 1 : MIN_KEYS;
  if (page->size < fewest || page->size > ORDER) return false;
  for (int i = 1; i < page->size; ++i)
    if (!(page->keys[i - 1] < page->keys[i])) return false;
  if (lower != nullptr && page->keys[0] < *lower) return false;
  if (upper != nullptr && !(page->keys[page->size - 1] < *upper)) return false;
  if (page->isLeaf) {
    if (leafDepth < 0) leafDepth = depth;
    if (depth != leafDepth) return false;
    leaves.Append(page);
    return true;
  }
  if (page->next != nullptr || page->previous != nullptr) return false;
  for (int i = 0; i <= page->size; ++i) {
    const Page* child = page->children[i];
    if (child == nullptr) return false;
    const K* childLower = i == 0 ? lower : &page->keys[i - 1];
    const K* childUpper = i == page->size ? upper : &page->keys[i];
    if (!ValidatePage(child, depth + 1, childLower, childUpper, leafDepth, leaves)) return false;
    if (i > 0) {
      // The separator is the smallest key of the subtree to its right.
      const Page* smallest = child;
      while (!smallest->isLeaf) smallest = smallest->children[0];
      if (!(smallest->keys[0] == page->keys[i - 1])) return false;
    }
  }
  return true;
}

template <class K, class V, int ORDER>
bool DS_BPlusTree<K, V, ORDER>::ValidateForTesting() const {
  if (root == nullptr) return firstLeaf == nullptr && height == 0;
  int leafDepth = -1;
  DS_ArrayList<const Page*> leaves;
  if (!ValidatePage(root, 1, nullptr, nullptr, leafDepth, leaves)) return false;
  if (leafDepth != height) return false;
  // The chain visits exactly the leaves, left to right, linked both ways.
  const Page* leaf = firstLeaf;
  const Page* previous = nullptr;
  for (const Page* expected : leaves) {
    if (leaf != expected || leaf->previous != previous) return false;
    previous = leaf;
    leaf = leaf->next;
  }
  return leaf == nullptr;
}

}  // namespace qv
