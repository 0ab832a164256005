# Cross-compiles the Windows-only platform code with MinGW and runs its test
# under wine. Arguments: CXX, WINE, SRC (src/app), GENERATED (the build's
# generated headers), TEST (the test source), OUT.
file(MAKE_DIRECTORY "${OUT}")
execute_process(
    COMMAND "${CXX}" -std=c++20 -Wall -Wextra -Werror -static -I "${SRC}" -I "${SRC}/../host"
            -I "${GENERATED}" -DAPP_STATIC_DEFINE "${TEST}"
            "${SRC}/platform/win32/dpapi.cpp"
            "${SRC}/platform/win32/command_line.cpp" "${SRC}/platform/win32/run_key.cpp"
            "${SRC}/platform/win32/task_xml.cpp" "${SRC}/platform/win32/url_scheme.cpp"
            "${SRC}/platform/win32/pipe_owner.cpp"
            "${SRC}/../host/win32/host_win32.cpp"
            -lcrypt32 -lws2_32 -ladvapi32 -lshell32 -ldwmapi -lshcore -o "${OUT}/tst_win32.exe"
    RESULT_VARIABLE built)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "MinGW build of the Windows code failed")
endif()
set(ENV{WINEPREFIX} "${OUT}/wineprefix")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
execute_process(COMMAND "${WINE}" "${OUT}/tst_win32.exe" RESULT_VARIABLE ran)
# The executable's resources: icon group, version and manifest.
if(WINDRES)
    execute_process(COMMAND "${WINDRES}" "${SRC}/../host/win32/quorvelin_bridge.rc"
                            -I "${GENERATED}" -O coff -o "${OUT}/quorvelin_bridge.res"
                    WORKING_DIRECTORY "${SRC}/../host/win32" RESULT_VARIABLE compiled)
    if(NOT compiled EQUAL 0)
        message(FATAL_ERROR "the resource script does not compile")
    endif()
    message(STATUS "resource script compiled")
endif()
if(NOT ran EQUAL 0)
    message(FATAL_ERROR "the Windows tests failed under wine")
endif()
