#pragma once
// How an NVFP4 kernel recognises a SwiGLU policy of the calling unit (the
// policies themselves belong to linear_swiglu):
// - an epilogue with kSwiGluPairs finishes gate and up sums that one thread
//   holds: apply_pair(gate, up) gives silu(gate) x up in FP32 (GEMV, SIMT
//   and sliced-K kernels), with rows that pair gate row p and up row
//   p + half.
// (The A4 MMA kernel takes the token-major SwiGLU as a token-tile epilogue,
// the hook of the FP8 A8 kernel.)

#include <type_traits>

namespace ops::detail {

template <typename Epilogue, typename = void>
inline constexpr bool kNvfp4SwiGluPairs = false;
template <typename Epilogue>
inline constexpr bool kNvfp4SwiGluPairs<Epilogue, std::void_t<decltype(Epilogue::kSwiGluPairs)>> =
    Epilogue::kSwiGluPairs;

}  // namespace ops::detail
