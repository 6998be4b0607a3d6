# Shared build settings and helpers for every module.

# The one set of warning switches: every library, program, test and fuzz target
# takes OSTREL_WARNINGS, whichever compiler builds it.
# Designated initialisers may leave members at their defaults on purpose.
# -Wmismatched-new-delete misreads Asio's coroutine frame allocator once inlined
# (GCC 12 at -O1 and above, a false positive).
set(OSTREL_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers
    -Wno-mismatched-new-delete)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # -Wrestrict misfires on std::string appends at -O2/-O3 in GCC 12 (bug 105329).
  list(APPEND OSTREL_WARNINGS -Wshadow=local -Wno-restrict)
endif()
if(OSTREL_WERROR)
  list(APPEND OSTREL_WARNINGS -Werror)
endif()

# Asio and Beast compiled once (see internal/loop/boost_impl.cpp), not in every unit.
# Coroutine frames and handlers that miss Asio's per-thread cache come from
# operator new rather than aligned_alloc: none of ours asks for more than the
# default alignment, and the allocator's aligned path costs four times as much.
add_compile_definitions(
  BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC
  BOOST_ASIO_DISABLE_BOOST_ALIGN
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)

# ostrel_library(name SOURCES ... DEPS ... PRIVATE_DEPS ...): DEPS are what the
# module's headers include (its users get them too), PRIVATE_DEPS what only its
# sources include.
#
# A module of internal/ is included as "<folder>/<header>.h" by itself and by
# what links it, and by nothing else: its include root in the build tree holds
# one link, to its own folder. A header of a module that is not linked (a
# cycle, a layer reaching up) is then a build error.
function(ostrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  cmake_path(GET CMAKE_CURRENT_SOURCE_DIR PARENT_PATH parent)
  if(parent STREQUAL "${CMAKE_SOURCE_DIR}/internal")
    cmake_path(GET CMAKE_CURRENT_SOURCE_DIR FILENAME folder)
    set(root ${CMAKE_BINARY_DIR}/include/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
    target_include_directories(${name} PUBLIC ${root})
  endif()
endfunction()

# ostrel_test(name SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(ostrel_test name)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "OSTREL_BIN_DIR=${CMAKE_BINARY_DIR};OSTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# ostrel_fuzz(name SOURCE file DEPS ...): a libFuzzer target. With OSTREL_FUZZ it links
# libFuzzer; otherwise it links a small driver that replays the seed corpus
# (fuzz/corpus/<name>/) so every test run exercises it.
function(ostrel_fuzz name)
  cmake_parse_arguments(A "" "SOURCE" "DEPS" ${ARGN})
  set(target fuzz_${name})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(OSTREL_FUZZ)
    add_executable(${target} ${A_SOURCE})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${A_SOURCE} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(OSTREL_TESTS)
      add_test(NAME ${target} COMMAND ${target} ${corpus})
    endif()
  endif()
  target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY OSTREL_FUZZ_TARGETS ${target})
  set_property(GLOBAL APPEND PROPERTY OSTREL_FUZZ_LIST "$<TARGET_FILE:${target}> ${corpus}")
endfunction()
