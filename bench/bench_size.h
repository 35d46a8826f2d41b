// The size a benchmark works at. The test command runs every benchmark program once with
// KESTRINE_BENCH_SMALLEST=1, to show that each still runs to its end and writes its output: each
// then does the same work on its smallest inputs, and its figures mean nothing.
#pragma once

#include <cstdlib>
#include <cstring>

namespace kestrine::bench {

inline bool smallest_size() {
  static const bool smallest = [] {
    const char* value = std::getenv("KESTRINE_BENCH_SMALLEST");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return smallest;
}

// `full` for a measurement, `smallest` for the test command's run.
template <typename T>
T sized(T full, T smallest) {
  return smallest_size() ? smallest : full;
}

}  // namespace kestrine::bench
