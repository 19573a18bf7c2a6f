// The codecs against ml_dtypes: every code of every format decoded, and the
// neighbourhoods and rounding midpoints of every BF16, FP16, E4M3 and E2M1
// value encoded into all four formats.
#include "core/numeric_codecs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/codec_inputs.h"
#include "test_paths.h"

namespace drelix {
namespace {

// Compares representations instead of values, so 0.0 and -0.0 differ, which == would hide.
std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// What the oracle script returns: first the code of each input in every format, at the input's
// index, then the decoded value of every code, at the code's index.
struct Oracle {
  std::vector<std::uint16_t> bf16, fp16;
  std::vector<std::uint8_t> e4m3, e2m1;
  std::vector<float> bf16_values, fp16_values, e4m3_values, e2m1_values;
};

// Copies the next count elements out of bytes and moves at past them. A failed ASSERT_LE returns
// from take alone, leaving out and at unchanged, and run_oracle carries on with the next array;
// the tests therefore check sizes of their own.
template <class T>
void take(const std::string& bytes, std::size_t& at, std::vector<T>& out, std::size_t count) {
  ASSERT_LE(at + count * sizeof(T), bytes.size());
  out.resize(count);
  std::memcpy(out.data(), bytes.data() + at, count * sizeof(T));
  at += count * sizeof(T);
}

// Passes the inputs to the Python oracle as raw native floats in a temporary file and reads its
// answer from a second one. The process id in the names keeps test processes running at the same
// time from overwriting each other's files.
Oracle run_oracle(const std::vector<float>& in) {
  const std::string dir = ::testing::TempDir();
  const std::string stem = dir + "/codecs_" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, which flushes the data to disk before the script opens
    // it.
    std::ofstream f(stem + ".in", std::ios::binary);
    f.write(reinterpret_cast<const char*>(in.data()),
            static_cast<std::streamsize>(in.size() * sizeof(float)));
  }
  const std::string cmd = std::string(DRELIX_VENV_PYTHON) + " " + DRELIX_SOURCE_DIR +
                          "/tests/core/numeric_codecs_oracle.py " + stem + ".in " + stem + ".out";
  // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(stem + ".out", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove((stem + ".in").c_str());
  std::remove((stem + ".out").c_str());
  Oracle o;
  std::size_t at = 0;
  // The file has no headers, so the order and element types of these calls are the format and must
  // match what the script writes.
  take(bytes, at, o.bf16, in.size());
  take(bytes, at, o.fp16, in.size());
  take(bytes, at, o.e4m3, in.size());
  take(bytes, at, o.e2m1, in.size());
  take(bytes, at, o.bf16_values, 65536);
  take(bytes, at, o.fp16_values, 65536);
  take(bytes, at, o.e4m3_values, 256);
  take(bytes, at, o.e2m1_values, 16);
  // Leftover bytes mean that script and reader disagree about the layout.
  EXPECT_EQ(at, bytes.size());
  return o;
}

// Same value bits, or both NaN with the same sign.
bool same_float(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) {
    return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  }
  return bits_of(a) == bits_of(b);
}

class NumericCodecsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one run of the script. They must treat
  // inputs_ and oracle_ as read-only.
  static void SetUpTestSuite() {
    inputs_ = new std::vector<float>(codec_test_inputs());
    oracle_ = new Oracle(run_oracle(*inputs_));
  }
  static void TearDownTestSuite() {
    delete inputs_;
    delete oracle_;
  }
  static std::vector<float>* inputs_;
  static Oracle* oracle_;
};

std::vector<float>* NumericCodecsTest::inputs_ = nullptr;
Oracle* NumericCodecsTest::oracle_ = nullptr;

TEST_F(NumericCodecsTest, DecodesEveryCode) {
  const Oracle& o = *oracle_;
  // This array is the last one read from the oracle's file.
  ASSERT_EQ(o.e2m1_values.size(), 16u);
  int failures = 0;
  // The limit is tested once per code and a code can fail in two formats, so a count of 9 can
  // still become 11 before the loop stops.
  for (std::uint32_t c = 0; c < 0x10000 && failures < 10; ++c) {
    const auto code = static_cast<std::uint16_t>(c);
    if (!same_float(bf16_to_float(code), o.bf16_values[c])) {
      ADD_FAILURE() << "bf16 code " << c;
      ++failures;
    }
    if (!same_float(fp16_to_float(code), o.fp16_values[c])) {
      ADD_FAILURE() << "fp16 code " << c;
      ++failures;
    }
  }
  for (int c = 0; c < 256; ++c) {
    EXPECT_TRUE(same_float(e4m3_to_float(static_cast<std::uint8_t>(c)), o.e4m3_values[c]))
        << "e4m3 code " << c;
  }
  for (int c = 0; c < 16; ++c) {
    EXPECT_TRUE(same_float(e2m1_to_float(static_cast<std::uint8_t>(c)), o.e2m1_values[c]))
        << "e2m1 code " << c;
  }
}

TEST_F(NumericCodecsTest, EncodesNeighbourhoodsAndMidpointsLikeTheOracle) {
  const Oracle& o = *oracle_;
  const auto& in = *inputs_;
  ASSERT_EQ(o.bf16.size(), in.size());
  int failures = 0;
  // Prints the first 20 mismatches but counts every one, so the final check reports the true
  // total.
  auto fail = [&](const char* format, float v, unsigned got, unsigned want) {
    if (failures++ < 20) {
      ADD_FAILURE() << format << " of " << v << " (bits 0x" << std::hex << bits_of(v) << "): got 0x" << got
                    << ", want 0x" << want;
    }
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float v = in[i];
    if (std::isnan(v)) continue;  // NaN rules are checked below
    if (float_to_bf16(v) != o.bf16[i]) fail("bf16", v, float_to_bf16(v), o.bf16[i]);
    if (float_to_fp16(v) != o.fp16[i]) fail("fp16", v, float_to_fp16(v), o.fp16[i]);
    // ml_dtypes overflows E4M3 to NaN; ours saturates to the largest finite.
    unsigned want_e4m3 = o.e4m3[i];
    // Masking the sign catches both NaN codes, 0x7f and 0xff. For 1e6 the expected code becomes
    // 0x7e (448), for -1e6 it becomes 0xfe (-448).
    if ((want_e4m3 & 0x7fu) == 0x7fu) want_e4m3 = (std::signbit(v) ? 0x80u : 0u) | 0x7eu;
    if (float_to_e4m3(v) != want_e4m3) fail("e4m3", v, float_to_e4m3(v), want_e4m3);
    if (float_to_e2m1(v) != o.e2m1[i]) fail("e2m1", v, float_to_e2m1(v), o.e2m1[i]);
  }
  EXPECT_EQ(failures, 0);
}

TEST(NumericCodecsRules, SpecialValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Every NaN encodes to one positive code; the sign is dropped.
  EXPECT_EQ(float_to_bf16(nan), 0x7fff);
  EXPECT_EQ(float_to_bf16(-nan), 0x7fff);
  EXPECT_EQ(float_to_fp16(-nan), 0x7fff);
  // The largest finite value is 65504, and the next step would be 65536. 65520 lies exactly
  // halfway and the tie goes to the even code, infinity, while 65519 still rounds down to 65504.
  EXPECT_EQ(float_to_fp16(65520.0f), 0x7c00);  // rounds past the largest finite
  EXPECT_EQ(float_to_fp16(65519.0f), 0x7bff);
  EXPECT_EQ(float_to_e4m3(nan), 0x7f);
  EXPECT_EQ(float_to_e4m3(-nan), 0x7f);
  EXPECT_EQ(float_to_e4m3(inf), 0x7e);
  EXPECT_EQ(float_to_e4m3(-inf), 0xfe);
  EXPECT_EQ(float_to_e4m3(1e6f), 0x7e);
  EXPECT_TRUE(std::isnan(e4m3_to_float(0xff)));
  EXPECT_EQ(e4m3_to_float(0x7e), 448.0f);
  EXPECT_EQ(e4m3_to_float(0x01), 0.001953125f);  // smallest subnormal, 2^-9
  // E2M1 has neither NaN nor infinity, so both land on the largest magnitude, 6: 0x7 for NaN and
  // 0xf for negative infinity.
  EXPECT_EQ(float_to_e2m1(nan), 0x7);
  EXPECT_EQ(float_to_e2m1(-inf), 0xf);
  // The smallest nonzero magnitude is 0.5, so anything below 0.25 rounds to zero and keeps its
  // sign.
  EXPECT_EQ(float_to_e2m1(-0.2f), 0x8);  // negative zero
  // Even refers to the low bit of the code: 2 is 0x4 and 3 is 0x5, just as 4 is 0x6 and 6 is 0x7.
  EXPECT_EQ(float_to_e2m1(2.5f), 0x4);   // tie between 2 and 3 goes to even (2)
  EXPECT_EQ(float_to_e2m1(5.0f), 0x6);   // tie between 4 and 6 goes to even (4)
  EXPECT_EQ(e2m1_to_float(0xf7), 6.0f);  // high nibble ignored
}

}  // namespace
}  // namespace drelix
