// The system's codes for the failures that tests fake or provoke, as each system spells them
// (errno values on POSIX, GetLastError codes on Windows). Tests only.
#pragma once

#ifndef _WIN32
#include <cerrno>
#endif

namespace vantrel::testing {

#ifdef _WIN32
inline constexpr int NOT_FOUND_CODE = 2;       // ERROR_FILE_NOT_FOUND
inline constexpr int ACCESS_DENIED_CODE = 5;   // ERROR_ACCESS_DENIED
inline constexpr int CROSS_DEVICE_CODE = 17;   // ERROR_NOT_SAME_DEVICE
inline constexpr int EXISTS_CODE = 183;        // ERROR_ALREADY_EXISTS
inline constexpr int NO_SPACE_CODE = 112;      // ERROR_DISK_FULL
inline constexpr int NOT_A_FOLDER_CODE = 267;  // ERROR_DIRECTORY
inline constexpr int IS_A_FOLDER_CODE = 336;   // ERROR_DIRECTORY_NOT_SUPPORTED
#else
inline constexpr int NOT_FOUND_CODE = ENOENT;
inline constexpr int ACCESS_DENIED_CODE = EACCES;
inline constexpr int CROSS_DEVICE_CODE = EXDEV;
inline constexpr int EXISTS_CODE = EEXIST;
inline constexpr int NO_SPACE_CODE = ENOSPC;
inline constexpr int NOT_A_FOLDER_CODE = ENOTDIR;
inline constexpr int IS_A_FOLDER_CODE = EISDIR;
#endif

}  // namespace vantrel::testing
