# Debian's packages; see scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
# Debian builds cpp-httplib as a shared library; its pkg-config flags must be
# used as given so the header matches the library's ABI.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
drelix_add_product_pch()
add_library(drelix_httplib INTERFACE)
target_link_libraries(drelix_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)
if(DRELIX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  drelix_add_test_pch()
endif()
