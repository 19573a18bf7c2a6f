/*
 * Validates one operand at a time and throws on the first rule it breaks. The vector, matrix and
 * rank-3 checks all run check_operand first, so extents are compared only once type, contiguity
 * and data pointer have passed. The caller supplies the expected extents, and nothing is changed
 * or kept between calls.
 */
#include "ops/sampling/operand_checks.h"

#include <stdexcept>
#include <string>

namespace ops::detail {

namespace {

const char* dtype_name(drelix::DType dtype) {
  switch (dtype) {
    case drelix::DType::BF16:
      return "BF16";
    case drelix::DType::FP32:
      return "FP32";
    case drelix::DType::I32:
      return "I32";
    case drelix::DType::I64:
      return "I64";
    default:
      // Completes the "must be" message for a type without a case here, so the failure still reads
      // as a sentence.
      return "of its element type";
  }
}

// The tail is appended straight to the name, so it has to bring its own leading space.
[[noreturn]] void fail_named(const char* op, const char* name, const char* tail) {
  throw std::invalid_argument(std::string(op) + ": " + name + tail);
}

// Here the name comes last, so kind must end in a space.
[[noreturn]] void fail_shape(const char* op, const char* kind, const char* name) {
  throw std::invalid_argument(std::string(op) + ": " + kind + name);
}

}  // namespace

void fail_operand(const char* op, const char* text) {
  throw std::invalid_argument(std::string(op) + ": " + text);
}

void check_operand(const char* op, const char* name, const drelix::Tensor& t, drelix::DType dtype) {
  if (t.dtype != dtype) {
    throw std::invalid_argument(std::string(op) + ": " + name + " must be " + dtype_name(dtype));
  }
  if (!t.is_contiguous()) fail_named(op, name, " must be contiguous");
  if (t.data == 0) fail_named(op, name, " data must be non-null");
}

void check_vector_operand(const char* op, const char* name, const drelix::Tensor& t, drelix::DType dtype,
                          std::int64_t n) {
  check_operand(op, name, t, dtype);
  // Unused extents must be exactly 1: with n = 8, [8,1,1,1] passes and [8,1,1,2] fails.
  if (t.ne[0] != n || t.ne[1] != 1 || t.ne[2] != 1 || t.ne[3] != 1)
    fail_shape(op, "invalid vector shape for ", name);
}

void check_matrix_operand(const char* op, const char* name, const drelix::Tensor& t, drelix::DType dtype,
                          std::int64_t ne0, std::int64_t ne1) {
  check_operand(op, name, t, dtype);
  if (t.ne[0] != ne0 || t.ne[1] != ne1 || t.ne[2] != 1 || t.ne[3] != 1) {
    fail_shape(op, "invalid matrix shape for ", name);
  }
}

void check_tensor3_operand(const char* op, const char* name, const drelix::Tensor& t, drelix::DType dtype,
                           std::int64_t ne0, std::int64_t ne1, std::int64_t ne2) {
  check_operand(op, name, t, dtype);
  if (t.ne[0] != ne0 || t.ne[1] != ne1 || t.ne[2] != ne2 || t.ne[3] != 1)
    fail_shape(op, "invalid shape for ", name);
}

}  // namespace ops::detail
