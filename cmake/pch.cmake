# Two precompiled headers shared across the build: vaxo_pch_lib for the libraries and programs, and
# vaxo_pch_test for the unit tests. Each is built once and reused by every target (REUSE_FROM) instead of
# a copy per package. GCC takes a precompiled header only when the compile flags and the predefined
# macros match those it was built with, so the header targets carry the same usage requirements (fmt's,
# GoogleTest's) that vaxo_package gives every library and test. A package with headers of its own to
# precompile (Asio and Beast in platform/http) keeps its own with PCH.
# nlohmann/json.hpp stays out: measured with the sanitizers, a file that includes it costs over a
# CPU-second more even when it comes precompiled, and only a few files use it.
set(VAXO_PCH_STD
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex>
    <optional> <set> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/stub.cpp CONTENT "// The precompiled header's own source.\n")

add_library(vaxo_pch_lib OBJECT ${CMAKE_BINARY_DIR}/pch/stub.cpp)
target_compile_options(vaxo_pch_lib PRIVATE ${VAXO_WARNING_FLAGS})
target_link_libraries(vaxo_pch_lib PRIVATE fmt::fmt Threads::Threads)
target_precompile_headers(vaxo_pch_lib PRIVATE ${VAXO_PCH_STD} <fmt/format.h>)

if(VAXO_TESTS)
  add_library(vaxo_pch_test OBJECT ${CMAKE_BINARY_DIR}/pch/stub.cpp)
  target_compile_options(vaxo_pch_test PRIVATE ${VAXO_WARNING_FLAGS})
  target_link_libraries(vaxo_pch_test PRIVATE fmt::fmt Threads::Threads GTest::gmock GTest::gtest)
  target_precompile_headers(vaxo_pch_test PRIVATE ${VAXO_PCH_STD} <fmt/format.h> <gtest/gtest.h>
                                                  <gmock/gmock.h>)
endif()
