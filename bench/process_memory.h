// The process's resident memory as /proc/self/status reports it, for benchmarks that show how
// much a piece of work holds at its peak.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace kestrine::bench {

// A /proc/self/status field in kB, as bytes; none when it cannot be read.
inline std::optional<int64_t> status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return std::nullopt;
}

// Lowers the peak (VmHWM) to the current resident size, so the next peak is the next work's own.
inline bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// How far the peak rose above the resident size at the start of a piece of work, the largest of
// every run: start() before the work, stop() after it.
class PeakGrowth {
 public:
  void start() {
    bool reset = reset_peak_rss();
    before_ = reset ? status_bytes("VmRSS") : status_bytes("VmHWM");
  }
  void stop() {
    std::optional<int64_t> after = status_bytes("VmHWM");
    if (before_ && after && *after - *before_ > largest_) largest_ = *after - *before_;
  }
  int64_t largest() const { return largest_; }

 private:
  std::optional<int64_t> before_;
  int64_t largest_ = 0;
};

}  // namespace kestrine::bench
