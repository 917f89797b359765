# A target's sources compiled together, up to PARVEL_UNITY_BATCH to a
# translation unit: most of a file's compile time goes to the headers it
# shares with its neighbours (the standard library, fmt, GoogleTest, Boost),
# which a unit parses once.
# The generated files include each source by its path below the source
# folder, so the compiler cache finds them again from any clone.
set(PARVEL_UNITY_BATCH 24 CACHE STRING "Sources per translation unit of a target (1: each alone)")

# parvel_unity(TARGET [ALONE file...]): batches TARGET's .cpp sources; the
# ALONE ones (names in the target's folder) keep a unit of their own: where
# file-local names would clash with a neighbour's, or another target
# replaces that object whole.
function(parvel_unity target)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  get_target_property(automoc ${target} AUTOMOC)
  if(PARVEL_UNITY_BATCH LESS 2 OR automoc)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(kept "")
  set(batched "")
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${folder})
    file(RELATIVE_PATH relative ${folder} ${path})
    file(RELATIVE_PATH from_root ${CMAKE_SOURCE_DIR} ${path})
    if(source MATCHES "^\\$<" OR NOT path MATCHES "\\.cpp$" OR from_root MATCHES "^\\.\\."
        OR relative IN_LIST ARG_ALONE)
      list(APPEND kept ${source})
    else()
      list(APPEND batched ${from_root})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # As many units as the batch size asks, the sources shared evenly.
  math(EXPR unit_count "(${count} + ${PARVEL_UNITY_BATCH} - 1) / ${PARVEL_UNITY_BATCH}")
  set(units "")
  foreach(index RANGE 1 ${unit_count})
    math(EXPR first "(${index} - 1) * ${count} / ${unit_count}")
    math(EXPR length "${index} * ${count} / ${unit_count} - ${first}")
    list(SUBLIST batched ${first} ${length} members)
    list(TRANSFORM members REPLACE "(.+)" "#include \"\\1\"")
    list(JOIN members "\n" text)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}\n")
    list(APPEND units ${unit})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  # A type of an anonymous namespace in a field is a warning only outside
  # the main file, which every batched source now is.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# parvel_unit_tests(TARGET [property value...]): registers the GoogleTest
# program TARGET's tests with ctest, with those properties; with
# PARVEL_UNIT_TESTS off, leaves the program out of the build instead (it
# stays a target, built only when asked for).
function(parvel_unit_tests target)
  if(PARVEL_UNIT_TESTS)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARGN})
  else()
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# parvel_ci_plain(TARGET... [COMMAND arg...]): CI's plain phase builds
# only what its tests (labels holding "_long" or "_plain") run, and the
# benchmarks, which no other phase compiles: the parvel_ci_plain target,
# which depends on these targets and on those a test's COMMAND names by
# $<TARGET_FILE:…> or $<TARGET_FILE_DIR:…>.
function(parvel_ci_plain)
  cmake_parse_arguments(ARG "" "" "COMMAND" ${ARGN})
  set(targets ${ARG_UNPARSED_ARGUMENTS})
  foreach(arg IN LISTS ARG_COMMAND)
    if(arg MATCHES "^\\$<TARGET_FILE(_DIR)?:([^>]+)>$")
      list(APPEND targets ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(NOT TARGET parvel_ci_plain)
    add_custom_target(parvel_ci_plain)
  endif()
  if(targets)
    add_dependencies(parvel_ci_plain ${targets})
  endif()
endfunction()

# parvel_package(NAME [QT] [TSAN] [UNPRIVILEGED] [DEPS lib...] [TEST_DEPS lib...]
#                [ALONE file...])
#
# Declares the static library parvel_<NAME> from every .cpp file of the
# calling folder except *_test.cpp and a program's main.cpp, and one test
# executable parvel_<NAME>_test from the *_test.cpp files, run by ctest.
# QT marks a package of Qt widgets (views, the app's runner): it links Qt
# Widgets, runs moc, and its tests draw on Qt's offscreen platform. Qt's
# keyword macros (signals, slots, emit) are off, as our own headers use
# those words: write Q_SIGNALS, Q_SLOTS, Q_EMIT.
# TSAN marks a package whose tests race threads on purpose: make test-tsan
# runs them again under ThreadSanitizer (their label ends "-tsan").
# UNPRIVILEGED marks a package whose tests check owners and refuse root: CI
# runs them again as an unprivileged user (their label ends
# "_unprivileged").
# Tests declared elsewhere follow the same labels, and two more: a label
# holding "_long" marks a long end-to-end test, and one holding "_plain" a
# test bound to timings the sanitizers cannot keep or slowed by them to
# minutes; CI runs both from the plain build only (the Makefile's
# PLAIN_LABELS). The unit tests' programs are left out of a build with
# PARVEL_UNIT_TESTS off (parvel_unit_tests).
# ALONE names sources of the library or the tests that keep a translation
# unit of their own (parvel_unity).
function(parvel_package name)
  cmake_parse_arguments(ARG "QT;TSAN;UNPRIVILEGED" "" "DEPS;TEST_DEPS;ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(ARG_QT)
    list(APPEND ARG_DEPS Qt6::Widgets parvel_qt_settings)
  endif()
  set(target parvel_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(ARG_QT AND sources)
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
  endif()
  if(sources)
    parvel_unity(${target} ALONE ${ARG_ALONE})
  endif()
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS}
      GTest::gmock GTest::gtest_main)
    set(test_environment "")
    if(ARG_QT)
      set_target_properties(${target}_test PROPERTIES AUTOMOC ON)
      set(test_environment ENVIRONMENT QT_QPA_PLATFORM=offscreen)
    endif()
    parvel_unity(${target}_test ALONE ${ARG_ALONE})
    # One label per test (a list does not survive test discovery): the
    # package's name, marked "-tsan" for make test-tsan.
    set(label ${name})
    if(ARG_TSAN)
      set(label ${name}-tsan)
      # make test-tsan builds only these tests and what they need.
      if(NOT TARGET parvel_tsan_tests)
        add_custom_target(parvel_tsan_tests)
      endif()
      add_dependencies(parvel_tsan_tests ${target}_test)
    elseif(ARG_UNPRIVILEGED)
      set(label ${name}_unprivileged)
    endif()
    parvel_unit_tests(${target}_test LABELS ${label} ${test_environment})
  endif()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/CodeSign.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Bundle.cmake)
