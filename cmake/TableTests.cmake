# One CTest test per row of a Python runner's table: the runner lists its rows (RUNNER --list),
# and each row becomes the test PREFIX<row>, running COMMAND OPTION <row>.  The configuration
# runs again when the runner or a file of its table (TABLE) changes, so that the tests follow
# the table.
#
#   movra_add_table_tests(RUNNER run_cases.py PREFIX case. OPTION --case
#       TABLE cases.py LIST_ARGUMENTS --platform native
#       COMMAND ${Python3_EXECUTABLE} run_cases.py --tool $<TARGET_FILE:tool>
#       LABELS one two PROPERTIES TIMEOUT 120)
function(movra_add_table_tests)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "RUNNER;PREFIX;OPTION"
        "TABLE;LIST_ARGUMENTS;COMMAND;LABELS;PROPERTIES")
    foreach(required IN ITEMS RUNNER PREFIX OPTION COMMAND LABELS)
        if(NOT arg_${required})
            message(FATAL_ERROR "movra_add_table_tests needs ${required}")
        endif()
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_RUNNER} ${arg_TABLE})
    execute_process(
        COMMAND ${Python3_EXECUTABLE} ${arg_RUNNER} --list ${arg_LIST_ARGUMENTS}
        OUTPUT_VARIABLE rows
        RESULT_VARIABLE list_result
        ERROR_VARIABLE list_errors
        TIMEOUT 60)
    if(NOT list_result EQUAL 0)
        get_filename_component(runner_name ${arg_RUNNER} NAME)
        message(FATAL_ERROR "${runner_name} --list failed: ${list_errors}")
    endif()
    string(REPLACE "\n" ";" rows "${rows}")
    list(FILTER rows EXCLUDE REGEX "^$")
    foreach(row IN LISTS rows)
        add_test(NAME ${arg_PREFIX}${row} COMMAND ${arg_COMMAND} ${arg_OPTION} ${row})
        set_tests_properties(${arg_PREFIX}${row} PROPERTIES LABELS "${arg_LABELS}"
            ${arg_PROPERTIES})
    endforeach()
endfunction()
