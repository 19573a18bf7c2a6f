#pragma once
// Helpers of the ops::linear tests: weights over fake device addresses (for
// checks and path choices that never touch memory), captured calls whose work
// is recorded but never run, the message a failing call throws, and the
// shape-admission setting.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/shape_admission.h"
#include "core/weight_view.h"
#include "device/host_control.h"
#include "device/runtime.h"

namespace linear_test {

inline constexpr std::uint64_t kFakeWeight = 0x100000000000ull;
inline constexpr std::uint64_t kFakeX = 0x200000000000ull;
inline constexpr std::uint64_t kFakeOut = 0x300000000000ull;

struct FakeWeight {
  std::unique_ptr<drelix::ResidentWeightObject> object;
  drelix::Weight weight;
};

inline FakeWeight fake_weight(drelix::QType q, std::int64_t n, std::int64_t k) {
  using drelix::QType;
  using drelix::WeightLayout;
  const WeightLayout layout = q == QType::BF16    ? WeightLayout::Direct
                              : q == QType::FP8   ? WeightLayout::RowScale
                              : q == QType::NVFP4 ? WeightLayout::BlockScale
                              : q == QType::FP32  ? WeightLayout::Direct
                                                  : WeightLayout::RowSplit;
  const std::vector<std::uint64_t> shape{static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(k)};
  FakeWeight f;
  f.object = std::make_unique<drelix::ResidentWeightObject>();
  f.object->encoding = drelix::WeightEncoding(q, layout, shape);
  f.object->device_address = kFakeWeight;
  f.object->weight_divisor = q == QType::NVFP4 ? 2.0f : 0.0f;
  drelix::WeightView view;
  view.shape = shape;
  view.regions.push_back({f.object.get(), 0, f.object->encoding.elements});
  f.weight = drelix::make_native_weight(view, 1.0f);
  return f;
}

// Names of the work the last captured_work call enqueued before it returned
// or threw.
inline std::vector<std::string> last_captured_work() {
  std::vector<std::string> names;
  for (const auto& record : drelix::host::call_log()) {
    if (record.function.find("kernel") != std::string::npos ||
        record.function.find("reference") != std::string::npos) {
      names.push_back(record.function);
    }
  }
  return names;
}

// Names of the work a call enqueues, recorded under stream capture and never
// run. The stream must be idle.
template <class Call>
std::vector<std::string> captured_work(cudaStream_t stream, Call&& call) {
  drelix::host::clear_call_log();
  drelix::host::set_call_log_enabled(true);
  EXPECT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  std::exception_ptr failure;
  try {
    call();
  } catch (...) {
    failure = std::current_exception();
  }
  cudaGraph_t graph = nullptr;
  EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
  if (graph != nullptr) cudaGraphDestroy(graph);
  drelix::host::set_call_log_enabled(false);
  if (failure) std::rethrow_exception(failure);
  return last_captured_work();
}

// The message of the exception `f` throws, or "no exception".
template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// The name of `launcher` in a band list (entries with `name` and `launch`),
// or "not a band".
template <class Bands, class Launcher>
std::string band_name(const Bands& bands, Launcher launcher) {
  for (const auto& entry : bands) {
    if (entry.launch == launcher) return entry.name;
  }
  return "not a band";
}

// Golden route edges: `edges` holds "T:band" pairs; `route(t)` must return
// the named band launcher for each T.
template <class Bands, class Route>
void expect_route_edges(const Bands& bands, const std::string& shape, const char* edges, Route&& route) {
  std::istringstream in(edges);
  for (std::string edge; in >> edge;) {
    const int t = std::stoi(edge.substr(0, edge.find(':')));
    SCOPED_TRACE(shape + " T=" + std::to_string(t));
    EXPECT_EQ(band_name(bands, route(t)), edge.substr(edge.find(':') + 1));
  }
}

// Restores the backend's default admission at scope exit.
struct ExactAdmission {
  ExactAdmission() { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Exact); }
  ~ExactAdmission() { drelix::set_kernel_shape_admission(drelix::ShapeAdmission::Structural); }
};

}  // namespace linear_test
