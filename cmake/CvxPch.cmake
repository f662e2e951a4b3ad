# Precompiled headers for the third-party and standard headers that nearly every unit parses: nlohmann::json
# (through base/json.hpp) in the libraries, GoogleTest and GoogleMock in the tests. Each kind is compiled once,
# by a small target of its own, and reused by every library (cvx_package) or test program (cvx_test): PIC
# libraries and PIE programs need one each, as g++ refuses a header compiled for the other.
# Only outside headers go in: a project header here would reach every unit whatever it links and hide an
# include that climbs the order. -DCVX_PCH=OFF builds without them, which shows an include a unit forgot.
# g++ only: a unit whose flags differ from its header's falls back to the plain text (-Winvalid-pch says so).
option(CVX_PCH "Precompile the common third-party headers" ON)
if(CVX_PCH AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CVX_PCH OFF)
endif()

set(cvx_pch_library_headers
    <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view>
    <unordered_map> <utility> <vector> <nlohmann/json.hpp>)
set(cvx_pch_test_headers ${cvx_pch_library_headers} <atomic> <filesystem> <fstream> <sstream> <thread>
                         <gtest/gtest.h> <gmock/gmock.h>)

if(CVX_PCH)
  # -pthread defines _REENTRANT, and g++ refuses a header compiled without it in a unit that has it: RE2's and
  # the threads' flags give it to some targets only, so every C++ unit gets it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
  # ccache takes a unit built on a precompiled header only with this sloppiness; -fpch-preprocess lets it see
  # which header the unit used.
  if(CCACHE_PROGRAM)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
  set(cvx_pch_dir ${PROJECT_BINARY_DIR}/pch)
  file(WRITE ${cvx_pch_dir}/empty.cpp "")
  file(WRITE ${cvx_pch_dir}/main.cpp "int main() { return 0; }\n")
  add_library(cvx_pch_library STATIC ${cvx_pch_dir}/empty.cpp)
  target_link_libraries(cvx_pch_library PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(cvx_pch_library PRIVATE ${cvx_pch_library_headers})
  if(CVX_BUILD_TESTS)
    add_executable(cvx_pch_test ${cvx_pch_dir}/main.cpp)
    target_link_libraries(cvx_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    target_precompile_headers(cvx_pch_test PRIVATE ${cvx_pch_test_headers})
    # The test programs' own level (cvx_test), which a precompiled header must share.
    target_compile_options(cvx_pch_test PRIVATE ${cvx_test_optimization})
  endif()
endif()

# cvx_use_pch(TARGET library|test) makes TARGET use the precompiled headers of that kind.
function(cvx_use_pch target kind)
  if(CVX_PCH AND TARGET cvx_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM cvx_pch_${kind})
  endif()
endfunction()
