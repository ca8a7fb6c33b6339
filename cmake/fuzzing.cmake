# add_fuzz_target(NAME [SOURCE file] [LIBS ...]): the libFuzzer program
# NAME_fuzz from SOURCE (NAME_fuzz.cpp by default), linked with LIBS, the
# fuzz helpers and the utility library; its seed inputs live in
# fuzz/corpus/NAME/. Two tests come with it:
#   fuzz_replay_NAME (label fuzz_replay): every saved input runs once;
#   fuzz_run_NAME (label fuzz): a few seconds of fuzzing from the seeds,
#       new inputs kept in the build tree, crash inputs in artifacts/NAME/.
set(VANTREL_FUZZ_SECONDS 5 CACHE STRING "seconds each fuzz_run_* test fuzzes")

function(add_fuzz_target name)
    cmake_parse_arguments(ARG "" "SOURCE" "LIBS" ${ARGN})
    if(NOT ARG_SOURCE)
        set(ARG_SOURCE ${name}_fuzz.cpp)
    endif()
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    if(NOT IS_DIRECTORY ${corpus})
        message(FATAL_ERROR "add_fuzz_target(${name}): no seed corpus in ${corpus}")
    endif()
    add_executable(${name}_fuzz ${ARG_SOURCE})
    target_link_libraries(${name}_fuzz PRIVATE ${ARG_LIBS} fuzzsupport util)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)

    set(work ${PROJECT_BINARY_DIR}/fuzz/work/${name})
    set(artifacts ${PROJECT_BINARY_DIR}/fuzz/artifacts/${name})
    file(MAKE_DIRECTORY ${work} ${artifacts})
    set(env "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    add_test(NAME fuzz_replay_${name} COMMAND ${name}_fuzz -runs=0 ${corpus})
    add_test(NAME fuzz_run_${name}
             COMMAND ${name}_fuzz -max_total_time=${VANTREL_FUZZ_SECONDS} -timeout=10
                     -print_final_stats=1 -artifact_prefix=${artifacts}/ ${work} ${corpus})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz_replay TIMEOUT 60
                         ENVIRONMENT "${env}")
    set_tests_properties(fuzz_run_${name} PROPERTIES LABELS fuzz TIMEOUT 120
                         ENVIRONMENT "${env}")
endfunction()
