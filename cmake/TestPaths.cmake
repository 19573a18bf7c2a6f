# Writes the test paths header of the checkout DRELIX_TEST_SOURCE_DIR into
# DRELIX_TEST_PATHS_DIR/test_paths.h (rewritten only when its text changes).
# The build includes this file; a script that compiles test code outside the
# build (a fuzz target) runs it:
#   cmake -DDRELIX_TEST_SOURCE_DIR=<checkout> -DDRELIX_TEST_PATHS_DIR=<dir> -P cmake/TestPaths.cmake
configure_file("${CMAKE_CURRENT_LIST_DIR}/test_paths.h.in" "${DRELIX_TEST_PATHS_DIR}/test_paths.h" @ONLY)
