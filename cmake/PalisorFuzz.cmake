# Fuzz targets for the readers of stored files. <component>/fuzz/<reader>_fuzz.cpp defines
# LLVMFuzzerTestOneInput for one reader and registers the seeds that reader's real writer makes
# (PALISOR_FUZZ_SEEDS).
#
# With tests, one driver per component runs every target over its seeds and a fixed set of
# mutations of them (<prefix>-corpus), as tests labelled "fuzz". With -DPALISOR_FUZZ=ON (clang
# only), every target also builds as a libFuzzer program <prefix>-<reader>, and the libraries are
# built with coverage feedback and the address and undefined-behaviour sanitizers. A seed corpus
# for such a run: `<prefix>-corpus --write-seeds=<dir>` writes <dir>/<reader>/seed-<n>.
option(PALISOR_FUZZ "Build every fuzz target as a libFuzzer program (needs clang)" OFF)
if(PALISOR_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "PALISOR_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# palisor_add_fuzz_targets(<prefix> TARGETS <reader>... LIBS <targets>...)
function(palisor_add_fuzz_targets prefix)
    set(driver ${prefix}-corpus)
    cmake_parse_arguments(ARG "" "" "TARGETS;LIBS" ${ARGN})
    # Like the tests, the targets see their component's private headers (<component>/lib).
    cmake_path(GET CMAKE_CURRENT_SOURCE_DIR PARENT_PATH _component)
    set(_objects)
    foreach(reader IN LISTS ARG_TARGETS)
        set(_source ${CMAKE_CURRENT_SOURCE_DIR}/${reader}_fuzz.cpp)
        if(PALISOR_FUZZ)
            add_executable(${prefix}-${reader} ${_source})
            target_compile_definitions(${prefix}-${reader} PRIVATE PALISOR_FUZZ_NAME="${reader}")
            target_include_directories(${prefix}-${reader} PRIVATE ${_component}/lib)
            target_link_libraries(${prefix}-${reader} PRIVATE ${ARG_LIBS} palisor-fuzz-support)
            target_link_options(${prefix}-${reader} PRIVATE -fsanitize=fuzzer)
            set_target_properties(${prefix}-${reader} PROPERTIES PALISOR_TEST_PROGRAM ON)
        endif()
        if(PALISOR_BUILD_TESTS)
            # Every target defines the same entry point; in the driver each gets a name of its own.
            add_library(${driver}-${reader}-objects OBJECT ${_source})
            target_compile_definitions(${driver}-${reader}-objects
                PRIVATE PALISOR_FUZZ_NAME="${reader}" LLVMFuzzerTestOneInput=palisorFuzz_${reader})
            target_include_directories(${driver}-${reader}-objects PRIVATE ${_component}/lib)
            target_link_libraries(${driver}-${reader}-objects PRIVATE ${ARG_LIBS} palisor-fuzz-support)
            list(APPEND _objects $<TARGET_OBJECTS:${driver}-${reader}-objects>)
        endif()
    endforeach()
    if(PALISOR_BUILD_TESTS)
        add_executable(${driver} ${_objects})
        target_link_libraries(${driver} PRIVATE ${ARG_LIBS} palisor-fuzz-driver palisor-testing)
        set_target_properties(${driver} PROPERTIES PALISOR_TEST_PROGRAM ON)
        gtest_discover_tests(${driver} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS fuzz TIMEOUT 300)
    endif()
endfunction()
