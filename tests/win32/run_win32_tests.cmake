# Cross-compiles the Windows-only platform code with MinGW and runs its test
# under wine. Arguments: CXX, WINE, SRC (src/app), TEST (the test source), OUT.
file(MAKE_DIRECTORY "${OUT}")
execute_process(
    COMMAND "${CXX}" -std=c++20 -Wall -Wextra -Werror -static -I "${SRC}" "${TEST}"
            "${SRC}/platform/win32/dpapi.cpp" "${SRC}/platform/win32/socket_shutdown.cpp"
            "${SRC}/platform/win32/command_line.cpp" "${SRC}/platform/win32/run_key.cpp"
            "${SRC}/platform/win32/task_xml.cpp" "${SRC}/platform/win32/url_scheme.cpp"
            -lcrypt32 -lws2_32 -ladvapi32 -lshell32 -o "${OUT}/tst_win32.exe"
    RESULT_VARIABLE built)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "MinGW build of the Windows code failed")
endif()
set(ENV{WINEPREFIX} "${OUT}/wineprefix")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
execute_process(COMMAND "${WINE}" "${OUT}/tst_win32.exe" RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
    message(FATAL_ERROR "the Windows tests failed under wine")
endif()
