find_package(GTest REQUIRED)
include(GoogleTest)

# kiv_add_test(NAME SOURCES a.cpp ... LIBS lib ... [RESOURCE_LOCK lock ...] [LABELS ...])
# One GoogleTest executable; each test case becomes a CTest test.
function(kiv_add_test name)
    cmake_parse_arguments(arg "" "" "SOURCES;LIBS;RESOURCE_LOCK;LABELS" ${ARGN})
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    set(props TIMEOUT 120)
    if(arg_RESOURCE_LOCK)
        # They run one at a time: started first, they overlap all the others.
        list(APPEND props RESOURCE_LOCK "${arg_RESOURCE_LOCK}" COST 10)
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
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${arg_LIBS})
    add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer.sh $<TARGET_FILE:${name}> ${arg_CORPUS})
    # Bounds a run that KIV_FUZZ_SECONDS lengthens, as for the soak.
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 3600)
endfunction()
