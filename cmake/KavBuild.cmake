# Compiler settings shared by every target, and helpers for areas and tests.
find_program(KAV_CCACHE ccache)
if(KAV_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${KAV_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${KAV_CCACHE})
endif()

# GetProcAddress results are cast to their real signatures, as Windows code always does.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Wno-cast-function-type)
if(KAV_SANITIZE)
    # vptr checks are off: COM interface pointers are binary vtables, and proxies stand in for
    # interfaces of classes they are not, exactly as COM allows.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# kav_add_tests(<name> SOURCES ... [LIBS ...]): one GoogleTest executable registered with CTest.
function(kav_add_tests name)
    if(NOT KAV_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE kavtesting ${T_LIBS} GTest::gtest GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
        ENVIRONMENT "KAV_SHARED_DIR=${KAV_SHARED_DIR}")
endfunction()

# shared/ (fixtures) sits beside the checkout.
get_filename_component(KAV_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" ABSOLUTE)
