// A monitor as the window shell reports it.
#pragma once

#include <cstdint>

namespace kestrine::shell {

struct Monitor {
  // Physical pixels; divide by the scale factor for logical pixels.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
};

}  // namespace kestrine::shell
