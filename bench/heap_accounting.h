// Heap accounting for benchmarks: a program that links heap_accounting.cc counts every byte
// that malloc and its relatives hand out (their usable sizes), and keeps the high-water mark.
// The counters are atomic; any thread may allocate.
#pragma once

#include <cstdint>

namespace tarnix::bench {

// Bytes in use now.
int64_t HeapInUse();
// Starts a new high-water mark at the current use and returns that use.
int64_t ResetHeapPeak();
// The highest use since the last ResetHeapPeak.
int64_t HeapPeak();

}  // namespace tarnix::bench
