# Helpers shared by every module, test, benchmark and fuzz folder.

# Adds every direct subfolder of DIR that has a CMakeLists.txt, so each module owns its own build file.
function(kestrune_add_subdirs DIR)
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# While several people work in one tree, a source listed before it is written would stop every
# configure; outside CI such a target is skipped with a warning instead. In CI it stays an error.
function(kestrune_existing_sources OUT)
  set(found "")
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE "${src}")
      set(path "${src}")
    else()
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(EXISTS "${path}" OR "$ENV{CI}" STREQUAL "true")
      list(APPEND found "${src}")
    else()
      message(WARNING "missing source ${path}: target skipped")
      set(${OUT} "" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${OUT} "${found}" PARENT_SCOPE)
endfunction()

# kestrune_module(NAME name SOURCES ... DEPS ...): static library kestrune_<name>.
function(kestrune_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  kestrune_existing_sources(M_SOURCES ${M_SOURCES})
  if(NOT M_SOURCES)
    return()
  endif()
  add_library(kestrune_${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(kestrune_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${M_NAME} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_MODULES kestrune_${M_NAME})
endfunction()

# kestrune_test(NAME name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable run by CTest.
function(kestrune_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  kestrune_existing_sources(T_SOURCES ${T_SOURCES})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KESTRUNE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# kestrune_bench(NAME name SOURCES ... DEPS ...): a Google Benchmark executable.
function(kestrune_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  kestrune_existing_sources(B_SOURCES ${B_SOURCES})
  if(NOT B_SOURCES)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_definitions(${B_NAME} PRIVATE KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# kestrune_fuzz(NAME name SOURCES ... DEPS ...): a libFuzzer executable.
function(kestrune_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  kestrune_existing_sources(F_SOURCES ${F_SOURCES})
  if(NOT F_SOURCES)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
