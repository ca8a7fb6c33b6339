# The test seams of the libraries (include/testing/): declared there,
# implemented by the utility and mail libraries, reached by the
# test-support library, the fuzz helpers and the test tools; never by a
# program.
add_library(test_seams INTERFACE)
target_include_directories(test_seams INTERFACE ${PROJECT_SOURCE_DIR}/include/testing)

# Unit tests: one GoogleTest executable per *_test.cpp, label "unit".
# System tests: Python scripts under tests/system, label "system".
find_package(GTest REQUIRED)
# Debian's python3-* modules are installed for the system interpreter.
if(EXISTS /usr/bin/python3 AND NOT Python3_EXECUTABLE)
    set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# A test case that waits whole seconds is named slow_<what>: such cases of
# a file run as a second test, <name>_slow, labelled "unit;slow", so that
# `ctest -L unit -LE slow` stays quick.
function(add_unit_test name)
    if(NOT VANTREL_BUILD_TESTS)
        return()  # e.g. the fuzz build
    endif()
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} testmain testsupport GTest::gtest)
    # Read again whenever the file changes, so a renamed case moves along.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} slow_cases REGEX "(^|[(,]) *slow_[A-Za-z0-9_]*\\)")
    if(slow_cases)
        add_test(NAME ${name} COMMAND ${name} --gtest_filter=-*.slow_*)
        add_test(NAME ${name}_slow COMMAND ${name} --gtest_filter=*.slow_*)
        set_tests_properties(${name}_slow PROPERTIES LABELS "unit;slow" TIMEOUT 120)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

function(add_unit_tests_here)
    if(NOT VANTREL_BUILD_TESTS)
        return()  # e.g. the fuzz build
    endif()
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(test ${tests})
        get_filename_component(name ${test} NAME_WE)
        add_unit_test(${name} LIBS ${ARG_LIBS})
    endforeach()
endfunction()

# add_system_test(script.py): run with the build tree's binaries on PATH,
# through the runner that reports a script whose every case was skipped
# (e.g. one that needs root) as "Skipped".
function(add_system_test script)
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME system_${name}
             COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/support/run_system_test.py
                     ${CMAKE_CURRENT_SOURCE_DIR}/${script})
    set_tests_properties(system_${name} PROPERTIES LABELS system TIMEOUT 300 SKIP_RETURN_CODE 77
        ENVIRONMENT "VANTREL_BUILD_DIR=${PROJECT_BINARY_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/support")
endfunction()

# add_test_tool(NAME SOURCES...): a small program that only the tests use;
# it may call the loadable table types' code directly (dict_tables).
function(add_test_tool name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE ${VANTREL_PROGRAM_LIBS} dict_tables test_seams)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools
                          ENABLE_EXPORTS ON)
endfunction()
