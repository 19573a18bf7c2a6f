// The shape tables of the BF16 and integer linear formats, in row order.
// Their route functions are generated from the formats' routes tables
// (<format>/<format>_routes.cc).
#include "ops/linear/linear_route_table.h"

namespace ops::detail {

std::span<const LinearShapeRoute> bf16_linear_shapes() {
  static constexpr LinearShapeRoute kRows[] = {
      {14336, 5120, bf16_route_n14336_k5120},
      {5120, 6144, bf16_route_n5120_k6144},
      {256, 5120, bf16_route_n256_k5120},
  };
  return kRows;
}

std::span<const LinearShapeRoute> q4_linear_shapes() {
  static constexpr LinearShapeRoute kRows[] = {
      {1024, 5120, q4_route_n1024_k5120},     {4096, 5120, q4_route_n4096_k5120},
      {5120, 6144, q4_route_n5120_k6144},     {6144, 5120, q4_route_n6144_k5120},
      {7168, 5120, q4_route_n7168_k5120},     {34816, 5120, q4_route_n34816_k5120},
      {131072, 5120, q4_route_n131072_k5120}, {131072, 2048, q4_route_n131072_k2048},
      {3456, 1152, q4_route_n3456_k1152},     {4304, 1152, q4_route_n4304_k1152},
  };
  return kRows;
}

std::span<const LinearShapeRoute> q5_linear_shapes() {
  static constexpr LinearShapeRoute kRows[] = {
      {1024, 5120, q5_route_n1024_k5120},   {6144, 5120, q5_route_n6144_k5120},
      {7168, 5120, q5_route_n7168_k5120},   {5120, 6144, q5_route_n5120_k6144},
      {5120, 17408, q5_route_n5120_k17408}, {1152, 1152, q5_route_n1152_k1152},
      {1152, 4304, q5_route_n1152_k4304},
  };
  return kRows;
}

std::span<const LinearShapeRoute> q6_linear_shapes() {
  static constexpr LinearShapeRoute kRows[] = {
      {248320, 5120, q6_route_n248320_k5120},
      {248320, 2048, q6_route_n248320_k2048},
      {1152, 1536, q6_route_n1152_k1536},
  };
  return kRows;
}

std::span<const LinearShapeRoute> q8_linear_shapes() {
  static constexpr LinearShapeRoute kRows[] = {
      {1024, 2048, q8_route_n1024_k2048},     {1024, 5120, q8_route_n1024_k5120},
      {2048, 4096, q8_route_n2048_k4096},     {2048, 4608, q8_route_n2048_k4608},
      {2048, 16384, q8_route_n2048_k16384},   {4608, 4608, q8_route_n4608_k4608},
      {5120, 4608, q8_route_n5120_k4608},     {5120, 6144, q8_route_n5120_k6144},
      {5120, 10240, q8_route_n5120_k10240},   {5120, 17408, q8_route_n5120_k17408},
      {5120, 25600, q8_route_n5120_k25600},   {6144, 5120, q8_route_n6144_k5120},
      {9216, 2048, q8_route_n9216_k2048},     {12288, 2048, q8_route_n12288_k2048},
      {14336, 5120, q8_route_n14336_k5120},   {34816, 5120, q8_route_n34816_k5120},
      {248320, 5120, q8_route_n248320_k5120},
  };
  return kRows;
}

}  // namespace ops::detail
