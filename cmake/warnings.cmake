# Compiler settings shared by every target: warnings, sanitizers.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE -Wall -Wextra -Wformat=2
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
target_compile_definitions(project_options INTERFACE _GNU_SOURCE)
# A library that a program names but never calls is not loaded: every one
# costs each process its relocated pages.
target_link_options(project_options INTERFACE -Wl,--as-needed)
if(VANTREL_WERROR)
    target_compile_options(project_options INTERFACE -Werror)
endif()
if(VANTREL_SANITIZE)
    target_compile_options(project_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(project_options INTERFACE -fsanitize=address,undefined)
endif()
# The fuzz build: every library is instrumented for coverage and checked
# by the address and undefined-behaviour sanitizers; the fuzz targets add
# libFuzzer's main when they link (cmake/fuzzing.cmake).
if(VANTREL_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "VANTREL_BUILD_FUZZ needs clang (use the fuzz preset)")
    endif()
    target_compile_options(project_options INTERFACE
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    target_link_options(project_options INTERFACE -fsanitize=address,undefined)
endif()
