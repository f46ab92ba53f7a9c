# Unity builds: most of a compile here went to parsing the same library headers (the standard
# library, nlohmann-json, Boost.Asio and Beast, GoogleTest) and generating the same inline code
# from them, once per file. Files of one folder of src/ are compiled together instead, a few at a
# time so that the compiler runs still spread over the processors. Files are never merged across
# folders, and a file whose own (file-local) names clash with a neighbour's stays on its own.
# -DVANTREL_UNITY=OFF builds file by file, for quicker rebuilds while working on one file.
# Precompiled headers were tried instead and left out: GCC loads the whole header image (150 to
# 270 MB here) into every compiler run, which cost small files more than it saved, saved the
# large ones little, and under mingw brought -Warray-bounds warnings out of the standard headers.
option(VANTREL_UNITY "Compile the files of each folder of src/ together, a few at a time" ON)
set(VANTREL_UNITY_BATCH 8 CACHE STRING "Most files compiled together in one compiler run")

# Paths below src/ without .cpp, with the names they share with a neighbour. A shared name with
# the same signature fails the build ("redefinition"); one with other parameters would quietly
# overload, so file-local helpers of one folder keep names of their own.
set(UNITY_SINGLE_FILES
  local/lifecycle_test         # local_lines(), also in give_up_flow_test
  main/window_commands_test    # FakeAutostart, also in autostart_commands_test
  pg/pg_programs               # trim(), also in cluster_files
  platform/process-posix       # Fd, also in file_system-posix and private_file-posix
  platform/private_file-posix  # Fd
)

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
  list(SORT sources)
  set(count_in_folder)
  foreach(source ${sources})
    if(NOT source MATCHES "/src/(([^/]+)/[^/]+)\\.cpp$")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    set(folder ${CMAKE_MATCH_2})
    if(name IN_LIST UNITY_SINGLE_FILES)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    if(NOT DEFINED count_${folder})
      set(count_${folder} 0)
    endif()
    math(EXPR batch "${count_${folder}} / ${VANTREL_UNITY_BATCH}")
    math(EXPR count_${folder} "${count_${folder}} + 1")
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${folder}_${batch})
  endforeach()
endfunction()
