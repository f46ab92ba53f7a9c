# The source lists of both builds, and the window's page put into the program at build time.
# The including file sets PLATFORM_LEFT_OUT, a regular expression of the platform files the build
# leaves out (the other operating system's implementations).
#
# COMMON_SOURCES   the folders that both programs use: all that the local backend links beside its
#                  own code (the folders below `backend` in tools/check_layers, which checks that
#                  the two lists agree; one that only `vantrel` uses stays in the core, above it)
# CORE_SOURCES     every other source under src/ except the entry points, the local backend
#                  program and the unit tests
# BACKEND_SOURCES  the local backend program (the sidecar) without its entry point
# UNIT_TEST_SOURCES  every *_test.cpp under src/
# WINDOW_MODULE_SOURCES  the window module vantrel-window.so: every *-gtk.cpp, the only code that
#                  links GTK and WebKitGTK (see shell/window_module.h)
# BUS_MODULE_SOURCES  the session bus module vantrel-bus.so: every *-gio.cpp, the only code that
#                  links GIO (see platform/file_manager.h)
# Neither module is part of the other lists: the programs load them at run time when needed.
set(COMMON_FOLDERS json http program log platform text)
file(GLOB_RECURSE ALL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
set(UNIT_TEST_SOURCES ${ALL_SOURCES})
list(FILTER UNIT_TEST_SOURCES INCLUDE REGEX "_test\\.cpp$")
list(FILTER ALL_SOURCES EXCLUDE REGEX "_test\\.cpp$")
list(FILTER ALL_SOURCES EXCLUDE REGEX "${PLATFORM_LEFT_OUT}")
set(WINDOW_MODULE_SOURCES ${ALL_SOURCES})
list(FILTER WINDOW_MODULE_SOURCES INCLUDE REGEX "-gtk\\.cpp$")
set(BUS_MODULE_SOURCES ${ALL_SOURCES})
list(FILTER BUS_MODULE_SOURCES INCLUDE REGEX "-gio\\.cpp$")
list(FILTER ALL_SOURCES EXCLUDE REGEX "-(gtk|gio)\\.cpp$")

list(JOIN COMMON_FOLDERS "|" common_folders)
set(COMMON_SOURCES ${ALL_SOURCES})
list(FILTER COMMON_SOURCES INCLUDE REGEX "/src/(${common_folders})/")

set(CORE_SOURCES ${ALL_SOURCES})
list(FILTER CORE_SOURCES EXCLUDE REGEX "/src/(${common_folders})/")
list(FILTER CORE_SOURCES EXCLUDE REGEX "/src/main/main\\.cpp$")
list(FILTER CORE_SOURCES EXCLUDE REGEX "/src/backend/")

set(BACKEND_SOURCES ${ALL_SOURCES})
list(FILTER BACKEND_SOURCES INCLUDE REGEX "/src/backend/")
list(FILTER BACKEND_SOURCES EXCLUDE REGEX "/src/backend/main\\.cpp$")

set(EMBEDDED_PAGE ${PROJECT_SOURCE_DIR}/dist-bridge/index.html)
set(EMBEDDED_PAGE_SOURCE ${CMAKE_BINARY_DIR}/generated/embedded_page.cpp)
add_custom_command(OUTPUT ${EMBEDDED_PAGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${EMBEDDED_PAGE} -DOUTPUT=${EMBEDDED_PAGE_SOURCE}
          -DFUNCTION=embedded_index_html -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${EMBEDDED_PAGE} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
  COMMENT "Embedding the window's page")
