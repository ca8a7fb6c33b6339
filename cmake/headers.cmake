# add_header_check(LIB): compile every include/LIB/*.h on its own, with
# only the include paths that LIB itself sees (its own folder and those of
# what it links), so each interface header carries the includes it needs
# and a header that reaches into a library above it fails to build.
function(add_header_check lib)
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/${lib}/*.h)
    set(sources)
    foreach(header ${headers})
        get_filename_component(stem ${header} NAME_WE)
        set(src ${PROJECT_BINARY_DIR}/header_check/${lib}/${stem}.cpp)
        file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${stem}.h\"\n")
        list(APPEND sources ${src})
    endforeach()
    if(sources)
        add_library(check_headers_${lib} OBJECT ${sources})
        target_link_libraries(check_headers_${lib} PRIVATE ${lib})
    endif()
endfunction()

# check_no_master_headers(PROGRAM SOURCES...): refuses, at configure time,
# a program source or a header of its folder that includes one of the
# master's own headers: services speak to the master only through the
# skeletons and the status protocol (include/mail_server/). The compiler
# would not find such a header either (only the master links the master
# library); this says why.
function(check_no_master_headers program)
    file(GLOB master_headers RELATIVE ${PROJECT_SOURCE_DIR}/include/master
         ${PROJECT_SOURCE_DIR}/include/master/*.h)
    file(GLOB folder_headers ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    foreach(src ${ARGN} ${folder_headers})
        if(NOT IS_ABSOLUTE ${src})
            set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
        endif()
        file(STRINGS ${src} includes REGEX "^#include \"[a-z_]+\\.h\"")
        foreach(line ${includes})
            string(REGEX REPLACE "^#include \"([a-z_]+\\.h)\".*" "\\1" header "${line}")
            if(header IN_LIST master_headers)
                message(FATAL_ERROR "${src}: ${program} includes the master's own ${header}")
            endif()
        endforeach()
    endforeach()
endfunction()
