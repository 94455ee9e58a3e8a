#include "allocation_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> largest{0};
// Bytes allocated through operator new and not yet freed, and the most since the last reset.
std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak_in_use{0};

void raise_to(std::atomic<std::size_t>& most, std::size_t value) {
  std::size_t seen = most.load(std::memory_order_relaxed);
  while (value > seen && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

void count_release(void* memory) noexcept {
  if (memory != nullptr) in_use.fetch_sub(::malloc_usable_size(memory), std::memory_order_relaxed);
}

}  // namespace

namespace {

void* counted_allocation(std::size_t size) noexcept {
  raise_to(largest, size);
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory != nullptr)
    raise_to(peak_in_use, in_use.fetch_add(::malloc_usable_size(memory), std::memory_order_relaxed) +
                              ::malloc_usable_size(memory));
  return memory;
}

}  // namespace

void* operator new(std::size_t size) {
  void* memory = counted_allocation(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
// Replaced as well (std::stable_sort takes its buffer this way), so that whatever the
// replaced delete frees came from malloc: a sanitizer's own operator new would not.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
// Not inlined where a file deletes, or the compiler takes the free() for a mismatch.
[[gnu::noinline]] void operator delete(void* memory) noexcept {
  count_release(memory);
  std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept {
  count_release(memory);
  std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept {
  count_release(memory);
  std::free(memory);
}

namespace test_support {

void reset_largest_allocation() { largest = 0; }
std::size_t largest_allocation() { return largest.load(); }

HeldBytesPeak::HeldBytesPeak() : before_(in_use.load()) { peak_in_use = before_; }
std::size_t HeldBytesPeak::bytes() const { return peak_in_use.load() - before_; }

}  // namespace test_support
