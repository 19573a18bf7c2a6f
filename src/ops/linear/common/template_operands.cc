#include "ops/linear/common/template_operands.h"

namespace ops::detail {
namespace {

bool aligned(std::uint64_t address, std::uint64_t alignment) {
  return address != 0 && address % alignment == 0;
}

void require(bool condition, const char* message) {
  if (!condition) throw std::invalid_argument(message);
}

}  // namespace

void validate_q4_template_operands(const Q4LinearOperands& o) {
  require(
      o.rows > 0 && o.tokens > 0 && o.k > 0 && o.k % 128 == 0 && o.padded_k >= o.k && o.padded_k % 128 == 0,
      "Q4 templates require positive N/T and K/padded K aligned to 128");
  require(aligned(o.x, 16) && aligned(o.codes, 16) && aligned(o.scales, 4),
          "Q4 templates require aligned activation and weight planes");
}

void validate_q5_template_operands(const Q5LinearOperands& o) {
  require(o.rows > 0 && o.tokens > 0 && o.k > 0 && o.padded_k >= o.k && o.padded_k % 128 == 0,
          "Q5 templates require positive N/K/T and padded K aligned to 128");
  require(aligned(o.x, 16) && aligned(o.codes, 16) && aligned(o.high, 16) && aligned(o.scales, 4),
          "Q5 templates require aligned activation and weight planes");
}

void validate_q6_template_operands(const Q6LinearOperands& o) {
  require(
      o.rows > 0 && o.tokens > 0 && o.k > 0 && o.k % 128 == 0 && o.padded_k >= o.k && o.padded_k % 128 == 0,
      "Q6 templates require positive N/T and K/padded K aligned to 128");
  require(aligned(o.x, 16) && aligned(o.codes, 16) && aligned(o.high, 16) && aligned(o.scales, 4),
          "Q6 templates require aligned activation and weight planes");
}

void validate_q8_template_operands(const Q8LinearOperands& o) {
  require(o.rows > 0 && o.tokens > 0 && o.k > 0 && o.padded_k >= o.k && o.padded_k % 128 == 0,
          "Q8 templates require positive N/K/T and padded K aligned to 128");
  require(aligned(o.x, 16) && aligned(o.codes, 16) && aligned(o.scales, 16),
          "Q8 templates require aligned activation and weight planes");
}

void validate_fp8_template_operands(const Fp8A16Operands& o, std::int32_t static_k) {
  require(o.rows > 0 && o.k > 0 && o.tokens > 0 && o.k % 32 == 0 && aligned(o.x, 16) &&
              aligned(o.codes, 16) && aligned(o.scales, 2),
          "FP8 templates require positive N/K/T and aligned operands");
  require(o.k == static_k, "FP8 template static K does not match operands");
}

void validate_bf16_template_operands(std::int64_t n, std::int64_t k, std::int64_t tokens, std::uint64_t x,
                                     std::uint64_t weight, std::int64_t static_k) {
  require(n > 0 && k > 0 && tokens > 0 && k % 8 == 0 && aligned(x, 16) && aligned(weight, 16),
          "BF16 templates require positive N/K/T and aligned operands");
  require(k == static_k, "BF16 template static K does not match operands");
}

}  // namespace ops::detail
