#pragma once
// Counts the bytes this test program holds through operator new, so a test can show that some
// work never holds more than a bound (the inflation of a compression bomb, for instance).
#include <cstddef>

namespace velmora::calendar::testing {

// Starts a new high-water mark at the bytes held now.
void reset_heap_peak();
// The most bytes held since the last reset, above what was held at that reset.
std::size_t heap_peak_growth();

}  // namespace velmora::calendar::testing
