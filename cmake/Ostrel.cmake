# Shared build settings and the helpers that every module uses.
# A compiler cache when one is installed: every build folder and every clone
# shares it, so a second build of unchanged sources costs only the links.
option(OSTREL_CCACHE "Compile through ccache when it is installed" ON)
find_program(CCACHE_PROGRAM ccache)
if(OSTREL_CCACHE AND CCACHE_PROGRAM)
  # Paths under the source tree are hashed relative to it, so clones in other
  # folders hit the same entries.
  set(launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=20G
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  # ccache hands the compiler relative source paths, which would reach the
  # debug information and so the log's stack traces. They show the sources
  # under one fixed prefix instead, the same in every clone (in gdb:
  # set substitute-path /ostrel-telemetry <source folder>).
  file(RELATIVE_PATH to_source ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  string(REGEX REPLACE "/+$" "" to_source "${to_source}")
  add_compile_options(-ffile-prefix-map=${to_source}/=/ostrel-telemetry/)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(simdjson QUIET)
find_package(yaml-cpp QUIET)
find_package(pugixml QUIET)
find_package(LibArchive QUIET)
find_package(SQLite3 QUIET)
find_package(GTest QUIET)
find_package(benchmark QUIET)
find_package(Boost QUIET)
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBPQ IMPORTED_TARGET libpq)
if(TARGET PkgConfig::HTTPLIB)
  add_library(httplib::httplib ALIAS PkgConfig::HTTPLIB)
endif()

add_library(ostrel_options INTERFACE)
target_compile_options(ostrel_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
if(WERROR)
  target_compile_options(ostrel_options INTERFACE -Werror)
endif()
target_include_directories(ostrel_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(ostrel_options INTERFACE OSTREL_VERSION="${PROJECT_VERSION}")
target_link_libraries(ostrel_options INTERFACE Threads::Threads)

if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (CC=clang-16 CXX=clang++-16)")
  endif()
  # Clang 16 implements what libstdc++'s <expected> needs but reports an older
  # __cpp_concepts, for which <expected> hides std::expected.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined;-D__cpp_concepts=202002L>")
  endif()
  # The log's stack-trace backend includes GCC's own backtrace.h, which clang
  # does not look for; it gets that one header, not GCC's whole folder.
  file(GLOB backtrace_h /usr/lib/gcc/${CMAKE_LIBRARY_ARCHITECTURE}/*/include/backtrace.h)
  if(backtrace_h)
    list(GET backtrace_h -1 backtrace_h)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/gcc-backtrace)
    file(CREATE_LINK ${backtrace_h} ${CMAKE_BINARY_DIR}/gcc-backtrace/backtrace.h SYMBOLIC)
    include_directories(SYSTEM ${CMAKE_BINARY_DIR}/gcc-backtrace)
  endif()
  # Every library is instrumented for coverage and checked; only the targets
  # in tests/fuzz link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(SANITIZE)
  # GCC's flow analysis misreads instrumented code (e.g. inside std::regex)
  # and reports maybe-uninitialized values that are not.
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=${SANITIZE})
endif()

# ostrel_library(NAME SOURCES ... DEPS ... PRIVATE_DEPS ...): one static library
# per layer. DEPS are what its public headers need, and pass on to every user;
# PRIVATE_DEPS are details of its .cpp files (a static library still brings
# them to the link, but no user compiles against them without declaring them).
function(ostrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ostrel_options ${A_DEPS})
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# ostrel_executable(NAME SOURCES ... DEPS ...)
function(ostrel_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ostrel_options ${A_DEPS})
endfunction()

# ostrel_test(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary
# registered with CTest. Tests find the test data, the source tree and the
# built tools through support/paths.h, at run time: no compile command holds a
# path, so the compiler cache serves clones in any folder.
function(ostrel_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ostrel_options ${A_DEPS} testsupport GTest::gmock GTest::gtest
                                        GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(NOT "single-threaded" IN_LIST A_LABELS)
    ostrel_threaded_test(${name})
  endif()
endfunction()

# The target threaded_tests builds what the tests that start threads need, so
# a ThreadSanitizer build need not compile the others. Every test counts as
# threaded unless it carries the label single-threaded.
add_custom_target(threaded_tests)
function(ostrel_threaded_test)
  add_dependencies(threaded_tests ${ARGN})
endfunction()
