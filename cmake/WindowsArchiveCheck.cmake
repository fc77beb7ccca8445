# Read by CPack before it makes the Windows archive (CPACK_PROJECT_CONFIG_FILE): the archive
# holds the programs of both widths, so each width's build folder must hold them, built.
foreach(movra_arch IN ITEMS x86 x64)
    if(movra_arch STREQUAL x86)
        set(movra_dir "${CPACK_MOVRA_X86_DIR}")
        set(movra_preset win32)
    else()
        set(movra_dir "${CPACK_MOVRA_X64_DIR}")
        set(movra_preset win64)
    endif()
    foreach(movra_file IN ITEMS cmake_install.cmake Movra.dll movra-host.exe movra-doctor.exe)
        if(NOT EXISTS "${movra_dir}/${movra_file}")
            message(FATAL_ERROR
                "The Windows archive holds both widths, but the ${movra_arch} build folder "
                "${movra_dir} has no ${movra_file}: build it first "
                "(cmake --workflow --preset ${movra_preset}), then make the archive again.")
        endif()
    endforeach()
endforeach()
