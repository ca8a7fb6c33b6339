# Run by "cmake --install" for a set-gid program: setgid_file (below the
# prefix unless absolute) gets the group setgid_group and mode 2755. Without
# the group (or the right to give it), the program stays as installed and a
# warning says so.
if(NOT IS_ABSOLUTE "${setgid_file}")
    set(setgid_file "${CMAKE_INSTALL_PREFIX}/${setgid_file}")
endif()
set(setgid_file "$ENV{DESTDIR}${setgid_file}")
execute_process(COMMAND chgrp "${setgid_group}" "${setgid_file}" RESULT_VARIABLE status
                ERROR_VARIABLE why)
if(status EQUAL 0)
    execute_process(COMMAND chmod 2755 "${setgid_file}" RESULT_VARIABLE status ERROR_VARIABLE why)
endif()
if(NOT status EQUAL 0)
    message(WARNING "${setgid_file}: not made set-gid ${setgid_group}: ${why}")
endif()
