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
