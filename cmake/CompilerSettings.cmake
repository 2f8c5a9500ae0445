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
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    # Return addresses signed (PAC) and indirect-branch landing pads (BTI).
    add_compile_options(-mbranch-protection=standard)
else()
    add_compile_options(-fcf-protection)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack -Wl,--as-needed)

if(SANITIZERS)
    # The sanitizers replace the fortified calls; both at once only add noise.
    add_compile_options(-fsanitize=${SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${SANITIZERS})
else()
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()

# The build of `target` fails when readelf -d names a needed library outside
# the given allow-list. Not in sanitizer builds, which bring their own.
function(restrict_needed_libraries target)
    if(SANITIZERS)
        return()
    endif()
    set(allowed ${ARGN})
    # On aarch64 glibc keeps the stack protector's guard in its dynamic
    # loader, which every dynamic program there needs besides the C library.
    if(allowed AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        list(APPEND allowed ld-linux-aarch64.so.1)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -DBINARY=$<TARGET_FILE:${target}> "-DALLOWED=${allowed}"
                -P "${PROJECT_SOURCE_DIR}/cmake/CheckNeededLibraries.cmake"
        VERBATIM)
endfunction()
