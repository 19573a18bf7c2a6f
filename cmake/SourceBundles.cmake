# C++ sources compiled in bundles.
#
# An object spends much of its compile on what every source of its target
# loads: the precompiled headers, the headers of the code it uses, their
# templates instantiated again in every object. The C++ sources of one target
# are therefore compiled together, a few at a time, each bundle a generated
# unit that includes its members by their path from the top of the checkout
# (so the unit's text is the same in every checkout and build tree, and the
# compiler cache shares it). cmake/bundle_sources.py chooses the bundles at
# configure time: members that define a name alike go to different bundles
# (configure again after giving a source a helper that another source of its
# target also defines). A target sets its property DRELIX_UNBUNDLED to
# compile every source on its own; so does a size of 1.

set(DRELIX_TEST_BUNDLE_SIZE 8 CACHE STRING "Most test sources compiled together in one unit (1: none)")
set(DRELIX_PRODUCT_BUNDLE_SIZE 8 CACHE STRING "Most product sources compiled together in one unit (1: none)")

# Appends to the manifest text OUT the line of TARGET (its C++ sources below
# the folder ROOT, drelix_bundle_members), and sets
# drelix_kept_<TARGET> in the caller to its other sources.
function(drelix_bundle_manifest_line target root size out)
  get_target_property(unbundled ${target} DRELIX_UNBUNDLED)
  if(unbundled)
    return()
  endif()
  drelix_bundle_members(${target} ${root} CXX members kept)
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  list(JOIN members " " joined)
  set(${out} "${${out}}${target} ${size} ${joined}\n" PARENT_SCOPE)
  set(drelix_kept_${target} "${kept}" PARENT_SCOPE)
endfunction()

# Bundles the sources of every test executable and test library (below
# tests/), and of every product library (below src/); then gives the test
# targets their precompiled headers, which depend on what each compiled unit
# reaches (drelix_use_test_pch, cmake/Drelix.cmake).
function(drelix_bundle_sources)
  drelix_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  set(manifest "")
  set(product_manifest "")
  set(bundled "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
    set(before "${manifest}${product_manifest}")
    if(rel MATCHES "^tests(/|$)" AND DRELIX_TEST_BUNDLE_SIZE GREATER 1 AND
       (type STREQUAL "EXECUTABLE" OR type STREQUAL "OBJECT_LIBRARY" OR type STREQUAL "STATIC_LIBRARY"))
      drelix_bundle_manifest_line(${target} tests ${DRELIX_TEST_BUNDLE_SIZE} manifest)
    elseif(rel MATCHES "^src(/|$)" AND DRELIX_PRODUCT_BUNDLE_SIZE GREATER 1 AND type STREQUAL "STATIC_LIBRARY")
      drelix_bundle_manifest_line(${target} src ${DRELIX_PRODUCT_BUNDLE_SIZE} product_manifest)
    endif()
    if(NOT "${manifest}${product_manifest}" STREQUAL "${before}")
      list(APPEND bundled ${target})
    endif()
  endforeach()
  # The host and cuda trees compile the product's backend-independent
  # sources with the same commands; bundled apart from the sources that
  # depend on the backend, they compile to the same units, so the cuda tree
  # takes their objects from the host tree's compiler cache entries. The
  # sanitized trees compile with other options and share nothing with these
  # two, so they keep the plain grouping.
  if(product_manifest AND NOT DRELIX_ADDRESS_SANITIZER AND NOT DRELIX_DEVICE_EMULATION)
    file(GLOB backend_headers LIST_DIRECTORIES true RELATIVE "${PROJECT_SOURCE_DIR}"
         "${PROJECT_SOURCE_DIR}/src/backend/*/include")
    list(SORT backend_headers)
    list(JOIN backend_headers " " backend_headers)
    set(product_manifest "backend-headers ${backend_headers}\n${product_manifest}")
  endif()
  string(APPEND manifest "${product_manifest}")
  if(NOT bundled)
    drelix_use_test_pch()
    return()
  endif()
  set(dir "${PROJECT_BINARY_DIR}/generated/source_bundles")
  file(WRITE "${dir}/manifest.txt" "${manifest}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/bundle_sources.py" "${PROJECT_SOURCE_DIR}"
            "${dir}/manifest.txt" "${dir}" "${dir}/bundles.cmake"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake/bundle_sources.py failed")
  endif()
  include("${dir}/bundles.cmake")
  foreach(target IN LISTS bundled)
    set_property(TARGET ${target} PROPERTY SOURCES ${drelix_kept_${target}} ${drelix_bundles_${target}})
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  endforeach()
  drelix_use_test_pch()
endfunction()
