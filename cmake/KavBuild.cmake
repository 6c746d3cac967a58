# Compiler settings shared by every target, and helpers for areas and tests.
find_program(KAV_CCACHE ccache)
if(KAV_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${KAV_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${KAV_CCACHE})
endif()

# GetProcAddress results are cast to their real signatures, as Windows code always does.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Wno-cast-function-type)
# Warnings fail the build (CI builds with gcc and clang); third-party headers are system
# includes and stay out of it. Off only to try a newer compiler locally.
option(KAV_WERROR "Treat compiler warnings as errors" ON)
if(KAV_WERROR)
    add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # gcc 12 misreads libstdc++'s own inlined string and vector code once optimised (gcc bugs
    # 105329, 105651, 107852): `u"#" + s` "may overlap", vector::insert reads "out of bounds".
    # Every report points inside the standard library; the sanitizer build checks these at run
    # time and clang keeps the warnings.
    add_compile_options(-Wno-restrict -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
endif()
if(KAV_SANITIZE)
    # vptr checks are off: COM interface pointers are binary vtables, and proxies stand in for
    # interfaces of classes they are not, exactly as COM allows.
    # null, alignment and pointer-overflow checks sit on nearly every pointer use: each check's
    # static data holds pointers that the loader relocates at every process start (well over
    # half of the platform library's 750,000 relocations, and most of a tool run's start in
    # the end-to-end tests). A null dereference still stops the test (AddressSanitizer reports
    # the SEGV with its stack); x86-64, the only target, reads unaligned data correctly.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr,null,alignment,pointer-overflow
                        -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    # The sanitizers' instrumentation makes gcc report "maybe uninitialized" inside libstdc++
    # (std::regex, std::function) where nothing is; gcc's manual warns against combining the
    # two. The Release build keeps the warning, as an error.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
    add_link_options(-fsanitize=address,undefined)
    # The instrumentation gives the platform library about 750,000 relative relocations (each
    # global's descriptor and source location), which the loader took a quarter of a second to
    # apply at every process start: packed, they cost a few milliseconds.
    include(CheckLinkerFlag)
    check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" KAV_LINKER_PACKS_RELOCS)
    if(KAV_LINKER_PACKS_RELOCS)
        add_link_options(-Wl,-z,pack-relative-relocs)
    endif()
endif()

# A test's time limit is the watchdog's: no test waits on real time, and none may take over 30 s
# in the sanitizer build when two share two cores (the heaviest end-to-end tests take about 20 s
# there). CTest's own limit stays above it, as gdb needs a while to load the symbols of a
# sanitizer build for each process whose stacks the watchdog prints.
set(KAV_TEST_TIMEOUT 60)
set(KAV_TEST_WATCHDOG 30 CACHE STRING "Seconds before a test's stacks are printed and it is killed")

# kav_add_tests(<name> SOURCES ... [LIBS ...] [WATCHDOG seconds] [LONG]): one GoogleTest executable
# registered with CTest. LONG: a program that takes minutes by design (kill tests) is one CTest
# test, label "long", run only by `ctest -C Long -L long`; the default run leaves it out. It is
# built with everything else. WATCHDOG sets a LONG program's limit, and only its.
function(kav_add_tests name)
    if(NOT KAV_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "LONG" "WATCHDOG" "SOURCES;LIBS" ${ARGN})
    set(watchdog ${KAV_TEST_WATCHDOG})
    set(timeout ${KAV_TEST_TIMEOUT})
    if(T_WATCHDOG AND NOT T_LONG)
        message(FATAL_ERROR "${name}: only a LONG test program may set its own WATCHDOG")
    endif()
    if(T_WATCHDOG)
        set(watchdog ${T_WATCHDOG})
        math(EXPR timeout "${T_WATCHDOG} + 30")
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE kavtesting ${T_LIBS} GTest::gtest GTest::gmock)
    # Every test runs under the watchdog (tools/watchdog.sh): past KAV_TEST_WATCHDOG seconds it
    # prints every thread's stack and kills the test, before CTest's own timeout would kill it
    # silently. CTest and gtest_discover_tests run a test program through its emulator.
    set_target_properties(${name} PROPERTIES
        CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tools/watchdog.sh;${watchdog}")
    if(T_LONG)
        add_test(NAME ${name} COMMAND ${name} CONFIGURATIONS Long)
        set_tests_properties(${name} PROPERTIES LABELS long TIMEOUT ${timeout}
            ENVIRONMENT "KAV_SHARED_DIR=${KAV_SHARED_DIR}")
        return()
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout}
        ENVIRONMENT "KAV_SHARED_DIR=${KAV_SHARED_DIR}")
endfunction()

# shared/ (fixtures) sits beside the checkout, unless the environment names it (a checkout kept
# elsewhere, such as a second working tree).
if(DEFINED ENV{KAV_SHARED_DIR} AND IS_DIRECTORY "$ENV{KAV_SHARED_DIR}")
    get_filename_component(KAV_SHARED_DIR "$ENV{KAV_SHARED_DIR}" ABSOLUTE)
else()
    get_filename_component(KAV_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" ABSOLUTE)
endif()
