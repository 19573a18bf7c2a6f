// Why a generation ended; the request's plan sets the limit it reaches
// first (its output limit or the context capacity).
#pragma once

#include <cstdint>

namespace drelix {

enum class FinishReason : std::uint8_t {
  None = 0,
  OutputLimit = 1,
  ContextCapacity = 2,
  StopToken = 3,
  StopString = 4,
  Cancelled = 5,
};

}  // namespace drelix
