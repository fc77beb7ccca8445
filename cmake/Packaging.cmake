# The release: one version for every file, Windows version resources, install rules, man pages,
# and the packages (a ZIP archive for Windows, a Debian package for Linux) that CPack makes.
#
# Every tool calls movra_install_tool(<target> DESCRIPTION "<one line>") once; that gives it
# <movra/version.h> (MOVRA_VERSION and the copyright line), a version resource on Windows, an
# install rule, and on Linux a man page made from its --help and --version.

set(MOVRA_VENDOR "The Movra driver authors")
set(MOVRA_COPYRIGHT_YEAR 2026)
set(MOVRA_COPYRIGHT "Copyright (C) ${MOVRA_COPYRIGHT_YEAR} ${MOVRA_VENDOR}")
set(MOVRA_PRODUCT "Movra stage driver")
set(MOVRA_MAINTAINER "${MOVRA_VENDOR} <movra-driver@lists.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

# Sanitized and fuzzing builds are for tests only; they make no packages.
if(MOVRA_SANITIZE OR MOVRA_FUZZ)
    set(MOVRA_PACKAGING OFF)
else()
    set(MOVRA_PACKAGING ON)
endif()

# What a Debian package's programs are expected to be built with: checked buffer functions,
# stack protection, read-only relocations bound at load time.
if(MOVRA_PACKAGING AND NOT WIN32)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2> -fstack-protector-strong)
    add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# On Linux the library goes into the multiarch folder (lib/x86_64-linux-gnu on Debian), also
# when installing under /usr/local: the dynamic loader searches both.
if(NOT WIN32 AND NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
    set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

# The package target builds what the packages ship and nothing more (no test program): CMake's
# own dependency of install and package on every target is dropped, and CPack first builds
# movra-shipped, which every shipped target joins.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(movra-shipped)

# <movra/version.h> for every tool and the module.
set(MOVRA_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
    ${MOVRA_GENERATED_INCLUDE_DIR}/movra/version.h @ONLY)
add_library(movra_version INTERFACE)
target_include_directories(movra_version INTERFACE ${MOVRA_GENERATED_INCLUDE_DIR})

if(WIN32)
    enable_language(RC)
    # The width of this Windows build: the folder of the archive that holds it (x86 or x64, as
    # Windows names them) and the kind of Wine prefix its tests run in (a 32-bit prefix runs
    # only 32-bit programs; a 32-bit program in a 64-bit one runs as on 64-bit Windows).
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(MOVRA_WINDOWS_ARCH x64)
        set(MOVRA_WINEARCH win64)
    else()
        set(MOVRA_WINDOWS_ARCH x86)
        set(MOVRA_WINEARCH win32)
    endif()
endif()

# A Windows version resource (what Explorer shows in the file's properties) for `target`.
function(movra_add_version_resource target description)
    if(NOT WIN32)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(MOVRA_RC_FILETYPE VFT_APP)
    else()
        set(MOVRA_RC_FILETYPE VFT_DLL)
    endif()
    get_target_property(output_name ${target} OUTPUT_NAME)
    if(NOT output_name)
        set(output_name ${target})
    endif()
    if(type STREQUAL "EXECUTABLE")
        set(MOVRA_RC_FILENAME "${output_name}${CMAKE_EXECUTABLE_SUFFIX}")
    else()
        set(MOVRA_RC_FILENAME "${output_name}${CMAKE_SHARED_LIBRARY_SUFFIX}")
    endif()
    set(MOVRA_RC_INTERNAL_NAME ${output_name})
    set(MOVRA_RC_DESCRIPTION "${description}")
    set(rc ${PROJECT_BINARY_DIR}/generated/${target}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()

find_program(MOVRA_HELP2MAN help2man)
find_program(MOVRA_GZIP gzip)
find_program(MOVRA_GROFF groff)
find_package(Python3 COMPONENTS Interpreter QUIET)
set(MOVRA_MAN_PAGE_TEST ${CMAKE_CURRENT_LIST_DIR}/../tests/package/man_page_test.py)

# A man page for `target` made from its --help and --version at build time, so that the two
# never drift apart; installed into man1.  The test man-page-<target> (label man) renders it with
# groff and checks that it holds every option of --help, each as an entry of its own.
function(movra_add_man_page target description)
    if(WIN32 OR NOT MOVRA_PACKAGING)
        return()
    endif()
    if(NOT MOVRA_HELP2MAN OR NOT MOVRA_GZIP)
        message(WARNING "help2man or gzip is missing: no man page for ${target}, and the "
                        "Debian package lacks it (install help2man)")
        return()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
    # The SEE ALSO section, written once every tool is known (movra_write_see_also).
    set(see_also ${PROJECT_BINARY_DIR}/man/${target}.h2m)
    set_property(GLOBAL APPEND PROPERTY MOVRA_MAN_PAGES ${target})
    add_custom_command(OUTPUT ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${MOVRA_HELP2MAN} --no-info --section 1 --name "${description}"
                --source "${MOVRA_PRODUCT} ${PROJECT_VERSION}" --include ${see_also}
                --output ${page} $<TARGET_FILE:${target}>
        # -n: no time stamp, so that the same build gives the same bytes.
        COMMAND ${MOVRA_GZIP} -9 -n -f ${page}
        DEPENDS ${target} ${see_also}
        COMMENT "Man page for ${target}"
        VERBATIM)
    add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
    add_dependencies(movra-shipped ${target}-man)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    if(DEFINED BUILD_TESTING AND NOT BUILD_TESTING)
        return()
    endif()
    if(NOT MOVRA_GROFF OR NOT Python3_Interpreter_FOUND)
        message(WARNING "groff or python3 is missing: the man page of ${target} is not checked "
                        "(scripts/install-deps.sh native installs them)")
        return()
    endif()
    add_test(NAME man-page-${target}
        COMMAND ${Python3_EXECUTABLE} ${MOVRA_MAN_PAGE_TEST}
            --tool $<TARGET_FILE:${target}> --page ${page}.gz)
    set_tests_properties(man-page-${target} PROPERTIES LABELS man TIMEOUT 120)
endfunction()

# Each man page's SEE ALSO: the other tools' pages and the troubleshooting guide, as the Debian
# package installs it.  Called once every tool has its man page.
function(movra_write_see_also)
    get_property(tools GLOBAL PROPERTY MOVRA_MAN_PAGES)
    foreach(target IN LISTS tools)
        set(others ${tools})
        list(REMOVE_ITEM others ${target})
        list(TRANSFORM others PREPEND ".BR ")
        list(TRANSFORM others APPEND " (1)")
        list(JOIN others ",\n" references)
        string(CONCAT text "[SEE ALSO]\n${references}\n.PP\n"
            "The troubleshooting guide, troubleshooting.md (from the Debian package in "
            "/usr/${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME}), lists every notice and trace "
            "line of the driver, its causes, what to do, and which movra-doctor check tells the "
            "causes apart.\n")
        file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/man/${target}.h2m CONTENT "${text}")
    endforeach()
endfunction()

# Everything a tool needs to be released: the version header, the version resource, the
# install rule and the man page.
function(movra_install_tool target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION" "")
    if(NOT arg_DESCRIPTION)
        message(FATAL_ERROR "movra_install_tool(${target}) needs a DESCRIPTION")
    endif()
    target_link_libraries(${target} PRIVATE movra_version)
    add_dependencies(movra-shipped ${target})
    movra_add_version_resource(${target} "${arg_DESCRIPTION}")
    if(WIN32)
        install(TARGETS ${target} RUNTIME DESTINATION . COMPONENT programs)
    else()
        install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
    movra_add_man_page(${target} "${arg_DESCRIPTION}")
endfunction()

# The module: libmovra.so.<major> on Linux, Movra.dll (beside the tools) on Windows.
function(movra_install_module target)
    target_link_libraries(${target} PRIVATE movra_version)
    add_dependencies(movra-shipped ${target})
    movra_add_version_resource(${target} "${MOVRA_PRODUCT} for the MetaMorph imaging host")
    if(WIN32)
        install(TARGETS ${target} RUNTIME DESTINATION . COMPONENT programs)
    else()
        # A plug-in module loaded by path or soname: no development link (libmovra.so) in a
        # runtime package.
        install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
    endif()
endfunction()

# The Windows archive: the documents once at its top, the programs of each width in its own
# folder (x86/, x64/).  Either Windows tree makes the same archive; it takes the other width's
# programs from that tree's build folder, which must have been built first.
macro(movra_configure_windows_archive)
    # Plain text for Notepad: CRLF line ends, the version filled in.
    set(MOVRA_VERSION ${PROJECT_VERSION})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt
        ${PROJECT_BINARY_DIR}/package/README-Windows.txt @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/package/README-Windows.txt DESTINATION .
        COMPONENT documents)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt
        COMPONENT documents)
    install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/docs/troubleshooting.md
        DESTINATION . COMPONENT documents)

    if(MOVRA_WINDOWS_ARCH STREQUAL x64)
        set(MOVRA_WIN32_DIR ${PROJECT_SOURCE_DIR}/build/win32 CACHE PATH
            "Build folder of the win32 preset, whose programs go into the archive's x86 folder")
        set(CPACK_MOVRA_X86_DIR ${MOVRA_WIN32_DIR})
        set(CPACK_MOVRA_X64_DIR ${PROJECT_BINARY_DIR})
    else()
        set(MOVRA_WIN64_DIR ${PROJECT_SOURCE_DIR}/build/win64 CACHE PATH
            "Build folder of the win64 preset, whose programs go into the archive's x64 folder")
        set(CPACK_MOVRA_X86_DIR ${PROJECT_BINARY_DIR})
        set(CPACK_MOVRA_X64_DIR ${MOVRA_WIN64_DIR})
    endif()
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${CPACK_MOVRA_X86_DIR};${PROJECT_NAME};programs;/x86"
        "${CPACK_MOVRA_X64_DIR};${PROJECT_NAME};programs;/x64"
        "${PROJECT_BINARY_DIR};${PROJECT_NAME};documents;/")
    # CPack reads it before it packs: no archive with one width missing.
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/WindowsArchiveCheck.cmake)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-windows")
    # The archive unpacks into one folder of its own name.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endmacro()

# The Debian package: the library, the tools and their man pages, the documents.
macro(movra_configure_debian_package)
    set(movra_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
    # Debian's changelog for this package, checked against the project's version so that
    # no release goes out without its entry.
    file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog movra_changelog_head LIMIT_COUNT 1)
    if(NOT movra_changelog_head MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
        message(FATAL_ERROR "packaging/changelog starts with \"${movra_changelog_head}\"; "
                            "add an entry for version ${PROJECT_VERSION} at its top")
    endif()
    set(movra_changelog_gz ${PROJECT_BINARY_DIR}/package/changelog.gz)
    add_custom_command(OUTPUT ${movra_changelog_gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/package
        COMMAND ${MOVRA_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${movra_changelog_gz}
        DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
        COMMENT "Debian changelog")
    if(MOVRA_PACKAGING)
        add_custom_target(movra-changelog ALL DEPENDS ${movra_changelog_gz})
        add_dependencies(movra-shipped movra-changelog)
        install(FILES ${movra_changelog_gz} DESTINATION ${movra_doc_dir})
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${movra_doc_dir})
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${movra_doc_dir})
    install(FILES ${PROJECT_SOURCE_DIR}/docs/troubleshooting.md DESTINATION ${movra_doc_dir})

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MOVRA_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION science)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/triggers)
    # The Python package (python/) is for the system Python; the byte code Python writes
    # beside it goes when the package does.
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/python/debian/prerm)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)  # dpkg-shlibdeps adds the libraries
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_STRIP_FILES ON)
    # Only what the install rules name, never the build tree's test programs.
    set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
endmacro()

# The documents and the CPack set-up; called once at the end of the top-level CMakeLists.
macro(movra_configure_packages)
    movra_write_see_also()
    if(WIN32)
        movra_configure_windows_archive()
    else()
        movra_configure_debian_package()
    endif()

    set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
    set(CPACK_PACKAGE_VENDOR "${MOVRA_VENDOR}")
    set(CPACK_PACKAGE_CONTACT "${MOVRA_MAINTAINER}")
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver for Movra two-axis motorised stages")
    # Debian shows the description as it stands: lines under 80 characters.
    string(CONCAT CPACK_PACKAGE_DESCRIPTION
        "The Movra stage driver positions a two-axis (X, Y) Movra motorised stage\n"
        "over a serial line.  libmovra.so is the plug-in module an imaging host\n"
        "loads; movra-host stands in for such a host and drives the module from its\n"
        "command line; movra-sim simulates the stage controller on a pseudo-terminal,\n"
        "for trying the driver without hardware; movra-doctor checks a set-up (the\n"
        "settings file, the serial port, the controller, the axes) and says what to\n"
        "change.  The Python package movra drives the stage from a script of the\n"
        "system Python 3, and its pytest fixture movra_sim rehearses such a script\n"
        "against the simulator.")
    set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
    set(CPACK_PACKAGE_CHECKSUM SHA256)
    set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
    # Run before the install rules: the shipped targets, on every CPU.  Started by make, CPack
    # inherits a MAKEFLAGS whose job server it cannot reach (a build in it would run one job at
    # a time), so the build gets its own.
    include(ProcessorCount)
    ProcessorCount(movra_cpus)
    if(movra_cpus EQUAL 0)
        set(movra_cpus 1)
    endif()
    set(CPACK_INSTALL_COMMANDS "${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target movra-shipped --parallel ${movra_cpus}")
    set(CPACK_SOURCE_GENERATOR "")
    include(CPack)
endmacro()
