// Bounds that keep template input from exhausting the stack or memory.
#pragma once

#include <cstdint>

namespace drelix::jinja {

// Nesting of blocks, brackets, prefix `not` and conditionals in the parser.
inline constexpr int kMaxParseDepth = 256;
// Nested node executions (expressions, statements, macro calls) of a render.
inline constexpr int kMaxExecutionDepth = 512;
// Nesting of macro and caller invocations.
inline constexpr int kMaxMacroDepth = 256;
// Nesting of values converted from JSON, printed or serialised.
inline constexpr int kMaxValueDepth = 512;
// Containers one string form, hash or comparison may visit (values that
// share a container many times over would otherwise take exponential time).
inline constexpr std::uint64_t kMaxValueVisits = 1ULL << 22;
// Largest string a repetition may build, and most elements `range` makes.
inline constexpr std::uint64_t kMaxRepeatBytes = 64ULL << 20;
inline constexpr std::int64_t kMaxRangeElements = 1000000;
// Most elements an array concatenation may build (repeated doubling would
// otherwise outgrow memory before the interrupt check runs).
inline constexpr std::uint64_t kMaxArrayElements = 4ULL << 20;

}  // namespace drelix::jinja
