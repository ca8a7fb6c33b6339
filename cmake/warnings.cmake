# Compiler settings shared by every target: warnings, sanitizers.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE -Wall -Wextra -Wformat=2 -Wshadow=local)
target_compile_definitions(project_options INTERFACE _GNU_SOURCE)
if(VANTREL_WERROR)
    target_compile_options(project_options INTERFACE -Werror)
endif()
if(VANTREL_SANITIZE)
    target_compile_options(project_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(project_options INTERFACE -fsanitize=address,undefined)
endif()
