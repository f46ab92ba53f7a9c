# The Windows build (cmake/mingw-w64.cmake): the same sources with the *-win32.cpp platform files
# in place of the POSIX, GTK, OpenSSL and libcurl ones. Windows itself supplies HTTP (WinHTTP),
# cryptography (BCrypt) and case mapping, so the only outside libraries are header-only ones and
# GoogleTest, which is built here from its sources. Left out: the status window (its WebView2
# cannot be had here) and the PostgreSQL client library (the backend reports the database as
# not available; the local tier's code is tested with fakes).

# Boost, nlohmann-json and xxHash are header-only: the build machine's copies are reached through
# a folder that holds nothing else, so no other host header can slip into the Windows build.
set(HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${HOST_HEADERS})
foreach(dir boost nlohmann xxhash.h)
  if(NOT EXISTS ${HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

# Windows 10 and later; Unicode entry points throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
  BOOST_ASIO_NO_DEPRECATED)
# -O2 in place of CMake's -O3 for Release, as the Linux build: a tenth less compile time, and the
# optimiser's warnings (maybe-uninitialized, stringop-overlap), which show only when optimising,
# still keep the Windows build honest.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
# Self-contained executables: no MinGW runtime DLLs to ship beside them.
add_link_options(-static -static-libgcc -static-libstdc++)
# Boost.Asio's headers hold a few GCC-on-Windows warnings that are not ours.
include_directories(SYSTEM ${HOST_HEADERS})

# The POSIX, GTK, GIO, OpenSSL, libcurl, ICU and libpq implementations are left out here, and the
# backend's database connection through libpq with them (database-win32.cpp stands in).
set(PLATFORM_LEFT_OUT "-(posix|gtk|gio|openssl|curl|icu|libpq)\\.cpp$|/src/backend/database\\.cpp$")
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)

# The code both programs use (see sources.cmake), and the rest of `vantrel` on top of it.
add_library(vantrel_common STATIC ${COMMON_SOURCES})
vantrel_unity(vantrel_common)
target_include_directories(vantrel_common PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(vantrel_common PUBLIC
  VANTREL_VERSION="${PROJECT_VERSION}"
  VANTREL_HOSTED_HOST="${VANTREL_HOSTED_HOST}")
target_link_libraries(vantrel_common PUBLIC
  ws2_32 mswsock winhttp bcrypt ole32 oleaut32 uuid shell32 shlwapi comctl32 advapi32 user32)

add_library(vantrel_core STATIC ${CORE_SOURCES} ${EMBEDDED_PAGE_SOURCE})
vantrel_unity(vantrel_core)
target_link_libraries(vantrel_core PUBLIC vantrel_common)

add_executable(vantrel src/main/main.cpp)
target_link_libraries(vantrel PRIVATE vantrel_core)

add_library(vantrel_backend STATIC ${BACKEND_SOURCES})
vantrel_unity(vantrel_backend)
target_link_libraries(vantrel_backend PUBLIC vantrel_common)
add_executable(vantrel-backend src/backend/main.cpp)
target_link_libraries(vantrel-backend PRIVATE vantrel_backend)

# GoogleTest from Debian's sources, built for Windows.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Unit tests that drive POSIX-only machinery (fork, signals, the GTK window, a PostgreSQL
# server, OpenSSL-made keys) stay out; the platform seam's own tests run on both.
include(${CMAKE_CURRENT_LIST_DIR}/windows-tests.cmake)
foreach(pattern ${WINDOWS_SKIPPED_TESTS})
  list(FILTER UNIT_TEST_SOURCES EXCLUDE REGEX "/src/${pattern}_test\\.cpp$")
endforeach()
add_executable(vantrel_unit_tests ${UNIT_TEST_SOURCES})
vantrel_unity(vantrel_unit_tests)
target_link_libraries(vantrel_unit_tests PRIVATE vantrel_core vantrel_backend gtest gtest_main gmock)
target_compile_definitions(vantrel_unit_tests PRIVATE VANTREL_CORPORA_DIR="${PROJECT_SOURCE_DIR}/../shared/corpora")

# The unit tests run under Wine (the toolchain's emulator) in a prefix of this build folder,
# headless, in two shards side by side; `./dev win` prepares the prefix before ctest starts them.
enable_testing()
list(JOIN WINDOWS_SKIPPED_CASES ":" skipped_cases)
foreach(shard 0 1)
  add_test(NAME unit.${shard} COMMAND vantrel_unit_tests "--gtest_filter=-${skipped_cases}")
  set_tests_properties(unit.${shard} PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all;DISPLAY=;WAYLAND_DISPLAY=;GTEST_TOTAL_SHARDS=2;GTEST_SHARD_INDEX=${shard}")
endforeach()
