# What makes a first build on a two-core till-sized machine quick, without
# changing what ships: a linker that links in parallel, sources compiled in
# batches so that the heavy headers (spdlog, GoogleTest, Qt) are read once per
# batch instead of once per file, and less debug information for what no
# package ships.
include(CheckLinkerFlag)
foreach(linker mold lld)
    check_linker_flag(CXX -fuse-ld=${linker} KIV_LINKER_${linker})
    if(KIV_LINKER_${linker})
        add_link_options(-fuse-ld=${linker})
        break()
    endif()
endforeach()

set(CMAKE_UNITY_BUILD ON)

# What no package ships (the simulator, the stand-ins for the POS, test and
# benchmark support) keeps -O2, so that a benchmark compares like with like,
# but only line tables: enough for a backtrace, and a third less to compile.
function(kiv_unshipped_compile_options)
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
    endforeach()
endfunction()
