/*
 * Compares four tensor extents with the expected ones and throws on the first call that differs,
 * naming the operation and operand but not the extent at fault.
 */
#include "ops/softmax_attention/attention_checks.h"

#include <stdexcept>
#include <string>

namespace ops {

void check_attention_tensor_shape(const drelix::Tensor& t, std::int32_t ne0, std::int32_t ne1,
                                  std::int32_t ne2, std::int32_t ne3, const char* operation,
                                  const char* operand) {
  if (t.ne[0] == ne0 && t.ne[1] == ne1 && t.ne[2] == ne2 && t.ne[3] == ne3) return;
  throw std::invalid_argument(std::string(operation) + ": invalid shape for " + operand);
}

}  // namespace ops
