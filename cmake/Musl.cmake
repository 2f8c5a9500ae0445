# The runner as a static PIE against musl (Debian's musl-dev, for the target
# architecture), built with the project's own compiler rather than through
# musl-gcc, whose specs link Scrt1.o with a dynamic linker even under
# -static-pie. What a static PIE needs is named here: musl's headers alone,
# and musl's rcrt1.o (which relocates the program itself), crti.o, crtn.o
# and libc.a around the compiler's crtbeginS.o, crtendS.o and libgcc.a.

if(CMAKE_LIBRARY_ARCHITECTURE)
    string(REPLACE "-linux-gnu" "-linux-musl" musl_triple "${CMAKE_LIBRARY_ARCHITECTURE}")
else()
    set(musl_triple "${CMAKE_SYSTEM_PROCESSOR}-linux-musl")
endif()
find_path(MUSL_INCLUDE_DIR stdio.h PATHS "${MOLVANE_SYSROOT}/usr/include/${musl_triple}" NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
find_path(MUSL_LIBRARY_DIR rcrt1.o PATHS "${MOLVANE_SYSROOT}/usr/lib/${musl_triple}" NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(MUSL_INCLUDE_DIR AND MUSL_LIBRARY_DIR)
    set(MUSL_FOUND ON)
else()
    set(MUSL_FOUND OFF)
    if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
        set(MUSL_MISSING "musl for ${musl_triple}: apt-get install musl-dev:${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
    else()
        set(MUSL_MISSING "musl for ${musl_triple}: apt-get install musl-dev")
    endif()
    return()
endif()

# compiler_file(VARIABLE NAME): the compiler's own copy of NAME.
function(compiler_file variable name)
    execute_process(COMMAND "${CMAKE_C_COMPILER}" "-print-file-name=${name}"
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "${CMAKE_C_COMPILER} has no ${name}")
    endif()
    set(${variable} "${path}" PARENT_SCOPE)
endfunction()
compiler_file(compiler_include include)
compiler_file(compiler_crtbegin crtbeginS.o)
compiler_file(compiler_crtend crtendS.o)
compiler_file(compiler_libgcc libgcc.a)

# add_musl_runner(TARGET SOURCE...): TARGET from SOURCEs, against musl only.
function(add_musl_runner target)
    add_executable(${target} ${ARGN})
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/molvane")
    # No standard directory, no C++ library header: musl's and the
    # compiler's own (stddef.h and the like) only.
    target_compile_options(${target} PRIVATE -nostdinc -nostdinc++
        "SHELL:-isystem ${MUSL_INCLUDE_DIR}" "SHELL:-isystem ${compiler_include}")
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    # The start files before the objects, the libraries and end files after.
    # A static PIE spelt out for the linker, as -static-pie would ask for it:
    # GCC 12's 32-bit Arm driver ignores -static-pie and links a dynamic
    # program that asks for glibc's loader. -static also drops CMake's own
    # -pie, which would ask for an interpreter. libc.a and libgcc.a as one
    # group: libgcc's division helpers (__aeabi_ldiv0 on Arm) call raise.
    target_link_options(${target} PRIVATE -nostdlib -static "LINKER:-pie,--no-dynamic-linker,-z,text"
        "${MUSL_LIBRARY_DIR}/rcrt1.o" "${MUSL_LIBRARY_DIR}/crti.o" "${compiler_crtbegin}")
    target_link_libraries(${target} PRIVATE
        "-Wl,--start-group" "${MUSL_LIBRARY_DIR}/libc.a" "${compiler_libgcc}" "-Wl,--end-group"
        "${compiler_crtend}" "${MUSL_LIBRARY_DIR}/crtn.o")
endfunction()
