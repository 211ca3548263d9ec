include(${CMAKE_CURRENT_LIST_DIR}/FormatCheck.cmake)

# palisor_add_tests(<name> LIBS <targets...> [DEFINITIONS <definitions...>] [DEPENDS <targets...>]
#                   [THREADED <files...>])
# GoogleTest executables from the calling component's test/**/*_test.cpp and test/support/*.cpp, labelled by kind
# so that a run selects them with `ctest -L <label>`:
#   <name>           every test file not listed under THREADED, label `unit`;
#   <name>-threaded  the files listed under THREADED (paths relative to the component), label `threaded`; the
#                    thread-sanitizer build builds and runs only these (target palisor-threaded-tests).
# Tests see their component's private headers (<component>/lib); DEPENDS names programs the tests run. Their main
# (testing/test-main) gives each test process run as root a /tmp of its own.
function(palisor_add_tests name)
    if(NOT PALISOR_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "LIBS;DEFINITIONS;DEPENDS;THREADED" ${ARGN})
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cpp)
    file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/support/*.cpp)

    set(_threaded "")
    foreach(_file IN LISTS ARG_THREADED)
        set(_path ${CMAKE_CURRENT_SOURCE_DIR}/${_file})
        if(NOT _path IN_LIST _tests)
            message(FATAL_ERROR "${name}: threaded test ${_file} is not a test/**/*_test.cpp file")
        endif()
        list(REMOVE_ITEM _tests ${_path})
        list(APPEND _threaded ${_path})
    endforeach()

    _palisor_test_executable(${name} unit "${_tests}")
    if(_threaded)
        _palisor_test_executable(${name}-threaded threaded "${_threaded}")
        add_dependencies(palisor-threaded-tests ${name}-threaded)
    endif()
endfunction()

# One test executable of palisor_add_tests; reads ARG_* and _support of the caller.
function(_palisor_test_executable target label sources)
    add_executable(${target} ${sources} ${_support})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/lib)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} palisor-testing GTest::gtest GTest::gmock palisor-test-main)
    set_target_properties(${target} PROPERTIES PALISOR_TEST_PROGRAM ON)
    if(ARG_DEPENDS)
        add_dependencies(${target} ${ARG_DEPENDS})
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${label})
endfunction()

# palisor_add_benchmark(<name> LIBS <targets...>)
# One Google Benchmark executable from every bench/*.cpp of the calling component; like the tests, it sees the
# component's private headers.
function(palisor_add_benchmark name)
    # Benchmarks run against the test stand-ins (loopback servers, image helpers), so they come with the tests.
    if(NOT PALISOR_BUILD_BENCHMARKS OR NOT PALISOR_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
    if(NOT _sources)
        return()
    endif()
    add_executable(${name} ${_sources})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/lib)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
    set_target_properties(${name} PROPERTIES PALISOR_TEST_PROGRAM ON)
endfunction()

# palisor_check_hex_settings(<prefix> <name>:<digits>...)
# Fails the configuration unless each cache setting <prefix><name> is exactly <digits> hexadecimal digits.
function(palisor_check_hex_settings prefix)
    foreach(_setting IN LISTS ARGN)
        string(REPLACE ":" ";" _parts ${_setting})
        list(GET _parts 0 _name)
        list(GET _parts 1 _digits)
        if(NOT ${prefix}${_name} MATCHES "^[0-9a-fA-F]+$")
            message(FATAL_ERROR "${prefix}${_name} must be hexadecimal")
        endif()
        string(LENGTH "${${prefix}${_name}}" _length)
        if(NOT _length EQUAL _digits)
            message(FATAL_ERROR "${prefix}${_name} must have ${_digits} hex digits")
        endif()
    endforeach()
endfunction()
