cmake_minimum_required(VERSION 3.25)
# cmake -DBINARY=file -DALLOWED="a;b" [-DSANITIZED=1] -P CheckNeededLibraries.cmake
# Fails when readelf -d names a needed library outside ALLOWED; in a
# sanitized build (SANITIZED true) the sanitizers' own run-time libraries,
# of whatever version, are allowed besides.
execute_process(COMMAND readelf -d "${BINARY}"
    OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf -d ${BINARY} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" entries "${dynamic}")
foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
    if(SANITIZED AND library MATCHES "^lib(asan|ubsan|lsan|tsan|hwasan)\\.so\\.[0-9]+$|^libclang_rt\\.[a-z_]+(-[a-z0-9_]+)?\\.so$")
        continue()
    endif()
    if(NOT library IN_LIST ALLOWED)
        message(FATAL_ERROR "${BINARY} needs ${library}; allowed: ${ALLOWED}")
    endif()
endforeach()
