# Imported targets for the libraries the packages link. Each package names exactly the ones it uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(yaml-cpp REQUIRED)

pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(ODBC REQUIRED IMPORTED_TARGET odbc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(FBCLIENT IMPORTED_TARGET fbclient)
if(NOT FBCLIENT_FOUND)
  find_library(FBCLIENT_LIB fbclient REQUIRED)
  add_library(PkgConfig::FBCLIENT UNKNOWN IMPORTED)
  set_target_properties(PkgConfig::FBCLIENT PROPERTIES IMPORTED_LOCATION ${FBCLIENT_LIB})
endif()

# Howard Hinnant's date/tz over the system tz database.
find_path(DATE_INCLUDE_DIR date/tz.h REQUIRED)
find_library(DATE_TZ_LIB date-tz REQUIRED)
add_library(cvx_date_tz INTERFACE)
target_include_directories(cvx_date_tz INTERFACE ${DATE_INCLUDE_DIR})
target_link_libraries(cvx_date_tz INTERFACE ${DATE_TZ_LIB})
target_compile_definitions(cvx_date_tz INTERFACE USE_OS_TZDB=1 HAS_REMOTE_API=0)

if(CVX_BUILD_TESTS OR CVX_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(CVX_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()

# cvx_include_root(TARGET FOLDER SUBS) gives TARGET, the library of the current source folder, an include root
# of its own, include/TARGET in the build tree, that holds only that folder under the name FOLDER
# (src/sql/mysql is include/cvx_sql_mysql/sql/mysql, a link to it), and makes it the library's PUBLIC include
# directory. A target thus reaches the headers of the packages it links
# (through PUBLIC links, transitively) and no others: an include that reaches past them finds nothing. Where
# sub-folders are libraries of their own (SUBS), the root links the folder's other entries one by one, so that
# `sql/` shows none of `sql/mysql`; a new entry there reconfigures the build.
function(cvx_include_root target folder subs)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT subs)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  else()
    file(MAKE_DIRECTORY ${root}/${folder})
    file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
    foreach(entry IN LISTS entries)
      get_filename_component(entry_name ${entry} NAME)
      if(NOT entry IN_LIST subs AND NOT entry_name STREQUAL "CMakeLists.txt")
        file(CREATE_LINK ${entry} ${root}/${folder}/${entry_name} SYMBOLIC)
      endif()
    endforeach()
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

option(CVX_UNITY_LIBRARIES "Compile each library's files in batches, one unit a batch" ON)
set(CVX_UNITY_BATCH 8 CACHE STRING "Files of a library or test program compiled as one unit")

# cvx_package(NAME [PUBLIC LIBS...] [PRIVATE LIBS...]) declares the static library cvx_NAME from the folder's
# sources. PUBLIC: what the package's headers include; PRIVATE: what only its sources use (libraries named
# before either keyword are PUBLIC). A sub-folder with a CMakeLists.txt of its own is a library of its own,
# added after this one.
function(cvx_package name)
  cmake_parse_arguments(P "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  file(GLOB subs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(TRANSFORM subs REPLACE "/CMakeLists.txt$" "")
  foreach(src IN LISTS srcs)
    get_filename_component(dir ${src} DIRECTORY)
    if(dir IN_LIST subs)
      list(REMOVE_ITEM srcs ${src})
    endif()
  endforeach()
  add_library(cvx_${name} STATIC ${srcs})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  cvx_include_root(cvx_${name} ${folder} "${subs}")
  target_link_libraries(cvx_${name} PUBLIC ${P_UNPARSED_ARGUMENTS} ${P_PUBLIC} PRIVATE ${P_PRIVATE})
  cvx_use_pch(cvx_${name} library)
  # The shared headers are read and their templates instantiated once a batch instead of once a file.
  if(CVX_UNITY_LIBRARIES)
    set_target_properties(cvx_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CVX_UNITY_BATCH})
  endif()
  foreach(dir IN LISTS subs)
    add_subdirectory(${dir})
  endforeach()
endfunction()

option(CVX_UNITY_TESTS "Compile the files of each test program in batches, one unit a batch" ON)
set(cvx_test_optimization $<$<CONFIG:Release,RelWithDebInfo>:-O1>)

# cvx_test(NAME SOURCES... LIBS ...) declares a GoogleTest executable registered with CTest.
# LOCK names a resource (a server-wide setting a test changes) that the program's tests hold alone.
function(cvx_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS" ${ARGN})
  # A program that holds the drivers may start itself again as the HFSQL catalogue probe's child: its main
  # must answer the probe flag before the test framework runs.
  if(NOT T_SOURCES MATCHES "main\\.cpp" AND "cvx_driver" IN_LIST T_LIBS)
    list(APPEND T_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/probe_main.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_SOURCES MATCHES "main\\.cpp")
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  cvx_use_pch(${name} test)
  # A program's files are compiled a few at a time as one unit: the headers they share are read and their
  # templates instantiated once a batch instead of once a file.
  if(CVX_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CVX_UNITY_BATCH})
  endif()
  # An optimised build compiles the tests' own code at -O1, in about half the time: the libraries under test
  # keep the build's level.
  target_compile_options(${name} PRIVATE ${cvx_test_optimization})
  set(props ENVIRONMENT "${CVX_TEST_ENV}")
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
