#pragma once
// The index in `kNvfp4Instances` of a named instance, for the route tables:
// evaluated at compile time, an unknown name does not compile.

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "ops/linear/nvfp4/nvfp4_instance_table.h"

namespace ops::detail {

constexpr std::uint16_t nvfp4_instance_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNvfp4Instances); ++i) {
    if (std::string_view(kNvfp4Instances[i].name) == name) return static_cast<std::uint16_t>(i);
  }
  throw std::logic_error("unknown NVFP4 instance");
}

}  // namespace ops::detail
