# Sanitizer build: ASan + UBSan for everything. With clang it also builds the
# libFuzzer targets (see kiv_add_fuzzer).
set(KIV_FUZZING OFF)
if(KIV_SANITIZE)
    set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        set(KIV_FUZZING ON)
    endif()
    add_compile_options(${sanitize_flags})
    add_link_options(${sanitize_flags})
    # A report needs files and lines, not variables: far less debug
    # information to write and link.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        add_compile_options(-gline-tables-only)
    endif()
    # Nothing of this build ships: its programs link at fixed addresses, so
    # the loader has no relative relocations to apply at each test start.
    string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
    # Tests that take every descriptor skip: the sanitizers' runtime needs some.
    add_compile_definitions(KIV_SANITIZED)
endif()
