#include "ops/dynamic_grouped_conv/dgc_checks.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace ops::detail {

bool is_dgc_tensor(const drelix::Tensor& t, std::initializer_list<std::int32_t> extents) {
  if (t.dtype != drelix::DType::BF16 || !t.is_contiguous() || t.data == 0 || t.data % 16 != 0) return false;
  int i = 0;
  for (std::int32_t e : extents) {
    if (t.ne[i++] != e) return false;
  }
  for (; i < 4; ++i) {
    if (t.ne[i] != 1) return false;
  }
  return true;
}

void require_disjoint(const char* op, std::initializer_list<DgcRange> ranges) {
  const std::vector<DgcRange> r(ranges);
  auto end = [](const DgcRange& x) {
    if (x.begin > std::numeric_limits<std::uint64_t>::max() - x.bytes)
      throw std::overflow_error("dynamic grouped conv: operand range overflows");
    return x.begin + x.bytes;
  };
  for (std::size_t i = 0; i < r.size(); ++i) {
    for (std::size_t j = i + 1; j < r.size(); ++j) {
      if (r[i].bytes == 0 || r[j].bytes == 0) continue;
      const std::uint64_t i_end = end(r[i]), j_end = end(r[j]);
      if (r[i].begin < j_end && r[j].begin < i_end)
        throw std::invalid_argument(std::string(op) + ": " + r[i].name + " overlaps " + r[j].name);
    }
  }
}

}  // namespace ops::detail
