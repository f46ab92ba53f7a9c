# Unity builds: most of a compile here went to parsing the same library headers (the standard
# library, nlohmann-json, Boost.Asio and Beast, GoogleTest) and generating the same inline code
# from them, once per file. Files of one folder of src/ are compiled together instead, a few at a
# time so that the compiler runs still spread over the processors. Files are never merged across
# folders.
# -DVANTREL_UNITY=OFF builds file by file, for quicker rebuilds while working on one file.
# Precompiled headers were tried instead and left out: GCC loads the whole header image (150 to
# 270 MB here) into every compiler run, which cost small files more than it saved, saved the
# large ones little, and under mingw brought -Warray-bounds warnings out of the standard headers.
option(VANTREL_UNITY "Compile the files of each folder of src/ together, a few at a time" ON)
set(VANTREL_UNITY_GROUPS 4 CACHE STRING "How many compiler runs the files of one folder are spread over")

# A file's group follows from its own path alone (a hash of it), so adding or removing a file
# never moves another into a different group. Files of one folder share no file-local names
# (a shared name with the same signature fails the build, one with other parameters would
# quietly overload), so whatever a group holds, each file means what it means on its own;
# tools/check_unity_names checks that rule with the tests, for every batch the hash could make.
function(vantrel_unity target)
  if(NOT VANTREL_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes each merged file for a header and warns that its types with members of file-local
  # types would break the one-definition rule if the "header" were included elsewhere; they are
  # not.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    if(NOT source MATCHES "/src/(([^/]+)/[^/]+)\\.cpp$")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    set(folder ${CMAKE_MATCH_2})
    string(MD5 hash "${name}")
    string(SUBSTRING "${hash}" 0 6 hash)
    math(EXPR group "0x${hash} % ${VANTREL_UNITY_GROUPS}")
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${folder}_${group})
  endforeach()
endfunction()
