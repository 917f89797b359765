# What the staging scripts share (included by StageApp.cmake and
# StageInstaller.cmake): running a step, and staging an executable stripped
# with its debug information kept in DEBUG_DIR.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "staging failed: ${command}")
  endif()
endfunction()

# Copies an executable stripped to destination, its debug information kept
# in DEBUG_DIR.
function(stage_stripped source destination)
  set(debug "${DEBUG_DIR}${destination}.debug")
  get_filename_component(debug_folder "${debug}" DIRECTORY)
  file(MAKE_DIRECTORY "${debug_folder}")
  run(objcopy --only-keep-debug "${source}" "${debug}")
  run(objcopy --strip-all "--add-gnu-debuglink=${debug}" "${source}" "${destination}")
  file(CHMOD "${destination}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
