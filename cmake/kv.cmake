# Project build helpers.
#
# Every directory that builds code has its own small CMakeLists.txt and is found automatically:
# directories never call add_subdirectory themselves. A directory's CMakeLists.txt calls one of
#   kv_library(<name> [SOURCES ...] [DEPS ...] [TEST_DEPS ...] [TEST_LABELS ...] [TEST_LOCKS ...])
#   kv_executable(<name> SOURCES ... [DEPS ...] [OUTPUT_NAME ...])
#   kv_benchmark(<name> SOURCES ... [DEPS ...])
# kv_library without SOURCES takes every *.cpp of the directory that is not a *_test.cpp; with no
# sources at all it is a header-only (INTERFACE) library. Every *_test.cpp of the directory is built
# into one GoogleTest executable "<name>_test" registered with CTest.
#
# Includes are written from the repository root: #include "common/backend/tools/platform/error.hpp".
#
# -DKV_DIRS="common/backend/tools;manager/backend/cmd" limits the build to directories below those
# prefixes (handy while one part of the tree is being worked on).

option(KV_TESTS "Build the tests" ON)
option(KV_BENCHMARKS "Build the benchmarks" ON)
option(KV_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
option(KV_TSAN "Build with ThreadSanitizer" OFF)
option(KV_WERROR "Treat compiler warnings as errors (CI)" OFF)
# The sanitizer trees link the project's libraries as shared objects: each of the ~280 test programs then
# holds only its own code, which keeps an instrumented tree a fraction of its static size and its links
# short. The normal build stays static, as shipped.
option(KV_SHARED_LIBS "Build the project's libraries as shared objects" OFF)
set(KV_DIRS "" CACHE STRING "Only build directories below these path prefixes (semicolon list)")
set(KV_THIRD_DIR "${PROJECT_SOURCE_DIR}/build/third" CACHE PATH
    "Folder with packages unpacked by scripts/install.sh (libnode, msgpack-cxx)")

# Designated initialisers leave defaulted members out on purpose.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# The default build keeps line tables only (-g1 after the build type's -g): a crash's stack still names
# files and lines, and the tree compiles in about 60% of the time full debug information takes (measured
# over a sample of the tree's files). A Debug build keeps full information for the debugger.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  add_compile_options(-g1)
endif()
# Programs store their debug sections compressed (line tables are about two thirds of a program's size)
# and archives are thin (they name the objects rather than copy them): the three trees a test run builds
# share one disk. Objects stay as compiled, so the compiler cache's entries serve unchanged.
add_link_options(-Wl,--compress-debug-sections=zlib)
# LLVM's linker: about a quarter of the GNU linker's time on the test programs, which the tree links ~280 of.
add_link_options(-fuse-ld=lld)
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
if(KV_WERROR)
  add_compile_options(-Werror)
endif()
# Beast and Asio are compiled once (common/backend/tools/http/asio-src); every TU must agree on this.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED MSGPACK_NO_BOOST)
if(KV_SANITIZE AND KV_TSAN)
  message(FATAL_ERROR "KV_SANITIZE and KV_TSAN cannot be combined")
endif()
if(KV_SANITIZE OR KV_TSAN)
  # Sanitizer builds run the suite, they are not shipped: line tables are all a report's stack needs, which
  # makes these builds much quicker than full debug information. GCC's may-be-uninitialized analysis
  # misfires on instrumented code (std::variant, std::string); the normal build keeps the warning.
  add_compile_options(-g1 -Wno-maybe-uninitialized)
endif()
if(KV_SANITIZE)
  # -Og: with the address and undefined-behaviour checks, -O1 made this the slowest tree to compile by far
  # (the optimiser works through every inserted check); -Og compiles in 55-65% of that time on the tree's
  # largest files and, unlike -O0, keeps locals in registers, so the suite keeps its speed. Every check
  # stays on.
  add_compile_options(-Og)
endif()
if(KV_TSAN)
  # ThreadSanitizer instruments every memory access left after optimisation, so it keeps -O1: -Og would
  # save a tenth to a fifth of its compile time and slow the suite run after it, on the run's longest path.
  add_compile_options(-O1)
endif()
if(KV_SANITIZE)
  # The vptr check needs run-time type information of every library a pointer crosses; V8 has none.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  # Instrumented test programs are large (global redzones, relocations): non-PIE keeps them smaller.
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr -no-pie)
endif()
if(KV_TSAN)
  # -Wno-tsan: Boost.Asio's fenced blocks use std::atomic_thread_fence, which GCC warns ThreadSanitizer
  # does not model; the handlers' hand-over is synchronised by Asio's own locks as well.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json url)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(prometheus-cpp CONFIG REQUIRED)
pkg_check_modules(KV_PQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(KV_MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(KV_HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(KV_RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
pkg_check_modules(KV_RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(KV_UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(KV_XCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(KV_ODBC QUIET IMPORTED_TARGET odbc)
pkg_check_modules(KV_LDAP REQUIRED IMPORTED_TARGET ldap)

# Project-wide aliases, so directories name every outside library the same way.
add_library(kv::pq ALIAS PkgConfig::KV_PQ)
add_library(kv::mariadb ALIAS PkgConfig::KV_MARIADB)
add_library(kv::hiredis ALIAS PkgConfig::KV_HIREDIS)
add_library(kv::rabbitmq ALIAS PkgConfig::KV_RABBITMQ)
add_library(kv::re2 ALIAS PkgConfig::KV_RE2)
add_library(kv::uuid ALIAS PkgConfig::KV_UUID)
add_library(kv::crypt ALIAS PkgConfig::KV_XCRYPT)
add_library(kv::sqlite ALIAS SQLite::SQLite3)
add_library(kv::curl ALIAS CURL::libcurl)
add_library(kv::json ALIAS nlohmann_json::nlohmann_json)
add_library(kv::ldap ALIAS PkgConfig::KV_LDAP)

# msgpack-cxx is header-only; Debian's package drags in an older Boost, so the install script unpacks it.
add_library(kv_msgpack INTERFACE)
if(EXISTS "${KV_THIRD_DIR}/msgpack/usr/include/msgpack.hpp")
  target_include_directories(kv_msgpack SYSTEM INTERFACE "${KV_THIRD_DIR}/msgpack/usr/include")
endif()
add_library(kv::msgpack ALIAS kv_msgpack)

# V8 from Debian's libnode, unpacked by the install script (never the image's /usr/include/node).
set(KV_NODE_DIR "${KV_THIRD_DIR}/node18")
set(KV_NODE_LIBDIR "${KV_NODE_DIR}/usr/lib/x86_64-linux-gnu")
if(EXISTS "${KV_NODE_LIBDIR}/libnode.so.108")
  add_library(kv_v8 SHARED IMPORTED GLOBAL)
  set_target_properties(kv_v8 PROPERTIES
    IMPORTED_LOCATION "${KV_NODE_LIBDIR}/libnode.so.108"
    INTERFACE_INCLUDE_DIRECTORIES "${KV_NODE_DIR}/usr/include/node"
    INTERFACE_LINK_OPTIONS "-Wl,-rpath,${KV_NODE_LIBDIR}")
  add_library(kv::v8 ALIAS kv_v8)
  set(KV_HAVE_V8 ON)
else()
  message(WARNING "libnode not unpacked under ${KV_NODE_DIR}: run scripts/install.sh")
  set(KV_HAVE_V8 OFF)
endif()

enable_testing()

# The test programs' own files are compiled without optimisation (_kv_tests); their precompiled headers
# are compiled the same way.
set(KV_TEST_COMPILE_OPTIONS -O0)

# Precompiled headers in the sanitizer trees: the standard library, {fmt} and nlohmann/json (cmake/pch/) are
# compiled once per tree, for the libraries and for the test programs (which compile at another optimisation
# level and with the test framework besides), instead of once in each of the tree's ~1,100 files. A file
# whose flags do not match its set fails to compile under KV_WERROR (-Winvalid-pch), so a mismatch cannot
# pass unseen. With a precompiled header GCC 12 no longer keeps its out-of-bounds and string-overflow
# analysis quiet inside the standard headers (std::string's own copies then trip it); these trees check
# every access at run time, so they leave that analysis out. The normal tree, as shipped, has neither.
if(KV_SANITIZE OR KV_TSAN)
  set(kv_pch_default ON)
else()
  set(kv_pch_default OFF)
endif()
option(KV_PCH "Precompile the outside headers most files include" ${kv_pch_default})
if(KV_PCH)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>)
  # Every file agrees with the precompiled headers on what they test: hiredis' flags define
  # _FILE_OFFSET_BITS=64 (a no-op on 64-bit Linux) and re2's add -pthread, for their users only.
  add_compile_definitions(_FILE_OFFSET_BITS=64)
  add_compile_options(-pthread)
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/kv_pch.cpp" CONTENT "")
  # _kv_pch_set(TARGET HEADER LIBS...): an object library that only builds HEADER with the flags its users have.
  function(_kv_pch_set target header)
    add_library(${target} OBJECT "${PROJECT_BINARY_DIR}/kv_pch.cpp")
    target_link_libraries(${target} PRIVATE Threads::Threads fmt::fmt nlohmann_json::nlohmann_json ${ARGN})
    target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endfunction()
  _kv_pch_set(kv_pch_libraries "${PROJECT_SOURCE_DIR}/cmake/pch/libraries.hpp")
  if(KV_SHARED_LIBS)
    set_target_properties(kv_pch_libraries PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  if(KV_TESTS)
    _kv_pch_set(kv_pch_tests "${PROJECT_SOURCE_DIR}/cmake/pch/tests.hpp" GTest::gtest)
    target_compile_options(kv_pch_tests PRIVATE ${KV_TEST_COMPILE_OPTIONS})
  endif()
endif()
# _kv_pch(TARGET SET): TARGET's files start with SET's precompiled headers.
function(_kv_pch target set)
  if(KV_PCH)
    target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    target_precompile_headers(${target} REUSE_FROM ${set})
  endif()
endfunction()

function(_kv_common_target name)
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

function(_kv_tests name)
  cmake_parse_arguments(T "" "" "TEST_DEPS;TEST_LABELS;TEST_LOCKS" ${ARGN})
  if(NOT KV_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_test ${tests})
  target_link_libraries(${name}_test PRIVATE ${name} ${T_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name}_test --gtest_color=no
           WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  # Tests that call the project's scripts find the checkout through KV_SOURCE_DIR.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_TEST_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_TEST_LABELS}")
  endif()
  # Tests sharing a resource that cannot be had twice at once run one after another. "rabbit_node" (a broker
  # node of the test's own, 16 programs whose run times add up to more than the rest of a suite spread over
  # its jobs) is two such resources, handed out in turn in the order the tests are declared: at most two
  # nodes run at once, each booting in turn (the boot lock of PrivateBroker), as one chain would leave
  # the suite waiting on it.
  set(locks "")
  foreach(lock IN LISTS T_TEST_LOCKS)
    if(lock STREQUAL "rabbit_node")
      get_property(taken GLOBAL PROPERTY KV_RABBIT_NODE_TESTS)
      list(LENGTH taken lane)
      math(EXPR lane "${lane} % 2")
      set_property(GLOBAL APPEND PROPERTY KV_RABBIT_NODE_TESTS ${name})
      set(lock "rabbit_node_${lane}")
    endif()
    list(APPEND locks ${lock})
  endforeach()
  if(locks)
    # A high cost starts them first, so that their chains run beside the rest of the suite, not after it.
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}" COST 1000)
  endif()
  # The test programs' own files are compiled without optimisation: about a third less compile time under
  # the sanitizers (a fifth in the default build) over files of many EXPECT_* and fixtures. The libraries
  # they test keep the tree's level (-O2; -Og and -O1 in the sanitizer trees) and every check; so do the
  # benchmarks.
  target_compile_options(${name}_test PRIVATE ${KV_TEST_COMPILE_OPTIONS})
  _kv_pch(${name}_test kv_pch_tests)
endfunction()

function(kv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;TEST_DEPS;TEST_LABELS;TEST_LOCKS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    list(FILTER A_SOURCES EXCLUDE REGEX "_test\\.cpp$")
  endif()
  if(A_SOURCES)
    if(KV_SHARED_LIBS)
      add_library(${name} SHARED ${A_SOURCES})
    else()
      add_library(${name} STATIC ${A_SOURCES})
    endif()
    _kv_common_target(${name})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    _kv_pch(${name} kv_pch_libraries)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE Threads::Threads ${A_DEPS})
  endif()
  _kv_tests(${name} TEST_DEPS ${A_TEST_DEPS} TEST_LABELS ${A_TEST_LABELS} TEST_LOCKS ${A_TEST_LOCKS})
endfunction()

# PLUGIN: a source plug-in the manager serves; the build also places it in the run's plug-in folder
# (build/run/plugins, the manager's plugins_path under scripts/run.sh), by copy and rename, so a plug-in
# the running manager has started is replaced, never written over.
function(kv_executable name)
  cmake_parse_arguments(A "PLUGIN" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE Threads::Threads ${A_DEPS})
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
  if(A_PLUGIN)
    set(file ${name})
    if(A_OUTPUT_NAME)
      set(file ${A_OUTPUT_NAME})
    endif()
    set(dir "${PROJECT_BINARY_DIR}/run/plugins")
    add_custom_command(OUTPUT "${dir}/${file}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
      COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${name}>" "${dir}/.${file}.new"
      COMMAND ${CMAKE_COMMAND} -E rename "${dir}/.${file}.new" "${dir}/${file}"
      DEPENDS ${name} VERBATIM)
    add_custom_target(${name}_run_plugin ALL DEPENDS "${dir}/${file}")
  endif()
endfunction()

function(kv_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KV_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE Threads::Threads ${A_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench")
endfunction()

# Adds every directory below the source tree that has a CMakeLists.txt (sorted, build folders skipped).
function(kv_add_all_directories)
  file(GLOB_RECURSE lists RELATIVE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(f ${lists})
    get_filename_component(dir "${f}" DIRECTORY)
    if(dir MATCHES "^(build|\\.|node_modules)" OR dir MATCHES "/node_modules/")
      continue()
    endif()
    if(KV_DIRS)
      set(keep OFF)
      foreach(p ${KV_DIRS})
        string(FIND "${dir}" "${p}" pos)
        if(pos EQUAL 0)
          set(keep ON)
        endif()
      endforeach()
      if(NOT keep)
        continue()
      endif()
    endif()
    add_subdirectory("${dir}")
  endforeach()
endfunction()
