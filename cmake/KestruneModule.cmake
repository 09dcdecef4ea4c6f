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

# Fails the configure on a listed source that does not exist: a typo must not make a target vanish.
function(kestrune_existing_sources OUT)
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE "${src}")
      set(path "${src}")
    else()
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "missing source ${path}")
    endif()
  endforeach()
  set(${OUT} "${ARGN}" PARENT_SCOPE)
endfunction()

# kestrune_unity(TARGET): TARGET's sources compile as one file, so the headers they share are parsed
# and their templates instantiated once; the files of one target keep their file-local names apart.
# For the modules this halves the compile work: 174 against 334 CPU-seconds for all of src/ at -O2.
# g++ takes a source included into the unity file for a header, and a header's template given a
# file-local type for a fault (-Wsubobject-linkage) that only a header shared between files could be.
# The unity file is our own, not CMake's, whose includes name each source by its absolute path: this
# one names them from the source folder, found by a path relative to the build folder. So neither the
# file nor its compile names the clone, and another clone's compile finds it in the compiler cache
# without preprocessing it. __FILE__ (GoogleTest's failure locations) is made relative to the source
# folder.
function(kestrune_unity TARGET)
  if(NOT KESTRUNE_UNITY)
    return()
  endif()
  file(RELATIVE_PATH root "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
  string(REGEX REPLACE "/$" "" root "${root}")
  if(root STREQUAL "")
    set(root ".")
  endif()
  get_target_property(sources ${TARGET} SOURCES)
  set(content "")
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.cpp$")
      get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${path}")
      string(APPEND content "#include \"${path}\"\n")
      set_source_files_properties(${src} TARGET_DIRECTORY ${TARGET} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endforeach()
  set(unity "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_unity.cpp")
  file(CONFIGURE OUTPUT "${unity}" CONTENT "${content}")
  target_sources(${TARGET} PRIVATE "${unity}")
  target_compile_options(${TARGET} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage> "SHELL:-iquote ${root}"
    "-fmacro-prefix-map=${root}/=")
endfunction()

# kestrune_module(NAME name SOURCES ... DEPS ...): static library kestrune_<name>.
function(kestrune_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  kestrune_existing_sources(M_SOURCES ${M_SOURCES})
  add_library(kestrune_${M_NAME} STATIC ${M_SOURCES})
  kestrune_unity(kestrune_${M_NAME})
  target_include_directories(kestrune_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${M_NAME} PUBLIC ${M_DEPS})
  kestrune_record_module(kestrune_${M_NAME} ${M_DEPS})
endfunction()

# kestrune_header_module(NAME name DEPS ...): a module of headers only, interface library kestrune_<name>.
function(kestrune_header_module)
  cmake_parse_arguments(M "" "NAME" "DEPS" ${ARGN})
  add_library(kestrune_${M_NAME} INTERFACE)
  target_include_directories(kestrune_${M_NAME} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${M_NAME} INTERFACE ${M_DEPS})
  kestrune_record_module(kestrune_${M_NAME} ${M_DEPS})
endfunction()

# Remembers a target's source folder and what it links, for the include check's module graph.
function(kestrune_record_module TARGET)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY KESTRUNE_MODULE_TARGETS ${TARGET})
  set_property(GLOBAL PROPERTY KESTRUNE_FOLDER_${TARGET} "${folder}")
  set_property(GLOBAL PROPERTY KESTRUNE_LINKS_${TARGET} "${ARGN}")
endfunction()

# Writes FILE: a line per module, its folder under src/ and then the folders of the modules it links
# directly. The include check closes it transitively, so a header is reachable exactly as the
# linker sees it.
function(kestrune_write_module_graph FILE)
  get_property(targets GLOBAL PROPERTY KESTRUNE_MODULE_TARGETS)
  set(content "")
  foreach(target IN LISTS targets)
    get_property(folder GLOBAL PROPERTY KESTRUNE_FOLDER_${target})
    get_property(links GLOBAL PROPERTY KESTRUNE_LINKS_${target})
    set(line "${folder}")
    foreach(link IN LISTS links)
      if(link IN_LIST targets)
        get_property(link_folder GLOBAL PROPERTY KESTRUNE_FOLDER_${link})
        string(APPEND line " ${link_folder}")
      endif()
    endforeach()
    string(APPEND content "${line}\n")
  endforeach()
  file(WRITE "${FILE}" "${content}")
endfunction()

# kestrune_test(NAME name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable run by CTest.
function(kestrune_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  kestrune_existing_sources(T_SOURCES ${T_SOURCES})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kestrune_unity(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY KESTRUNE_CONCURRENCY_TESTS ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# kestrune_linux_only_test(NAME name REASON text): on Windows, where the test named cannot be built,
# one test in its place that CTest reports as skipped, with the reason.
function(kestrune_linux_only_test)
  cmake_parse_arguments(T "" "NAME;REASON" "" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${CMAKE_COMMAND} -E echo "skipped on Windows: ${T_REASON}")
  set_tests_properties(${T_NAME} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped on Windows")
endfunction()

# kestrune_bench(NAME name SOURCES ... DEPS ...): a Google Benchmark executable, built by the
# `benchmarks` target only: no test runs it.
function(kestrune_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  kestrune_existing_sources(B_SOURCES ${B_SOURCES})
  add_executable(${B_NAME} EXCLUDE_FROM_ALL ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_definitions(${B_NAME} PRIVATE KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(benchmarks ${B_NAME})
endfunction()

# kestrune_fuzz(NAME name SOURCES ... DEPS ...): a libFuzzer executable.
function(kestrune_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  kestrune_existing_sources(F_SOURCES ${F_SOURCES})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
