// What goes through the global operator new, for tests that bound the memory a piece of work
// takes. The replacements of operator new and delete that count it are in
// allocation_count.cpp, linked into the test program as an object library.
#pragma once

#include <cstddef>

namespace test_support {

// The largest single allocation since the last reset.
void reset_largest_allocation();
std::size_t largest_allocation();

// From its making on: the most bytes held at once beyond those held when it was made.
class HeldBytesPeak {
 public:
  HeldBytesPeak();
  std::size_t bytes() const;

 private:
  std::size_t before_;
};

}  // namespace test_support
