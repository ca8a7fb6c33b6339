# Run by "cmake --install": makes the queue directory and writes main.cf,
# master.cf and the alias source file into the configuration directory, each only when it is missing, with
# the directories of this installation (under --prefix when given). The
# SMTP port is 25 unless VANTREL_SMTP_PORT names another.
foreach(kind config daemon data command queue)
    set(dir "${${kind}_install_dir}")
    if(NOT IS_ABSOLUTE "${dir}")
        set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    set(${kind}_directory "${dir}")
endforeach()
set(smtp_port 25)
if(DEFINED ENV{VANTREL_SMTP_PORT} AND NOT "$ENV{VANTREL_SMTP_PORT}" STREQUAL "")
    set(smtp_port "$ENV{VANTREL_SMTP_PORT}")
    if(NOT smtp_port MATCHES "^[0-9]+$")
        message(FATAL_ERROR "VANTREL_SMTP_PORT=${smtp_port}: not a port number")
    endif()
endif()

# vantrel enters the queue directory before its script runs; the script
# makes what lies below it.
file(MAKE_DIRECTORY "$ENV{DESTDIR}${queue_directory}")

set(target "$ENV{DESTDIR}${config_directory}")
file(MAKE_DIRECTORY "${target}")
foreach(name main.cf master.cf aliases)
    if(EXISTS "${target}/${name}")
        message(STATUS "Kept: ${target}/${name}")
        continue()
    endif()
    if(name STREQUAL "aliases")
        set(text "postmaster: root\n")
    else()
        file(READ "${source_dir}/${name}.in" text)
        string(CONFIGURE "${text}" text @ONLY)
    endif()
    file(WRITE "${target}/${name}.new" "${text}")
    file(RENAME "${target}/${name}.new" "${target}/${name}")
    message(STATUS "Written: ${target}/${name}")
endforeach()
