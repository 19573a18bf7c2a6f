// A test fixture for GPU operations on the host backend: every test starts
// from reset runtime controls with one non-blocking stream, and ends with the
// stream drained and destroyed, shape admission back to its permissive
// default and the controls reset again.
#pragma once

#include <gtest/gtest.h>

#include "core/shape_admission.h"
#include "device/host_control.h"
#include "device/runtime.h"

namespace drelix::testing {

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    cudaStreamSynchronize(stream_);
    cudaStreamDestroy(stream_);
    set_kernel_shape_admission(ShapeAdmission::Structural);
    host::reset_controls();
  }

  cudaStream_t stream_ = nullptr;
};

}  // namespace drelix::testing
