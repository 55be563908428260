// Bounded binary heaps over buffers they do not own, used by the graph walks
// (nearest or farthest candidate on top) and by the index's top-k pools.
// The sift order is fixed (below) because it decides which of several tied
// elements a full heap keeps; std::priority_queue moves elements differently.
// Nothing here allocates or fails; pushing onto a full heap is a caller defect.
#pragma once

#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>

namespace vantrel::heap {

/// `Better(a, b)` is a strict test: true when a belongs nearer the top than b.
template <class T, class Better>
struct BinaryHeap {
  T* items = nullptr;    ///< the buffer; positions [0, len) hold the heap
  size_t capacity = 0;   ///< how many elements the buffer holds
  size_t len = 0;        ///< elements currently in the heap

  BinaryHeap(T* buffer, size_t cap) : items(buffer), capacity(cap) {}

  bool full() const { return len == capacity; }
  /// The best element; the heap must not be empty.
  const T& top() const {
    assert(len > 0);
    return items[0];
  }

  void push(const T& x) {
    assert(len < capacity);
    size_t i = len++;
    items[i] = x;
    Better better;
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!better(items[i], items[parent])) break;
      std::swap(items[i], items[parent]);
      i = parent;
    }
  }

  std::optional<T> pop() {
    if (len == 0) return std::nullopt;
    T out = items[0];
    --len;
    if (len > 0) {
      items[0] = items[len];
      siftDown();
    }
    return out;
  }

  /// Empties the heap into its own buffer: each popped element goes to the
  /// position equal to the new len, so the top comes out last in the buffer
  /// (a lowest-score heap leaves descending scores). Returns the count.
  size_t drainInPlace() {
    size_t n = len;
    while (len > 0) {
      T x = *pop();
      items[len] = x;
    }
    return n;
  }

 private:
  void siftDown() {
    Better better;
    size_t i = 0;
    for (;;) {
      size_t b = i;
      size_t l = 2 * i + 1, r = 2 * i + 2;
      if (l < len && better(items[l], items[b])) b = l;
      if (r < len && better(items[r], items[b])) b = r;
      if (b == i) return;
      std::swap(items[i], items[b]);
      i = b;
    }
  }
};

}  // namespace vantrel::heap
