# Included by CTest before the tests (see lectoria_add_test): lists the cases
# of one test program and writes CTEST_FILE, which registers one test per
# suite, or one per case for the suites named in ALONE and for every suite
# when ALONE is "*". A case's own process costs about a second of sanitizer
# start and leak scan; a suite's cases share one.

# CTest reads this without a project, so with the oldest policies.
cmake_policy(VERSION 3.25)

function(quoted out value)
    set(${out} "[==[${value}]==]" PARENT_SCOPE)
endfunction()

# PROPERTIES: name/value pairs for every test; CASE_TIMEOUT: seconds.
function(lectoria_discover_groups)
    cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIR;PREFIX;CASE_TIMEOUT;CTEST_FILE"
                          "ALONE;PROPERTIES" ${ARGN})
    execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
        WORKING_DIRECTORY "${ARG_WORKING_DIR}"
        TIMEOUT 60
        OUTPUT_VARIABLE listing
        ERROR_VARIABLE listing_errors
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${ARG_EXECUTABLE} could not list its tests (${result}):\n"
                            "${listing}${listing_errors}")
    endif()

    # "Suite." on a line of its own, then "  Case" lines; a parameterised one
    # ends in "  # GetParam() = …".
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(suites "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE " *#.*" "" line "${line}")
        if(line MATCHES "^([^ ].*)\\.$")
            set(suite "${CMAKE_MATCH_1}")
            list(APPEND suites "${suite}")
            set("cases_${suite}" "")
        elseif(line MATCHES "^  ([^ ]+)$" AND DEFINED suite)
            list(APPEND "cases_${suite}" "${CMAKE_MATCH_1}")
        endif()
    endforeach()

    set(properties_text "")
    foreach(item IN LISTS ARG_PROPERTIES)
        quoted(q "${item}")
        string(APPEND properties_text " ${q}")
    endforeach()

    quoted(exe "${ARG_EXECUTABLE}")
    quoted(dir "${ARG_WORKING_DIR}")
    set(content "")
    foreach(suite IN LISTS suites)
        list(LENGTH "cases_${suite}" count)
        if(ARG_ALONE STREQUAL "*" OR suite IN_LIST ARG_ALONE)
            set(groups "")
            foreach(case IN LISTS "cases_${suite}")
                list(APPEND groups "${suite}.${case}")
            endforeach()
            set(per_group 1)
            set(wildcard "")
        else()
            set(groups "${suite}")
            set(per_group ${count})
            set(wildcard ".*")
        endif()
        foreach(group IN LISTS groups)
            set(filter "${group}${wildcard}")
            # Each case keeps the limit it has alone (a few start whole
            # Lectoria processes and take a minute on a loaded machine); a
            # group ten minutes at most, five times the slowest group seen.
            math(EXPR timeout "${ARG_CASE_TIMEOUT} * ${per_group}")
            if(timeout GREATER 600)
                set(timeout 600)
            endif()
            # A case that skips itself (no display, no plugin) shows as
            # skipped; a group has no such state.
            set(skip "")
            if(per_group EQUAL 1)
                set(skip " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
            endif()
            quoted(name "${ARG_PREFIX}${group}")
            quoted(filter_arg "--gtest_filter=${filter}")
            string(APPEND content
                "add_test(${name} ${exe} ${filter_arg})\n"
                "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${dir}"
                " TIMEOUT ${timeout}${skip}${properties_text})\n")
        endforeach()
    endforeach()
    file(WRITE "${ARG_CTEST_FILE}" "${content}")
endfunction()
