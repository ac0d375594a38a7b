# kv_precompile_headers(dir)
#   Gives every C++ target of dir and its subfolders with eight or more sources one precompiled
#   header of the standard headers most files include. The header costs about two files' time: a
#   target of a few files (the test programs compile theirs in a few batches) would lose by it.

set(KV_PCH_HEADERS algorithm cstddef cstdint cstdio cstdlib cstring functional map memory string
                   vector)

function(kv_precompile_headers dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count LESS 8)
      continue()
    endif()
    set(headers "")
    foreach(name IN LISTS KV_PCH_HEADERS)
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:<${name}$<ANGLE-R>>")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kv_precompile_headers(${subdir})
  endforeach()
endfunction()
