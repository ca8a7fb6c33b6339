# add_library_module(NAME DIR [LIBS ...]): a static library from every
# non-test source in DIR; unit tests (*_test.cpp) beside them are added too.
function(add_library_module name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC project_options ${ARG_LIBS})
    if(VANTREL_BUILD_TESTS)
        add_unit_tests_here(LIBS ${name})
    endif()
endfunction()

# add_program(NAME SOURCES...): one executable, linked with the libraries.
function(add_program name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE ${VANTREL_PROGRAM_LIBS})
endfunction()

set(VANTREL_PROGRAM_LIBS global util CACHE INTERNAL "libraries every program links")
