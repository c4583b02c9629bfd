find_package(GTest REQUIRED)
include(GoogleTest)

# The code under test keeps -O2; the tests themselves compile in half the
# time without it and with line tables only. All of it is position-independent
# code, as Qt asks of its users, so that one precompiled header fits every
# test program; one that does not fit is an error, not a silently slow build.
function(kiv_test_compile_options target)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og -g1> -fPIC -Winvalid-pch)
    # Test files are compiled in batches, as the libraries are. GCC takes a
    # fixture in a file's anonymous namespace for one in a header then.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# GoogleTest's headers, precompiled once for every test program (which must
# compile with the same options: kiv_test_compile_options).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kiv_test_pch.cpp CONTENT "")
add_library(kiv_test_pch OBJECT ${CMAKE_BINARY_DIR}/kiv_test_pch.cpp)
target_link_libraries(kiv_test_pch PRIVATE GTest::gtest GTest::gmock)
kiv_test_compile_options(kiv_test_pch)
target_precompile_headers(kiv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)

# kiv_add_test(NAME [OWN_NAMESPACES] SOURCES a.cpp ... LIBS lib ... [LABELS ...])
# One GoogleTest executable; each test case becomes a CTest test.
# OWN_NAMESPACES: each test case runs with a network, /run and /dev of its
# own (tests/support/own_namespaces.cpp), for tests that start the service:
# its ports, lock file and device links are then the test's alone, and such
# tests run side by side.
function(kiv_add_test name)
    cmake_parse_arguments(arg "OWN_NAMESPACES" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    kiv_test_compile_options(${name})
    target_precompile_headers(${name} REUSE_FROM kiv_test_pch)
    set(props TIMEOUT 120)
    if(arg_OWN_NAMESPACES)
        # gtest_discover_tests runs the listing and every test case through it.
        set_target_properties(${name} PROPERTIES
            CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/tests/support/own_namespaces)
        add_dependencies(${name} own_namespaces)
        # Started first: they take longest.
        list(APPEND props COST 10)
    endif()
    if(arg_LABELS)
        list(APPEND props LABELS "${arg_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kiv_add_fuzzer(NAME SOURCES a.cpp ... LIBS lib ... CORPUS dir)
# A libFuzzer target, built only in the clang sanitizer build. CTest (label
# fuzz, `make fuzz`) runs it through scripts/run-fuzzer.sh on a corpus kept
# between runs, with the committed seed corpus read beside it.
function(kiv_add_fuzzer name)
    cmake_parse_arguments(arg "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    if(NOT KIV_FUZZING)
        return()
    endif()
    add_executable(${name} ${arg_SOURCES})
    # Coverage guides the fuzzer through the libraries it feeds; the rest of
    # the build compiles without it, a quarter quicker.
    foreach(library IN LISTS arg_LIBS)
        target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
    endforeach()
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${arg_LIBS})
    add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer.sh $<TARGET_FILE:${name}> ${arg_CORPUS})
    # Bounds a run that KIV_FUZZ_SECONDS lengthens, as for the soak.
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 3600)
endfunction()
