# palisor_add_format_check(<name> LIBS <targets...> INCLUDE <header> CALL <statement> EXPECT <regex>)
# A test that proves a printf-style front rejects a mismatched call: it compiles a one-call source
# and passes only when the compiler fails it with the expected format error.
function(palisor_add_format_check name)
    if(NOT PALISOR_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "INCLUDE;CALL;EXPECT" "LIBS" ${ARGN})
    set(_source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    file(CONFIGURE OUTPUT ${_source} CONTENT "#include <@ARG_INCLUDE@>\n\nvoid formatCheck()\n{\n    @ARG_CALL@;\n}\n" @ONLY)
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${_source})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${name})
    # Two builds in one tree at once would race on the build tool's logs.
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${ARG_EXPECT}" LABELS format-check
                                            RESOURCE_LOCK palisor-build-tree)
endfunction()
