#pragma once
// The Q8 route of ops::linear_pair: the token-band planner of the two listed
// problems (N 1024, K 5120 or 2048), the dispatcher that re-validates the
// problem, both weights, their placement (K 2048: the key and value row
// views 4096..5119 and 5120..6143 of one [6144, 2048] parent, so the pair is
// one [2048, 2048] matrix) and the plane alignment, and the launches of the
// route families: token-sliced tiled units, and the exact-tail routes (an
// MMA prefix of whole column tiles, then a 1..62-column tail). Host code on
// the caller's thread; everything is enqueued on the caller's stream.

#include <cstdint>
#include <span>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops::detail {

struct Q8PairProblem {
  std::int32_t n = 0;
  std::int32_t k = 0;
  std::int32_t padded_k = 0;
  std::int32_t t = 0;
};

struct Q8PairRouteBand {
  std::int32_t lo = 0;
  std::int32_t hi = 0;
  std::uint32_t route = 0;
};

// The band table of K (5120 or 2048); empty for any other K.
std::span<const Q8PairRouteBand> q8_pair_routes(std::int32_t k);

// True for N 1024, K 5120 or 2048 and padded K equal to K (any T).
bool q8_pair_listed(const Q8PairProblem& problem);

// Throws std::invalid_argument "q8 pair: exact problem or column count is
// not admitted" for an unlisted problem or T < 1.
std::uint32_t plan_q8_pair(const Q8PairProblem& problem);

// Exact-tail routes 38..44 map to their MMA prefix route; others unchanged.
std::uint32_t q8_pair_prefix_route(std::uint32_t route);
// Column (token) tile and weight-row tile of a route after prefix mapping.
int q8_pair_column_tile(std::uint32_t route);
int q8_pair_row_tile(std::uint32_t route);
// Whole row and column tiles (and, but for route 0, K = padded K, K % 64 = 0).
bool q8_pair_exact_tiling(std::uint32_t route, const Q8PairProblem& problem);

// The dispatcher's checks, in order, then the route family's launches.
void dispatch_q8_pair(std::uint32_t route, const drelix::Tensor& x, const drelix::Weight& first_weight,
                      const drelix::Weight& second_weight, const drelix::Tensor& first_out,
                      const drelix::Tensor& second_out, cudaStream_t stream);

// Column slices of at most tile x 65535 of a tiled route, each run by the
// route's unit.
void q8_pair_tiled_launch(std::uint32_t route, bool exact, const drelix::Tensor& x,
                          const drelix::Weight& first_weight, const drelix::Weight& second_weight,
                          const drelix::Tensor& first_out, const drelix::Tensor& second_out,
                          cudaStream_t stream);

// Routes 38..44: the prefix of whole column tiles, then the tail.
void q8_pair_exact_tail_launch(std::uint32_t route, const Q8PairProblem& problem, const drelix::Tensor& x,
                               const drelix::Weight& first_weight, const drelix::Weight& second_weight,
                               const drelix::Tensor& first_out, const drelix::Tensor& second_out,
                               cudaStream_t stream);

}  // namespace ops::detail
