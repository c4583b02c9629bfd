# What makes a first build on a two-core till-sized machine quick, without
# changing what is built: a linker that links in parallel, and sources
# compiled in batches so that the heavy headers (spdlog, GoogleTest, Qt) are
# read once per batch instead of once per file.
include(CheckLinkerFlag)
foreach(linker mold lld)
    check_linker_flag(CXX -fuse-ld=${linker} KIV_LINKER_${linker})
    if(KIV_LINKER_${linker})
        add_link_options(-fuse-ld=${linker})
        break()
    endif()
endforeach()

set(CMAKE_UNITY_BUILD ON)
