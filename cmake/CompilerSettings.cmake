# Warnings, hardening and the optional sanitizer build, for every target.

option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(SANITIZERS "" CACHE STRING "Comma-separated -fsanitize= list, e.g. address,undefined")

add_compile_options(
    -Wall -Wextra -Wpedantic
    -Wshadow -Wconversion -Wsign-conversion -Wcast-qual -Wcast-align
    -Wformat=2 -Wundef -Wdouble-promotion
    "$<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast;-Wnon-virtual-dtor;-Woverloaded-virtual>")
if(WARNINGS_AS_ERRORS)
    add_compile_options(-Werror)
endif()

# Reproducible builds: no path of the source or build tree in any artifact
# (debug information, __FILE__), whatever directory the tree is built in.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")

# Hardening as Debian's hardening=+all applies it.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -fstack-clash-protection)
# Branch protection where the architecture has it, as Debian's
# hardening=+branch: IBT and shadow stack marks on x86, return addresses
# signed (PAC) and indirect-branch landing pads (BTI) on Arm64; 32-bit Arm,
# POWER and IBM Z have none that GCC offers.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
    add_compile_options(-fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    add_compile_options(-mbranch-protection=standard)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--as-needed)

# 32-bit targets: 64-bit file offsets and inode numbers everywhere (an
# archive past 2 GiB opens and seeks, and no interface narrows an offset),
# and 64-bit time_t (glibc 2.34 and later) in everything that does not talk
# to libzip: Debian 12's 32-bit libzip has a 32-bit time_t in zip_stat_t and
# zip_file_set_mtime, which a program with the other one would misread.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_compile_definitions(_FILE_OFFSET_BITS=64)
    set(libzip_user "$<OR:$<IN_LIST:PkgConfig::LIBZIP,$<TARGET_PROPERTY:LINK_LIBRARIES>>,$<IN_LIST:libzip_reading,$<TARGET_PROPERTY:LINK_LIBRARIES>>>")
    add_compile_definitions("$<$<NOT:${libzip_user}>:_TIME_BITS=64>")
endif()

if(SANITIZERS)
    # The sanitizers replace the fortified calls; both at once only add noise.
    add_compile_options(-fsanitize=${SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${SANITIZERS})
else()
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()

# On Arm, 64- and 32-bit, and on RISC-V, glibc keeps the stack protector's
# guard in its dynamic loader, which every dynamic program there needs
# besides the C library.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(RUNTIME_LOADER ld-linux-aarch64.so.1)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(RUNTIME_LOADER ld-linux-armhf.so.3)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "riscv64")
    set(RUNTIME_LOADER ld-linux-riscv64-lp64d.so.1)
endif()

# linked_sonames(VARIABLE TARGET): the sonames of the shared libraries that
# TARGET links through imported targets (pkg-config's among them) and by
# path, read from the very files the build found: whichever version of a
# library the system has, its own soname is the one allowed.
function(linked_sonames variable target)
    set(sonames)
    set(seen)
    set(pending ${target})
    while(pending)
        list(POP_FRONT pending item)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(item IN_LIST seen OR item MATCHES "^\\$<")
            continue()
        endif()
        list(APPEND seen "${item}")
        if(TARGET "${item}")
            get_target_property(type "${item}" TYPE)
            get_target_property(imported "${item}" IMPORTED)
            if(imported AND type MATCHES "^(SHARED|UNKNOWN)_LIBRARY$")
                get_target_property(location "${item}" IMPORTED_LOCATION)
                if(location)
                    list(APPEND pending "${location}")
                endif()
            endif()
            foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
                if(property STREQUAL "LINK_LIBRARIES" AND (imported OR type STREQUAL "INTERFACE_LIBRARY"))
                    continue()
                endif()
                get_target_property(libraries "${item}" ${property})
                if(libraries)
                    list(APPEND pending ${libraries})
                endif()
            endforeach()
        elseif(IS_ABSOLUTE "${item}" AND item MATCHES "\\.so(\\.|$)")
            execute_process(COMMAND readelf -d "${item}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
            if(status EQUAL 0 AND dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]*)\\]")
                list(APPEND sonames "${CMAKE_MATCH_1}")
            endif()
        endif()
    endwhile()
    set(${variable} ${sonames} PARENT_SCOPE)
endfunction()

# The build of `target` fails when readelf -d names a needed library outside
# the given allow-list (the C and C++ run-time), the architecture's loader
# beside them, and the shared libraries that `target` links (call this after
# its target_link_libraries); in sanitizer builds, the sanitizers' own
# run-time libraries besides.
function(restrict_needed_libraries target)
    set(allowed ${ARGN})
    set(sanitized OFF)
    if(SANITIZERS)
        set(sanitized ON)
    endif()
    if(allowed AND RUNTIME_LOADER)
        list(APPEND allowed ${RUNTIME_LOADER})
    endif()
    if(allowed)
        linked_sonames(linked ${target})
        list(APPEND allowed ${linked})
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -DBINARY=$<TARGET_FILE:${target}> "-DALLOWED=${allowed}"
                "-DSANITIZED=${sanitized}" -P "${PROJECT_SOURCE_DIR}/cmake/CheckNeededLibraries.cmake"
        VERBATIM)
endfunction()
