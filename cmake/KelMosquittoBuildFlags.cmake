# The warning flags and sanitizer options of this project, put on its own
# targets only, so that a build that adds the project keeps its own flags.

set(kelmosquitto_compile_flags -Wall -Wextra -Wpedantic)
set(kelmosquitto_link_flags)
if(KELMOSQUITTO_SANITIZE)
  list(APPEND kelmosquitto_compile_flags -fsanitize=${KELMOSQUITTO_SANITIZE}
       -fno-sanitize-recover=all -fno-omit-frame-pointer)
  list(APPEND kelmosquitto_link_flags -fsanitize=${KELMOSQUITTO_SANITIZE})
endif()

# kelmosquitto_apply_build_flags(folder...): the flags on every target that the
# given folders of the project (those that were added) define.
function(kelmosquitto_apply_build_flags)
  foreach(folder IN LISTS ARGN)
    set(path ${PROJECT_SOURCE_DIR}/${folder})
    get_property(added DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
    if(NOT path IN_LIST added)
      continue()
    endif()
    get_property(targets DIRECTORY ${path} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        continue()
      endif()
      target_compile_options(${target} PRIVATE ${kelmosquitto_compile_flags})
      if(kelmosquitto_link_flags)
        target_link_options(${target} PRIVATE ${kelmosquitto_link_flags})
      endif()
    endforeach()
  endforeach()
endfunction()
