# Helpers shared by every folder's CMakeLists.txt.
#
#   vx_library(NAME name SOURCES ... [DEPS ...] [OTHER_SOURCES ...])
#     A static library for one folder. Its public headers live in the folder's
#     include/ directory; everything else in the folder is private. Every
#     .cpp file of the folder is listed: in SOURCES, or in OTHER_SOURCES when
#     another target of the folder builds it.
#
# Sources are listed by name, one way everywhere; a listed file that does not
# exist, or a library folder's .cpp file that no list names, stops the
# configuration.
#   vx_test(NAME name LABEL label SOURCES ... [DEPS ...])
#     A GoogleTest binary registered with CTest under the given label.
#   vx_bench(NAME name SOURCES ... [DEPS ...])
#     A Google Benchmark binary (run by ./run bench).
#   vx_fuzz(NAME name SOURCES ... [DEPS ...])
#     A libFuzzer target, built only when VX_FUZZ is on (clang).

set(VX_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# g++ 12 reports overlapping copies inside std::string at -O3 that cannot
# happen (its -Wrestrict analysis of inlined library code is known to be
# wrong there); clang and the other warnings stay errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VX_WARNINGS -Wno-restrict)
endif()

# Every listed source must exist.
function(vx_require_sources target)
  if(NOT ARGN)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${target} lists no sources")
  endif()
  foreach(src ${ARGN})
    if(IS_ABSOLUTE ${src})
      set(path ${src})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${target} lists ${src}, which does not exist")
    endif()
  endforeach()
endfunction()

# Every .cpp file of a library's folder must be listed.
function(vx_require_listed target)
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(src ${present})
    if(NOT src IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: ${src} is in no source list of ${target}")
    endif()
  endforeach()
endfunction()

function(vx_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;OTHER_SOURCES" ${ARGN})
  vx_require_sources(${A_NAME} ${A_SOURCES} ${A_OTHER_SOURCES})
  vx_require_listed(${A_NAME} ${A_SOURCES} ${A_OTHER_SOURCES})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${VX_WARNINGS})
  if(A_DEPS)
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  endif()
endfunction()

function(vx_test)
  cmake_parse_arguments(A "" "NAME;LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT VX_TESTS)
    return()
  endif()
  vx_require_sources(${A_NAME} ${A_SOURCES})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${VX_WARNINGS})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${A_NAME}
    PROPERTIES LABELS ${A_LABEL}
               ENVIRONMENT "VX_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output"
    DISCOVERY_TIMEOUT 60)
endfunction()

function(vx_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VX_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  vx_require_sources(${A_NAME} ${A_SOURCES})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${VX_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY VX_BENCH_TARGETS ${A_NAME})
endfunction()

function(vx_fuzz)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT VX_FUZZ)
    return()
  endif()
  vx_require_sources(fuzz_${A_NAME} ${A_SOURCES})
  add_executable(fuzz_${A_NAME} ${A_SOURCES})
  target_compile_options(fuzz_${A_NAME} PRIVATE ${VX_WARNINGS} -fsanitize=fuzzer)
  target_link_options(fuzz_${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${A_NAME} PRIVATE ${A_DEPS})
  set_target_properties(fuzz_${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# Adds every listed folder that exists; folders appear as their first code lands.
function(vx_add_folders)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt (tests/, bench/, fuzz/).
function(vx_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(dir ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
