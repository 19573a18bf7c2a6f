#include "emulation/parity.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "backend/sim/grid_launch.h"
#include "core/numeric_codecs.h"
#include "device/host_control.h"

namespace drelix::emulation {
namespace {

// Parity runs land asynchronous copies at seeded points between issue and
// wait, with warps drifting apart (unless DRELIX_SIM_COPY_LANDING chooses),
// so a stage refilled while other warps still read it fails as surely as
// data read before its wait.
const bool g_seeded_copies = [] {
  if (std::getenv("DRELIX_SIM_COPY_LANDING") == nullptr) sim::set_copy_landing(sim::CopyLanding::Seeded, 1);
  return true;
}();

}  // namespace

DeviceBuffers::DeviceBuffers() {
  EXPECT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  // Parity runs shuffle the order of runnable threads at every scheduling
  // round, so a kernel that depends on an order the hardware does not
  // promise differs from its reference. Tests of the model choose their own.
  sim::set_thread_order_seed(kParityOrderSeed);
}

DeviceBuffers::~DeviceBuffers() {
  cudaStreamSynchronize(stream_);
  for (const Buffer& b : buffers_) {
    if (!b.adopted) cudaFree(b.data);
  }
  cudaStreamDestroy(stream_);
}

void* DeviceBuffers::allocate(std::size_t bytes, const std::string& name) {
  void* data = nullptr;
  EXPECT_EQ(cudaMalloc(&data, bytes == 0 ? 1 : bytes), cudaSuccess);
  std::memset(data, 0, bytes);
  buffers_.push_back(Buffer{data, bytes, name});
  return data;
}

void DeviceBuffers::tolerate(const void* buffer, Element element, double absolute, double relative) {
  for (Buffer& b : buffers_) {
    if (b.data == buffer) {
      b.element = element;
      b.absolute = absolute;
      b.relative = relative;
      return;
    }
  }
  ADD_FAILURE() << "tolerance for an unknown buffer";
}

void DeviceBuffers::compare_only(const void* buffer, std::vector<Range> ranges) {
  for (Buffer& b : buffers_) {
    if (b.data == buffer) {
      b.ranges = std::move(ranges);
      return;
    }
  }
  ADD_FAILURE() << "compared ranges of an unknown buffer";
}

void DeviceBuffers::adopt(const void* data, std::size_t bytes, const std::string& name,
                          std::vector<Range> ranges) {
  for (const Range& r : ranges) {
    if (r.begin > r.end || r.end > bytes) {
      ADD_FAILURE() << "range of " << name << " outside the buffer";
      return;
    }
  }
  if (ranges.empty()) {
    ADD_FAILURE() << "adopted buffer " << name << " without ranges";
    return;
  }
  Buffer b{const_cast<void*>(data), bytes, name};
  b.ranges = std::move(ranges);
  b.adopted = true;
  buffers_.push_back(std::move(b));
}

namespace {

// The bytes a snapshot holds of a buffer: all of them, or an adopted
// buffer's ranges one after another.
template <typename Visit>
void for_each_saved(const void* data, std::size_t bytes, bool adopted,
                    const std::vector<DeviceBuffers::Range>& ranges, Visit&& visit) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  if (!adopted) {
    visit(p, bytes);
    return;
  }
  for (const DeviceBuffers::Range& r : ranges) visit(p + r.begin, r.end - r.begin);
}

}  // namespace

std::vector<std::vector<unsigned char>> DeviceBuffers::snapshot() const {
  std::vector<std::vector<unsigned char>> contents;
  for (const Buffer& b : buffers_) {
    std::vector<unsigned char>& saved = contents.emplace_back();
    for_each_saved(b.data, b.bytes, b.adopted, b.ranges,
                   [&](const unsigned char* p, std::size_t n) { saved.insert(saved.end(), p, p + n); });
  }
  return contents;
}

void DeviceBuffers::restore(const std::vector<std::vector<unsigned char>>& contents) {
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    std::size_t at = 0;
    for_each_saved(buffers_[i].data, buffers_[i].bytes, buffers_[i].adopted, buffers_[i].ranges,
                   [&](unsigned char* p, std::size_t n) {
                     std::memcpy(p, contents[i].data() + at, n);
                     at += n;
                   });
  }
}

namespace {

bool close(double a, double b, double absolute, double relative) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  return std::fabs(a - b) <= absolute + relative * std::fabs(b);
}

}  // namespace

void DeviceBuffers::expect_parity(const std::function<void()>& reference,
                                  const std::function<void()>& emulated) {
  const auto initial = snapshot();
  reference();
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  const auto expected = snapshot();
  restore(initial);
  emulated();
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  // The emulated run's results are compared where they lie, not copied.
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    const Buffer& b = buffers_[i];
    std::size_t mismatches = 0;
    std::ostringstream first;
    auto ranges = b.ranges;
    if (ranges.empty()) ranges.push_back({0, b.bytes, b.element});
    std::size_t saved = 0;  // where an adopted buffer's range starts in its snapshot
    for (const Range& r : ranges) {
      const std::size_t width = r.element == Element::Bf16 ? 2 : (r.element == Element::Fp32 ? 4 : 1);
      const std::size_t end = std::min(r.end, b.bytes);
      const std::size_t shift = b.adopted ? r.begin - saved : 0;
      if (b.adopted) saved += end - r.begin;
      const std::vector<unsigned char>& e = expected[i];
      // a[s] is the buffer's byte s + shift, as e[s] is in the snapshot.
      const unsigned char* a = static_cast<const unsigned char*>(b.data) + shift;
      // Most ranges match bit for bit: one comparison of the whole range.
      if (end <= r.begin || std::memcmp(&e[r.begin - shift], &a[r.begin - shift], end - r.begin) == 0)
        continue;
      for (std::size_t at = r.begin; at + width <= end; at += width) {
        const std::size_t s = at - shift;
        bool same;
        double ev = 0.0;
        double av = 0.0;
        if (r.element == Element::Bf16) {
          std::uint16_t eb;
          std::uint16_t ab;
          std::memcpy(&eb, &e[s], 2);
          std::memcpy(&ab, &a[s], 2);
          ev = bf16_to_float(eb);
          av = bf16_to_float(ab);
          same = eb == ab || close(av, ev, b.absolute, b.relative);
        } else if (r.element == Element::Fp32) {
          float ef;
          float af;
          std::memcpy(&ef, &e[s], 4);
          std::memcpy(&af, &a[s], 4);
          ev = ef;
          av = af;
          same = std::memcmp(&ef, &af, 4) == 0 || close(av, ev, b.absolute, b.relative);
        } else {
          ev = e[s];
          av = a[s];
          same = e[s] == a[s];
        }
        if (!same && mismatches++ == 0) {
          first << "element " << at / width << ": reference " << ev << ", kernel " << av;
        }
      }
    }
    EXPECT_EQ(mismatches, 0u) << "buffer " << b.name << " differs in " << mismatches << " elements; first "
                              << first.str();
  }
}

Tensor tensor(const void* data, DType dtype, std::initializer_list<std::int32_t> shape) {
  return Tensor(reinterpret_cast<std::uint64_t>(data), dtype, shape);
}

void fill_bf16(std::uint16_t* data, std::size_t count, std::mt19937& rng, float low, float high) {
  std::uniform_real_distribution<float> dist(low, high);
  for (std::size_t i = 0; i < count; ++i) data[i] = float_to_bf16(dist(rng));
}

void fill_f32(float* data, std::size_t count, std::mt19937& rng, float low, float high) {
  std::uniform_real_distribution<float> dist(low, high);
  for (std::size_t i = 0; i < count; ++i) data[i] = dist(rng);
}

}  // namespace drelix::emulation
