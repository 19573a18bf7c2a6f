// The token identifier every layer shares: the tokenizer's ids, the
// sampled ids, the ids of stop rules. Tokenizer ids lie in 0..1,000,000.
#pragma once

#include <cstdint>

namespace drelix {

using TokenId = std::int32_t;

}  // namespace drelix
