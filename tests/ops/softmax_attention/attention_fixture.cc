#include <vector>

namespace ops::test {

// y = H x / 16 with H[i][j] = (-1)^popcount(i & j). Each y[i] sums its 256
// terms in j order; the loops run across i.
std::vector<double> hadamard_rotate(const std::vector<double>& x) {
  static const std::vector<unsigned char> odd = [] {
    std::vector<unsigned char> table(256 * 256);
    for (int j = 0; j < 256; ++j) {
      for (int i = 0; i < 256; ++i) table[j * 256 + i] = __builtin_popcount(i & j) % 2 != 0;
    }
    return table;
  }();
  double y[256] = {};
  for (int j = 0; j < 256; ++j) {
    const double plus = x[j], minus = -x[j];
    for (int i = 0; i < 256; ++i) y[i] += odd[j * 256 + i] ? minus : plus;
  }
  std::vector<double> out(256);
  for (int i = 0; i < 256; ++i) out[i] = y[i] / 16.0;
  return out;
}

}  // namespace ops::test
