# The device code of the emulated backend.
#
# The emulated backend builds the product as the cuda backend does: every
# module adds the same .cu launch units and cuda .cc files (DRELIX_KERNELS is
# cuda), and the .cu units of a target compile in the same bundles
# (cmake/CudaBundles.cmake, called first). Here the units and bundles become
# C++ sources, compiled by the host compiler against the emulated device,
# whose headers (cuda_runtime.h, the type headers, device/kernel_launch.h)
# come with the device runtime (src/backend/sim). The device code's
# definition and warning options are the units' own, so they stay out of the
# C++ bundles (cmake/SourceBundles.cmake: device headers define names the
# host sources use otherwise) and their targets' C++ sources keep the
# product's precompiled header.
# With DRELIX_MEMORY_ACCOUNTING the units are also compiled with the
# accounting's instrumentation (DRELIX_ACCOUNTING_DEVICE_OPTIONS).
# DRELIX_EMULATED_DEVICE_LEVEL compiles the units at another optimisation
# level than the rest of the tree: they are most of the tree's compile
# (every instance of every kernel table), and -Og compiles them in about a
# third of the time of -O2 (docs/ci.md has the compile and run figures).

set(DRELIX_EMULATED_DEVICE_LEVEL "" CACHE STRING
    "Optimisation level of the emulated backend's device code (-O0, -Og, -O1, -O2; empty: the tree's)")
if(NOT DRELIX_EMULATED_DEVICE_LEVEL MATCHES "^(|-O0|-Og|-O1|-O2)$")
  message(FATAL_ERROR "DRELIX_EMULATED_DEVICE_LEVEL must be empty, -O0, -Og, -O1 or -O2")
endif()

function(drelix_emulate_cuda_sources)
  drelix_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(units "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.cu$")
        get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
        list(APPEND units "${path}")
      endif()
    endforeach()
    if(units)
      # The warnings device code gives under the host compiler (unroll
      # pragmas, parameters only the device form reads), quiet as in the
      # parity tree (src/backend/sim).
      set(definitions DRELIX_DEVICE_EMULATION=1)
      set(options -Wno-unknown-pragmas -Wno-unused-parameter -Wno-psabi ${DRELIX_EMULATED_DEVICE_LEVEL})
      if(DRELIX_MEMORY_ACCOUNTING)
        list(APPEND definitions DRELIX_MEMORY_ACCOUNTING=1)
        list(APPEND options ${DRELIX_ACCOUNTING_DEVICE_OPTIONS})
      endif()
      set_source_files_properties(${units} TARGET_DIRECTORY ${target} PROPERTIES
        LANGUAGE CXX
        COMPILE_DEFINITIONS "${definitions}"
        COMPILE_OPTIONS "${options}")
    endif()
  endforeach()
endfunction()
