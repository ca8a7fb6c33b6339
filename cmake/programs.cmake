# add_library_module(NAME [SOURCES ...] [LIBS ...]): a static library whose
# interface headers are include/NAME/. Without SOURCES it takes every
# non-test source in the current folder, and refuses one that defines
# main(): a folder that also holds a program names the library's sources.
# Unit tests (*_test.cpp) beside them are added too, also linked with
# TEST_LIBS.
function(add_library_module name)
    cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;TEST_LIBS" ${ARGN})
    if(ARG_SOURCES)
        set(sources ${ARG_SOURCES})
    else()
        file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
        list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
        foreach(src ${sources})
            file(STRINGS ${src} mains REGEX "^int main[ (]")
            if(mains)
                message(FATAL_ERROR "${src} defines main(): list the library's SOURCES")
            endif()
        endforeach()
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include/${name})
    target_link_libraries(${name} PUBLIC project_options ${ARG_LIBS})
    add_header_check(${name})
    if(VANTREL_BUILD_TESTS)
        add_unit_tests_here(LIBS ${name} ${ARG_TEST_LIBS})
    endif()
endfunction()

# add_program(NAME DAEMON|COMMAND [SETGID] [CORE ...] SOURCES ... [LIBS ...]
#             [TEST_LIBS ...]): one executable, linked with LIBS and the
# mail and utility libraries. Built programs land in the build tree's
# bin/ (the test harness links its daemon directory there); installed
# into the daemon or the command directory by kind; with SETGID, installed
# set-gid to the group VANTREL_SETGID_GROUP.
#
# With CORE, those sources form the library NAME_core (its headers are
# the folder's own), which the program, the folder's unit tests
# (*_test.cpp, also linked with TEST_LIBS) and fuzz targets link; SOURCES
# then holds little more than main(). A program other than the master
# may not include the master's own headers (include/master/).
function(add_program name kind)
    cmake_parse_arguments(ARG "SETGID" "" "CORE;SOURCES;LIBS;TEST_LIBS" ${ARGN})
    if(kind STREQUAL "DAEMON")
        set(dest ${VANTREL_DAEMON_INSTALL_DIR})
    elseif(kind STREQUAL "COMMAND")
        set(dest ${VANTREL_COMMAND_INSTALL_DIR})
    else()
        message(FATAL_ERROR "add_program(${name}): kind is DAEMON or COMMAND, not ${kind}")
    endif()
    if(NOT ARG_SOURCES)
        message(FATAL_ERROR "add_program(${name}): no SOURCES")
    endif()
    if(NOT "master" IN_LIST ARG_LIBS)
        check_no_master_headers(${name} ${ARG_CORE} ${ARG_SOURCES})
    endif()
    set(libs ${ARG_LIBS} ${VANTREL_PROGRAM_LIBS})
    if(ARG_CORE)
        add_library(${name}_core STATIC ${ARG_CORE})
        target_include_directories(${name}_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
        target_link_libraries(${name}_core PUBLIC ${libs} project_options)
        set(libs ${name}_core)
        if(VANTREL_BUILD_TESTS)
            add_unit_tests_here(LIBS ${name}_core ${ARG_TEST_LIBS})
        endif()
    elseif(ARG_TEST_LIBS)
        message(FATAL_ERROR "add_program(${name}): TEST_LIBS without CORE")
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${libs})
    target_link_options(${name} PRIVATE ${VANTREL_CXX_RUNTIME_LINK})
    # Exported symbols: the loadable table modules call the utility library
    # of the program that loads them.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
                          ENABLE_EXPORTS ON)
    install(TARGETS ${name} RUNTIME DESTINATION ${dest})
    if(ARG_SETGID)
        install(CODE "set(setgid_file \"${dest}/${name}\")
                      set(setgid_group \"${VANTREL_SETGID_GROUP}\")
                      include(\"${PROJECT_SOURCE_DIR}/cmake/install_setgid.cmake\")")
    endif()
endfunction()

set(VANTREL_PROGRAM_LIBS global util CACHE INTERNAL "libraries every program links")

# The programs and the table modules carry the parts of the C++ runtime
# that they use: the shared libstdc++ and libgcc_s cost each process some
# 80 KB of relocated and written pages, the parts linked in a few KB. Not
# in the sanitizer and fuzz builds, whose runtimes expect the shared
# libraries; never for the tests and benchmarks, which link shared C++
# libraries (GoogleTest, Google Benchmark). The runtime's symbols are not
# exported (--exclude-libs), so that a shared library loaded later which
# needs the shared libstdc++ gets all of it from there, and a module keeps
# its own copy to itself.
if(VANTREL_SANITIZE OR VANTREL_BUILD_FUZZ)
    set(VANTREL_CXX_RUNTIME_LINK "" CACHE INTERNAL "link options of the C++ runtime")
else()
    set(VANTREL_CXX_RUNTIME_LINK -static-libstdc++ -static-libgcc
        -Wl,--exclude-libs,libstdc++.a:libgcc.a:libgcc_eh.a
        CACHE INTERNAL "link options of the C++ runtime")
endif()
