# Shared build settings: warnings, sanitizers and the helpers that add libraries and tests.

if(ASAN AND TSAN)
  message(FATAL_ERROR "ASAN and TSAN cannot be combined")
endif()

# Linking: LLVM's lld links the sanitizer build's largest programs about three times faster than
# the default linker (quellmark: 5.2 s -> 1.4 s), and a test build links some 150 programs.
# QM_LLD=OFF keeps the default linker.
option(QM_LLD "Link with lld (from the lld package) when it is installed" ON)
if(QM_LLD)
  find_program(QM_LLD_PROGRAM ld.lld)
  if(QM_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

add_library(qm_options INTERFACE)
target_compile_options(qm_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
# GCC 12 reports std::string concatenation as overlapping copies at -O3 (a known false positive).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qm_options INTERFACE -Wno-restrict)
endif()
if(QM_WERROR)
  target_compile_options(qm_options INTERFACE -Werror)
endif()
# clang (scripts/clang-tests) offers the sized operator delete of C++14 only when asked.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>)
endif()

# Frame pointers in every build: the crash reporter's stack tracer anchors its call chains on them.
# No call becomes a jump (sibling calls, from -O2 on): a caller that ends with a call keeps its
# frame, so traces show it (main). The ASan build below asks for both with its own flags.
if(NOT ASAN AND NOT TSAN)
  add_compile_options(-fno-omit-frame-pointer -fno-optimize-sibling-calls)
  # Line tables in the optimised builds too (the build ./run makes): the symbol map packs them, so
  # logs and crash reports name source files and lines. -g1 changes no generated code.
  add_compile_options($<$<CONFIG:Release,MinSizeRel>:-g1>)
endif()

if(ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -fno-optimize-sibling-calls)
  add_link_options(-fsanitize=address,undefined)
  # GCC 12 reports false positives of these families under the sanitizers' instrumentation;
  # the sanitizers themselves check the same accesses at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(qm_options INTERFACE -Wno-maybe-uninitialized -Wno-stringop-overflow
                           -Wno-array-bounds -Wno-stringop-overread)
  endif()
endif()
if(TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  target_compile_options(qm_options INTERFACE -Wno-tsan)
endif()

# Test code itself (test programs, their shared objects and precompiled headers) is compiled without
# optimisation in the sanitizer builds: it halves their compile time, and the code under test (the
# libraries) keeps the build's optimisation. Under ASan it also goes without UBSan's checks, which
# at -O0 are a third of a test source's compile time; the libraries keep them, and test code's
# memory errors are still caught by ASan.
set(QM_TEST_CODE_FLAGS "")
if(ASAN)
  set(QM_TEST_CODE_FLAGS -O0 -fno-sanitize=undefined)
elseif(TSAN)
  set(QM_TEST_CODE_FLAGS -O0)
endif()

# Compile time. Much of a test source's front-end time goes into GoogleTest and the standard
# library; every test program reuses one precompiled header of these per build (`qm_pch_test`),
# built with exactly the flags of its users. (The libraries include too little for loading a shared
# header to pay: measured, their sources got slower with `qm_pch_lib`, which is left for targets
# that ask for it.) Only headers from outside
# the project go in, so editing our own headers rebuilds no header. QM_PCH=OFF builds without them.
option(QM_PCH "Precompiled headers for the libraries and test programs" ON)
set(QM_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <cerrno> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <random> <set> <span> <sstream> <stdexcept> <string> <string_view> <thread> <unordered_map>
  <utility> <vector>)
# Compiler cache: with ccache installed (scripts/install-deps installs it) every compile goes through
# it, so a second build of the same sources, in this folder or in a clone in another folder of the
# machine, takes its objects from the cache. For a clone elsewhere to hit the same entries, paths
# under the source folder are hashed relative to it (base dir), the working folder is left out of
# the hash, and __FILE__ names sources relative to the top (the test framework's messages carry it).
# Sources that use a precompiled header are cached only when ccache may ignore the header's time
# stamps and macros. A launcher given on the command line is used as it is, with these settings
# when it is ccache. QM_CCACHE=OFF compiles without the cache; QM_CCACHE_SIZE bounds it.
option(QM_CCACHE "Compile through ccache when it is installed" ON)
set(QM_CCACHE_SIZE "8G" CACHE STRING "Size bound of the compiler cache (ccache's max_size)")
if(QM_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(QM_CCACHE_PROGRAM ccache)
  if(QM_CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${QM_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${QM_CCACHE_PROGRAM})
  endif()
endif()
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$")
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" "CCACHE_NOHASHDIR=true" "CCACHE_MAXSIZE=${QM_CCACHE_SIZE}"
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# qm_add_pch_targets(): the two shared precompiled headers (called once GTest is found).
function(qm_add_pch_targets)
  if(NOT QM_PCH)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/qm_pch_empty.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The shared precompiled headers' own translation unit.\n")
  endif()
  add_library(qm_pch_lib OBJECT EXCLUDE_FROM_ALL ${src})
  target_link_libraries(qm_pch_lib PRIVATE qm_options)
  target_precompile_headers(qm_pch_lib PRIVATE ${QM_PCH_STD_HEADERS})
  add_library(qm_pch_test OBJECT EXCLUDE_FROM_ALL ${src})
  target_link_libraries(qm_pch_test PRIVATE qm_options GTest::gtest)
  target_compile_options(qm_pch_test PRIVATE ${QM_TEST_CODE_FLAGS})
  target_precompile_headers(qm_pch_test PRIVATE ${QM_PCH_STD_HEADERS} <gtest/gtest.h>)
endfunction()

# qm_use_pch(<target> lib|test): the target reuses the shared header of its kind. A target whose
# flags differ from the header's (position-independent code, a source with its own options) falls
# back to plain includes: the compiler warns of an unusable header, the build does not fail for it.
function(qm_use_pch target kind)
  if(NOT QM_PCH OR NOT TARGET qm_pch_${kind})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM qm_pch_${kind})
  target_compile_options(${target} PRIVATE -Wno-error=invalid-pch)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL qm_pch_skip_own_flags [[${target}]])")
endfunction()

# Sources given their own compile options or definitions (set after the target) do not match the
# shared header; they are compiled without it.
function(qm_pch_skip_own_flags target)
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  get_target_property(srcs ${target} SOURCES)
  foreach(s IN LISTS srcs)
    if(s MATCHES "^\\$<")
      continue()
    endif()
    get_source_file_property(opts ${s} COMPILE_OPTIONS)
    get_source_file_property(flags ${s} COMPILE_FLAGS)
    get_source_file_property(defs ${s} COMPILE_DEFINITIONS)
    if(opts OR flags OR defs OR pic)
      set_source_files_properties(${s} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# Target that builds every test of the `concurrency` label (the ThreadSanitizer run builds only this).
add_custom_target(concurrency_tests)
# Target that builds the tests whose behaviour depends on the generated code (labels `crash`, `kor`,
# and the end-to-end runs of the program), for running them in the Release build that ./run makes
# (README).
set(QM_OPTIMIZED_LABELS crash kor)
add_custom_target(optimized_tests)

# Compile time of the libraries: like the test programs below, a library's sources are compiled as
# one translation unit per few sources, so that the headers they share are read and instantiated
# once per batch rather than once per source (measured on 2 cores: nearly a third less CPU time
# for the libraries). tools/qmmap still names every function's unit after the source file it was
# written in, so logs and crash reports read as with one unit per source.
# A program takes a batch's object whole where it needs one source of it, so it may also get the
# start-up code (class registrations, hooks) of sources it did not link before; programs and tests
# therefore never rely on a registration being absent, they install or clear what they test. A
# source that cannot share a translation unit (its own macros or file-wide names that would meet
# another source's) says so with SKIP_UNITY_BUILD_INCLUSION beside its library. -DQM_UNITY=OFF
# compiles every source alone.
option(QM_UNITY "Compile the libraries' sources in batches" ON)
set(QM_UNITY_BATCH 8 CACHE STRING "Sources per batch of a library (QM_UNITY)")
function(qm_unity_library target)
  if(NOT QM_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QM_UNITY_BATCH})
  # A class in an anonymous namespace used by another source's class of the same batch is no
  # longer in the main file, which GCC would report.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# qm_add_library(<name> [PER_SOURCE] SOURCES ... [LIBS ...] [PUBLIC_LIBS ...]): PER_SOURCE compiles
# every source on its own (see qm_unity_library).
function(qm_add_library name)
  cmake_parse_arguments(L "PER_SOURCE" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE qm_options ${L_LIBS})
  if(NOT L_PER_SOURCE)
    qm_unity_library(${name})
  endif()
endfunction()

# Time limits of CTest's runs. A limit only ends a test that hangs; it lies far above the test's
# time on two loaded cores. qm_test_time_limit(<seconds> <test>...) sets the tests' TIMEOUT and
# records it; the build's last folder (testsupport/time-limits) has CTest multiply every recorded
# limit by the environment's QM_TEST_TIME_SCALE when it reads the tests (cmake/QmTestTimeScale.cmake),
# the factor by which the tests' own waits grow too (testsupport/TestSupport.h), so a run on a slow
# or busy machine sets it without configuring again.
function(qm_test_time_limit seconds)
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${seconds})
  foreach(t IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY QM_TEST_TIME_LIMITS "${t}|${seconds}")
  endforeach()
endfunction()

# How CTest runs a GoogleTest program. Each test process of the sanitizer builds costs about half a
# CPU-second before its first case (shadow memory, loading the libraries, the leak check at exit),
# as much as a typical case itself, so by default a program runs all its cases in one process: one
# CTest test per program, or per shard (GoogleTest's own sharding) for the longest ones, so that
# they still spread over the cores. A program whose cases need a process each (process-wide state
# they cannot reset) says PER_CASE. QM_TEST_PER_CASE=ON makes every case its own CTest test again,
# for running one case by name through CTest.
option(QM_TEST_PER_CASE "One CTest test per GoogleTest case" OFF)

# qm_register_gtest(<program> LABELS ... TIMEOUT s ENVIRONMENT ... [SERIAL cases...] [SHARDS n]
#                   [PER_CASE <bool>] [COST s]): the program's tests in CTest, as described above. SERIAL
# cases run alone, each in a process of its own, and are left out of the program's other runs. COST
# is the seconds a run (a shard) takes on two loaded cores: a build without CTest's timing data
# otherwise starts tests in number order, and a long one started last stretches the tail.
function(qm_register_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS;PER_CASE;COST" "LABELS;ENVIRONMENT;SERIAL" ${ARGN})
  # The targets that build the tests of the ThreadSanitizer run and of the optimised build.
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
  foreach(label IN LISTS QM_OPTIMIZED_LABELS)
    if(label IN_LIST T_LABELS)
      add_dependencies(optimized_tests ${name})
      break()
    endif()
  endforeach()
  if(QM_TEST_PER_CASE OR T_PER_CASE)
    # Listing the cases is quick; the limit only catches a program that hangs while loading.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600
                         TEST_LIST ${name}_TESTS)
    # Properties whose values are lists do not pass through the discovery, so they are set by a
    # second file that CTest reads after the discovered tests exist.
    set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE ${props}
      "include(\"${PROJECT_SOURCE_DIR}/cmake/QmTestTimeScale.cmake\")\n"
      "qm_scaled_seconds(limit ${T_TIMEOUT})\n"
      "if(${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
      "    LABELS \"${T_LABELS}\" TIMEOUT \${limit}\n"
      "    ENVIRONMENT \"${T_ENVIRONMENT}\")\n"
      "endif()\n")
    foreach(serial IN LISTS T_SERIAL)
      file(APPEND ${props}
        "list(FIND ${name}_TESTS \"${serial}\" at)\n"
        "if(NOT at EQUAL -1)\n  set_tests_properties(${serial} PROPERTIES RUN_SERIAL TRUE)\nendif()\n")
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
    return()
  endif()
  set(filter "")
  if(T_SERIAL)
    list(JOIN T_SERIAL ":" serials)
    set(filter "--gtest_filter=-${serials}")
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  # The whole program's cases share one time limit: the per-case limit, or a quarter of an hour.
  set(limit ${T_TIMEOUT})
  if(limit LESS 900)
    set(limit 900)
  endif()
  set(runs "")
  if(T_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${name} ${filter})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    list(APPEND runs ${name})
  else()
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}/${i} COMMAND ${name} ${filter})
      set_tests_properties(${name}/${i} PROPERTIES ENVIRONMENT
        "${T_ENVIRONMENT};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
      list(APPEND runs ${name}/${i})
    endforeach()
  endif()
  set_tests_properties(${runs} PROPERTIES LABELS "${T_LABELS}")
  qm_test_time_limit(${limit} ${runs})
  if(T_COST)
    set_tests_properties(${runs} PROPERTIES COST ${T_COST})
  endif()
  foreach(serial IN LISTS T_SERIAL)
    add_test(NAME ${serial} COMMAND ${name} --gtest_filter=${serial})
    set_tests_properties(${serial} PROPERTIES LABELS "${T_LABELS}"
      ENVIRONMENT "${T_ENVIRONMENT}" RUN_SERIAL TRUE)
    qm_test_time_limit(${T_TIMEOUT} ${serial})
  endforeach()
endfunction()

# Compile time of the test programs: their sources include the same headers and instantiate the
# same templates, and the sanitizer builds compile them without optimisation, so most of a test
# source's time is shared work. Each test program is compiled as one translation unit per few
# sources (measured: about half the CPU time). That holds for the programs that read their own
# symbol map too (crash reporter, log): tools/qmmap names a batch's functions after the sources
# they were written in, as it does for the libraries. QM_UNITY_TESTS=OFF compiles every source on
# its own.
option(QM_UNITY_TESTS "Compile the test programs' sources in batches" ON)
function(qm_unity_test target)
  if(NOT QM_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A fixture in an anonymous namespace is the base of its cases' classes; in a batch it is no
  # longer in the main file, which GCC would report.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Start-up cost of the sanitizer build's test programs: position-independent, a program carries a
# relocation for every pointer in its data, and the sanitizers' data (a descriptor per checked
# place and per global) makes that over a million, so each start wrote some 37 MB of pages before
# the first case (0.9 CPU-s per start, 0.5 at a fixed address) and each link wrote 32 MB of
# relocations. The suite starts a test program several hundred times. Programs whose labels study
# the generated code (crash, kor) stay position-independent, as the program users build is.
function(qm_fixed_address_test target)
  if(NOT ASAN)
    return()
  endif()
  foreach(label IN LISTS ARGN)
    if(label IN_LIST QM_OPTIMIZED_LABELS)
      return()
    endif()
  endforeach()
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# qm_add_test(<name> SOURCES ... [LIBS ...] LABELS <area> [concurrency] [TIMEOUT s] [SERIAL cases...]
#             [SHARDS n] [PER_CASE] [COST s]): one executable per group of related cases, run by CTest as
# qm_register_gtest says. SERIAL names cases that measure wire timing: they run alone, so a loaded
# machine cannot fake a fault.
function(qm_add_test name)
  cmake_parse_arguments(T "PER_CASE" "TIMEOUT;SHARDS;COST" "SOURCES;LIBS;LABELS;SERIAL" ${ARGN})
  if(TSAN AND NOT "concurrency" IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qm_options qm_testsupport ${T_LIBS}
                        GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${QM_TEST_CODE_FLAGS})
  qm_use_pch(${name} test)
  qm_unity_test(${name})
  qm_fixed_address_test(${name} ${T_LABELS})
  qm_register_gtest(${name} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT} SHARDS "${T_SHARDS}"
    ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QM_BINARY_DIR=${PROJECT_BINARY_DIR}" "QUELLMARK_HOME="
    SERIAL ${T_SERIAL} PER_CASE "${T_PER_CASE}" COST "${T_COST}")
endfunction()

# qm_add_test_objects(<name> SOURCES ... [LIBS ...]): test helpers that several test programs
# share (record classes, fixtures), compiled once and given to each as $<TARGET_OBJECTS:name>.
function(qm_add_test_objects name)
  cmake_parse_arguments(O "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${O_SOURCES})
  target_link_libraries(${name} PRIVATE qm_options qm_testsupport ${O_LIBS} GTest::gmock GTest::gtest)
  target_compile_options(${name} PRIVATE ${QM_TEST_CODE_FLAGS})
  qm_use_pch(${name} test)
endfunction()

# qm_build_path(<test> <NAME> <target>): the test program gets NAME, the path of the target's file
# inside the build folder, which qmtest::InBuild makes whole at run time (a path on a compile line
# names its folder only relative to the build or source folder: an absolute one would keep the
# compiler cache from serving a clone in another folder). The target is built first.
function(qm_build_path test name target)
  add_dependencies(${test} ${target})
  target_compile_definitions(${test} PRIVATE
    ${name}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>,${PROJECT_BINARY_DIR}>")
endfunction()

# qm_uses_qmsim(<test> ...): test programs that start the hardware simulator get it built first
# and its path as QMSIM_PROGRAM (a test program the build leaves out, as under TSan, is skipped).
function(qm_uses_qmsim)
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      qm_build_path(${t} QMSIM_PROGRAM_IN_BUILD qmsim)
    endif()
  endforeach()
endfunction()

# qm_add_script_test(<name> LABELS ... COMMAND ... [DEPENDS targets] [TIMEOUT s]): a test run by a
# script or tool (10 minutes at most by default: the screenshot scripts start a window for each of
# their scenes).
function(qm_add_script_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;LABELS;DEPENDS" ${ARGN})
  if(TSAN AND NOT "concurrency" IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}"
    ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QM_BINARY_DIR=${PROJECT_BINARY_DIR};QUELLMARK_HOME=")
  qm_test_time_limit(${T_TIMEOUT} ${name})
  if("concurrency" IN_LIST T_LABELS AND T_DEPENDS)
    add_dependencies(concurrency_tests ${T_DEPENDS})
  endif()
  foreach(label IN LISTS QM_OPTIMIZED_LABELS)
    if(label IN_LIST T_LABELS AND T_DEPENDS)
      add_dependencies(optimized_tests ${T_DEPENDS})
      break()
    endif()
  endforeach()
endfunction()

# qm_add_symbol_map(<target>): after each link, tools/qmmap writes "<program>.map" beside the program,
# from which the framework's log and the crash reporter resolve code addresses.
function(qm_add_symbol_map target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND qmmap $<TARGET_FILE:${target}>
    COMMENT "Symbol map of ${target}"
    VERBATIM)
  add_dependencies(${target} qmmap)
endfunction()

# qm_add_benchmark(<name> SOURCES ... [LIBS ...])
function(qm_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TSAN)
    return()
  endif()
  find_package(benchmark REQUIRED)
  # Every benchmark keeps freed memory in the process, so that a figure does not depend on which
  # benchmarks ran before it (see BenchAllocator.cpp).
  add_executable(${name} ${B_SOURCES} ${PROJECT_SOURCE_DIR}/bench/BenchAllocator.cpp)
  target_link_libraries(${name} PRIVATE qm_options ${B_LIBS} benchmark::benchmark)
endfunction()
