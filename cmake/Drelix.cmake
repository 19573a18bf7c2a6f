# Build helpers shared by every module.

set(DRELIX_WARNINGS -Wall -Wextra)

# The host backend's reference operations call std::fma at every rounding
# point they state. Without the FMA instructions each call goes through libm
# and keeps the loops around it from vectorising; with them and with
# contraction off (no FMA the source does not write) the results are the same
# bits, computed about twice as fast. Only where the building machine runs
# FMA code, which is where the host build's tests run.
set(DRELIX_HOST_REFERENCE_FLAGS -ffp-contract=off)
if(DRELIX_BACKEND STREQUAL "host" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckCXXSourceRuns)
  set(CMAKE_REQUIRED_FLAGS -mfma)
  check_cxx_source_runs("int main() { return __builtin_cpu_supports(\"fma\") ? 0 : 1; }" DRELIX_HOST_RUNS_FMA)
  unset(CMAKE_REQUIRED_FLAGS)
  if(DRELIX_HOST_RUNS_FMA)
    list(APPEND DRELIX_HOST_REFERENCE_FLAGS -mfma)
  endif()
  set(CMAKE_REQUIRED_FLAGS -mavx512f)
  check_cxx_source_runs("int main() { return __builtin_cpu_supports(\"avx512f\") ? 0 : 1; }" DRELIX_HOST_RUNS_AVX512)
  unset(CMAKE_REQUIRED_FLAGS)
  if(DRELIX_HOST_RUNS_FMA AND DRELIX_HOST_RUNS_AVX512)
    list(APPEND DRELIX_HOST_REFERENCE_FLAGS -mavx512f)
  endif()
endif()

# Appends to OUT every build-system target defined in DIR and below it.
function(drelix_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    drelix_collect_targets("${sub}" sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Splits the sources of TARGET for bundling: sets MEMBERS_OUT to those below
# the folder ROOT of the checkout that compile as LANGUAGE (CXX: .cc files
# and .cu files compiled by the host compiler; CUDA: the other .cu files)
# with no compile properties of their own, as paths from the top of the
# checkout, in path order, and KEPT_OUT to the other sources. A source with
# properties of its own keeps them by compiling outside a bundle.
function(drelix_bundle_members target root language members_out kept_out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(members "")
  set(kept "")
  if(NOT sources)
    set(sources "")
  endif()
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${path}")
    set(kind "")
    if(path MATCHES "\\.cc$")
      set(kind CXX)
    elseif(path MATCHES "\\.cu$")
      get_source_file_property(kind "${path}" TARGET_DIRECTORY ${target} LANGUAGE)
      if(NOT kind STREQUAL "CXX")
        set(kind CUDA)
      endif()
    endif()
    set(own FALSE)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                     SKIP_PRECOMPILE_HEADERS SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value "${path}" TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(kind STREQUAL language AND rel MATCHES "^${root}/" AND NOT own)
      list(APPEND members "${rel}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  list(SORT members)
  set(${members_out} "${members}" PARENT_SCOPE)
  set(${kept_out} "${kept}" PARENT_SCOPE)
endfunction()

# Adds every directory below ROOT that holds a CMakeLists.txt, in sorted order.
# A module's CMakeLists.txt never calls add_subdirectory itself.
function(drelix_add_module_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       LIST_DIRECTORIES false "${PROJECT_SOURCE_DIR}/${root}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir "${list_file}" DIRECTORY)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
    add_subdirectory("${dir}" "${PROJECT_BINARY_DIR}/${rel}")
  endforeach()
endfunction()

# The options of the control code in the sanitized trees (see drelix_library):
# -Og, and every AddressSanitizer check a call into the sanitizer's runtime
# rather than inline code (the same checks and reports, a seventh less compile
# time; the control code is not where the tests spend their time).
# With DRELIX_SANITIZED_CONTROL_CODE only the control code is sanitized: its
# options add the sanitizers, and its libraries give the executables that
# link them the sanitizer runtimes (DRELIX_CONTROL_CODE_LINK_OPTIONS).
set(DRELIX_CONTROL_CODE_LINK_OPTIONS "")
if(DRELIX_ADDRESS_SANITIZER OR DRELIX_DEVICE_EMULATION)
  set(DRELIX_CONTROL_CODE_OPTIONS -Og --param=asan-instrumentation-with-call-threshold=0)
elseif(DRELIX_SANITIZED_CONTROL_CODE)
  set(DRELIX_CONTROL_CODE_OPTIONS ${drelix_sanitizers} -Og --param=asan-instrumentation-with-call-threshold=0)
  set(DRELIX_CONTROL_CODE_LINK_OPTIONS ${drelix_sanitizer_links})
else()
  set(DRELIX_CONTROL_CODE_OPTIONS "")
endif()

# drelix_library(NAME [SOURCES ...] [GLOB] [DEPS ...] [PUBLIC_DEPS ...])
# Creates the static library drelix_<NAME>. GLOB adds every *.cc of the
# current directory (not recursive). Includes are rooted at src/.
function(drelix_library name)
  cmake_parse_arguments(ARG "GLOB" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(ARG_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
    list(APPEND sources ${globbed})
  endif()
  if(NOT sources)
    # A module whose sources have not landed yet (or a header-only one).
    add_library(drelix_${name} INTERFACE)
    target_include_directories(drelix_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(drelix_${name} INTERFACE ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
    return()
  endif()
  add_library(drelix_${name} STATIC ${sources})
  set_property(GLOBAL APPEND PROPERTY DRELIX_LIBRARIES drelix_${name})
  target_include_directories(drelix_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(drelix_${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${DRELIX_WARNINGS}>)
  # The sanitized trees compile the control code (everything outside the
  # compute layers: ops, core, backends) at -Og, a quarter less compile time
  # than -O1 under AddressSanitizer; the arithmetic the tests spend their time
  # in keeps -O1. Both trees decide by the same rule, so they still share
  # their compiler cache entries.
  file(RELATIVE_PATH module "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(DRELIX_CONTROL_CODE_OPTIONS AND NOT module MATCHES "^src/(ops|core|backend)(/|$)")
    target_compile_options(drelix_${name} PRIVATE ${DRELIX_CONTROL_CODE_OPTIONS})
    target_link_options(drelix_${name} INTERFACE ${DRELIX_CONTROL_CODE_LINK_OPTIONS})
  endif()
  target_link_libraries(drelix_${name} PUBLIC ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
endfunction()

# The standard headers most product units include, compiled once per build
# tree into a precompiled header that the libraries' C++ sources load:
# parsing them was about a third of a product object's compile. The header
# is built by a target of its own in the top directory, with the libraries'
# flags; only headers outside the checkout go in, so every tree and clone
# compiles the same one. Third-party headers stay out: most units do not use
# them, and a larger header costs every unit to load.
# The sources name it through an include folder (-include product_pch.hxx)
# rather than by its path: the compiler cache then sees plain compiles, whose
# preprocessed text, without the include folders, is the same in the host
# and cuda trees, so the cuda tree keeps taking the host tree's objects. (A
# precompiled header named by path makes the cache hash every include
# folder, which the two trees do not share.)
# The sanitized trees' control code, compiled with options of its own,
# loads a second header compiled with those options (the compiler refuses a
# header compiled at another optimisation level).
set(DRELIX_PRODUCT_PCH_DIR "${PROJECT_BINARY_DIR}/generated/product_pch")
set(DRELIX_CONTROL_PCH_DIR "${PROJECT_BINARY_DIR}/generated/control_pch")

# Creates the header target NAME whose compiled header folder DIR holds
# product_pch.hxx, compiled with the warnings and OPTIONS.
function(drelix_add_pch_variant name dir)
  set(stub "${dir}/product_pch_stub.cc")
  file(CONFIGURE OUTPUT "${stub}" CONTENT "// generated by cmake/Drelix.cmake, do not edit\n")
  add_library(${name} OBJECT EXCLUDE_FROM_ALL "${stub}")
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${DRELIX_WARNINGS}> ${ARGN})
  target_precompile_headers(${name} PRIVATE
    <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstring> <filesystem> <functional>
    <limits> <map> <memory> <mutex> <optional> <span> <sstream> <stdexcept> <string> <string_view>
    <unordered_map> <utility> <variant> <vector>)
  set(built "${PROJECT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx")
  file(CREATE_LINK "${built}" "${dir}/product_pch.hxx" SYMBOLIC)
  file(CREATE_LINK "${built}.gch" "${dir}/product_pch.hxx.gch" SYMBOLIC)
endfunction()

function(drelix_add_product_pch)
  drelix_add_pch_variant(drelix_product_pch "${DRELIX_PRODUCT_PCH_DIR}")
  if(DRELIX_CONTROL_CODE_OPTIONS)
    drelix_add_pch_variant(drelix_control_pch "${DRELIX_CONTROL_PCH_DIR}" ${DRELIX_CONTROL_CODE_OPTIONS})
  endif()
endfunction()

# Gives the C++ sources of every library made by drelix_library the product
# precompiled header, once all modules are added: the control code's own
# header to the libraries with the control code's options, the plain one to
# those with no options but the warnings. A library or a source with other
# compile options of its own (the reference operations' floating-point
# flags) compiles without it: the compiler would refuse a header compiled
# with other options. So does a source marked SKIP_PRECOMPILE_HEADERS.
function(drelix_use_product_pch)
  if(NOT TARGET drelix_product_pch)
    return()
  endif()
  # Every target starts from the top directory's options (the sanitizers in
  # the sanitized trees), as the headers' targets do.
  get_property(plain DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY COMPILE_OPTIONS)
  list(APPEND plain "$<$<COMPILE_LANGUAGE:CXX>:${DRELIX_WARNINGS}>")
  get_property(libraries GLOBAL PROPERTY DRELIX_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_target_property(options ${library} COMPILE_OPTIONS)
    if("${options}" STREQUAL "${plain}")
      set(header drelix_product_pch)
      set(dir "${DRELIX_PRODUCT_PCH_DIR}")
    elseif(DRELIX_CONTROL_CODE_OPTIONS AND "${options}" STREQUAL "${plain};${DRELIX_CONTROL_CODE_OPTIONS}")
      set(header drelix_control_pch)
      set(dir "${DRELIX_CONTROL_PCH_DIR}")
    else()
      continue()
    endif()
    get_target_property(sources ${library} SOURCES)
    get_target_property(source_dir ${library} SOURCE_DIR)
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
      get_source_file_property(own_options "${path}" TARGET_DIRECTORY ${library} COMPILE_OPTIONS)
      get_source_file_property(skip "${path}" TARGET_DIRECTORY ${library} SKIP_PRECOMPILE_HEADERS)
      if(NOT own_options AND NOT skip AND path MATCHES "\\.cc$")
        set_source_files_properties("${path}" TARGET_DIRECTORY ${library} PROPERTIES
          INCLUDE_DIRECTORIES "${dir}"
          COMPILE_OPTIONS "-Winvalid-pch;-include;product_pch.hxx"
          OBJECT_DEPENDS "${PROJECT_BINARY_DIR}/CMakeFiles/${header}.dir/cmake_pch.hxx.gch")
      endif()
    endforeach()
  endforeach()
endfunction()

# Test code (the test executables' own sources) is compiled at -Og in the
# optimised build: a sixth faster than -O1 on the largest test sources and a
# third faster than -O2, with no slower test runs (their time is spent in the
# libraries, which keep the build's optimisation). The sanitized builds
# compile everything at -O1 already.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT DRELIX_ADDRESS_SANITIZER AND NOT DRELIX_DEVICE_EMULATION)
  set(DRELIX_TEST_OPTIMIZATION -Og)
else()
  set(DRELIX_TEST_OPTIMIZATION "")
endif()

# The test paths header (source tree, shared data, project Python), kept out
# of the compile command lines: an absolute path there differs between
# checkouts and would keep every test object out of the compiler cache.
set(DRELIX_TEST_PATHS_DIR "${PROJECT_BINARY_DIR}/generated/test_paths")
set(DRELIX_TEST_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
include("${CMAKE_CURRENT_LIST_DIR}/TestPaths.cmake")

# GoogleTest and the standard headers nearly every test source reaches,
# compiled once per build tree into a precompiled header that every test
# executable reuses: parsing GoogleTest alone was about a third of a test
# object's compile. The header is built by an executable target so that its
# flags (-fPIE, the test optimisation, GoogleTest's definitions) are exactly
# those of the test executables, or the compiler would refuse it. Only
# headers outside the checkout go in: the compiler cache then gives every
# clone the same compiled header, and the test objects using it hit too (with
# the sloppiness scripts/build.sh sets).
# Called once, from the top directory (cmake/Dependencies.cmake), so the
# compiled header's path in every tree is the same.
set(DRELIX_TEST_PCH_HEADERS
  <gtest/gtest.h> <algorithm> <atomic> <cmath> <cstdint> <cstring> <functional> <map> <memory>
  <mutex> <numeric> <optional> <span> <stdexcept> <string> <variant> <vector>)

# Larger variants of that header for the test targets whose every source
# parses the heavy headers they add (the engine's and the Program's headers,
# the JSON and HTTP libraries): parsed once per tree instead of once per
# object, about 1 to 4 s of each such object's compile. Loading a variant
# costs more than the first header, so a target takes one only when all its
# sources reach its headers (cmake/test_pch_variants.py chooses, at
# configure time, the last variant listed that fits), and no source then
# parses a header it did not parse before. The variants hold headers of the
# checkout, found through include folders given relative to the build tree
# (../src): the compiled header names them by those paths, the same in every
# clone, so it still comes from the compiler cache in a fresh clone and the
# objects using it still hit. DRELIX_TEST_PCH_LIBS_<variant> are the imported
# libraries whose definitions its headers need (those of the targets that use
# the headers).
set(DRELIX_TEST_PCH_VARIANTS json model program serve)
# The sanitized trees build the emulation tests, whose objects spend their
# time generating code rather than parsing these headers, and two load
# tests: there a variant costs more to compile (21 CPU s for the Program's)
# than the one object that would take it saves (4 s).
if(DRELIX_ADDRESS_SANITIZER OR DRELIX_DEVICE_EMULATION)
  set(DRELIX_TEST_PCH_VARIANTS "")
endif()
set(DRELIX_TEST_PCH_HEADERS_json <nlohmann/json.hpp>)
set(DRELIX_TEST_PCH_HEADERS_model <runtime/engine/public/startup.h> <models/qwen3_5/loading/model_weights.h>)
set(DRELIX_TEST_PCH_HEADERS_program ${DRELIX_TEST_PCH_HEADERS_model}
  <models/qwen3_5/execution/vision/vision_session.h> <models/qwen3_5/program/facade/program.h>
  <models/qwen3_5/program/facade/program_impl.h>)
set(DRELIX_TEST_PCH_HEADERS_serve <nlohmann/json.hpp> <httplib.h> <runtime/engine/public/startup.h> <runtime/engine/engine.h>)
set(DRELIX_TEST_PCH_LIBS_serve PkgConfig::HTTPLIB)

# Creates the header target NAME of the test executables with HEADERS.
function(drelix_add_test_pch_target name)
  set(stub "${PROJECT_BINARY_DIR}/generated/test_pch/test_pch_main.cc")
  file(CONFIGURE OUTPUT "${stub}" CONTENT "// generated by cmake/Drelix.cmake, do not edit\nint main() { return 0; }\n")
  add_executable(${name} EXCLUDE_FROM_ALL "${stub}")
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${DRELIX_WARNINGS}> ${DRELIX_TEST_OPTIMIZATION})
  target_link_libraries(${name} PRIVATE GTest::gtest)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

function(drelix_add_test_pch)
  drelix_add_test_pch_target(drelix_test_pch ${DRELIX_TEST_PCH_HEADERS})
  foreach(variant IN LISTS DRELIX_TEST_PCH_VARIANTS)
    drelix_add_test_pch_target(drelix_test_pch_${variant} ${DRELIX_TEST_PCH_HEADERS}
                               ${DRELIX_TEST_PCH_HEADERS_${variant}})
    target_link_libraries(drelix_test_pch_${variant} PRIVATE ${DRELIX_TEST_PCH_LIBS_${variant}})
  endforeach()
endfunction()

# Gives each test target that reuses the first test header the variant
# cmake/test_pch_variants.py chooses for it, once all modules are added and
# their sources bundled (a bundle reaches what its members reach).
function(drelix_use_test_pch)
  if(NOT TARGET drelix_test_pch OR NOT DRELIX_TEST_PCH_VARIANTS)
    return()
  endif()
  # The include folders of the libraries below the checkout, where the
  # variants' headers are found; the variants are given them relative to
  # the build tree.
  set(dirs "${PROJECT_SOURCE_DIR}/src")
  get_property(libraries GLOBAL PROPERTY DRELIX_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_target_property(library_dirs ${library} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(dir IN LISTS library_dirs)
      string(FIND "${dir}" "${PROJECT_SOURCE_DIR}/" at)
      if(at EQUAL 0 AND NOT dir MATCHES "\\$<")
        list(APPEND dirs "${dir}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(flags "")
  foreach(dir IN LISTS dirs)
    file(RELATIVE_PATH rel "${PROJECT_BINARY_DIR}" "${dir}")
    list(APPEND flags "-I${rel}")
  endforeach()
  set(manifest "")
  foreach(variant IN LISTS DRELIX_TEST_PCH_VARIANTS)
    target_compile_options(drelix_test_pch_${variant} PRIVATE ${flags})
    string(REGEX REPLACE "[<>]" "" headers "${DRELIX_TEST_PCH_HEADERS_${variant}}")
    list(JOIN headers "\t" headers)
    string(APPEND manifest "variant\t${variant}\t${headers}\n")
  endforeach()
  drelix_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  set(users "")
  foreach(target IN LISTS targets)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT reused STREQUAL "drelix_test_pch")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(target_dirs ${target} INCLUDE_DIRECTORIES)
    set(paths "")
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
      if(path MATCHES "\\.(cc|cpp|cxx)$")
        list(APPEND paths "${path}")
      endif()
    endforeach()
    set(lookup "")
    foreach(dir IN LISTS target_dirs dirs)
      if(NOT dir MATCHES "\\$<")
        list(APPEND lookup "${dir}")
      endif()
    endforeach()
    list(APPEND lookup "${PROJECT_SOURCE_DIR}")
    string(APPEND manifest "target\t${target}\t${lookup}\t${paths}\n")
    list(APPEND users ${target})
  endforeach()
  set(dir "${PROJECT_BINARY_DIR}/generated/test_pch")
  file(WRITE "${dir}/variants.txt" "${manifest}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/test_pch_variants.py" "${dir}/variants.txt"
            "${dir}/variants.cmake"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake/test_pch_variants.py failed")
  endif()
  include("${dir}/variants.cmake")
  foreach(target IN LISTS users)
    if(drelix_test_pch_${target})
      set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM drelix_test_pch_${drelix_test_pch_${target}})
    endif()
  endforeach()
endfunction()

# drelix_test_objects(NAME SOURCES ... [DEPS ...] [INCLUDES ...])
# Test fixture sources that several test executables share, compiled once
# into an object library with the test executables' flags and precompiled
# header (position-independent as executables are: the header's -fPIE must
# match). A test lists NAME in its DEPS to get the objects; an object library
# linked through another one gives its usage requirements but not its
# objects, so a test lists each fixture it uses. INCLUDES are public.
function(drelix_test_objects name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INCLUDES" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests"
                             "${DRELIX_TEST_PATHS_DIR}")
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE}
                         $<$<COMPILE_LANGUAGE:CXX>:${DRELIX_WARNINGS}> ${DRELIX_TEST_OPTIMIZATION})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gtest)
  target_precompile_headers(${name} REUSE_FROM drelix_test_pch)
endfunction()

# drelix_test(NAME [SOURCES ...] [DEPS ...] [LABELS ...] [TIMEOUT s] [COST s])
# One GoogleTest executable, registered with CTest test by test (each test
# runs in a process of its own, so tests of one executable share no process
# state). COST, about the seconds of its longest test, lets a parallel CTest
# start the long tests first when it has no timings of earlier runs (a cold
# CI run), so they do not end the run alone. A layer's folders may add their
# tests to one executable made in the layer's folder (drelix_test_sources).
function(drelix_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_include_directories(test_${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests"
                             "${DRELIX_TEST_PATHS_DIR}")
  target_compile_options(test_${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${DRELIX_WARNINGS}>
                         ${DRELIX_TEST_OPTIMIZATION})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_precompile_headers(test_${name} REUSE_FROM drelix_test_pch)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST} LABELS "${ARG_LABELS}")
endfunction()

# drelix_load_test(TARGET): a test executable of the load tests. The target
# load_tests builds them all (the sanitized tree's, scripts/asan-load.sh). In
# the plain trees the executable links LeakSanitizer's runtime, which needs
# no instrumentation of the code it checks: a test process that still holds
# an unreachable allocation at exit fails. The sanitized trees check leaks
# with AddressSanitizer's own runtime.
add_custom_target(load_tests)
function(drelix_load_test target)
  add_dependencies(load_tests ${target})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT DRELIX_ADDRESS_SANITIZER AND NOT DRELIX_DEVICE_EMULATION
     AND NOT DRELIX_SANITIZED_CONTROL_CODE)
    target_link_options(${target} PRIVATE -fsanitize=leak)
  endif()
endfunction()

# drelix_test_sources(NAME SOURCES ... [DEPS ...])
# Adds the tests of the current folder to test_NAME, the executable that a
# folder above made with drelix_test: the sources of a whole layer then
# compile in full bundles (each object pays GoogleTest's and the compiled
# header's load once) and link once. They take its labels, cost and timeout,
# so only tests alike in those, and in the libraries they load at start
# (the media libraries make a test process start about twenty times slower),
# share an executable.
function(drelix_test_sources name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  target_sources(test_${name} PRIVATE ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS})
endfunction()
