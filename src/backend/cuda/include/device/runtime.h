// The cuda backend's device runtime: the real CUDA runtime API.
#pragma once

#include <cuda_runtime.h>

#include "backend/runtime_handles.h"
