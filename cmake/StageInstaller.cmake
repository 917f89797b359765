# Stages "Install Parvel.app", signed: cmake -DBUNDLE=... -DEXECUTABLE=...
#   -DPLIST=... -DCODESIGN=... -DKEY_DIR=... -DDEBUG_DIR=... -P StageInstaller.cmake
# The executable is staged stripped, its debug information kept in
# DEBUG_DIR under the staged path, as the app's are.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "staging failed: ${command}")
  endif()
endfunction()

# Rebuilt whole, so nothing stale ends up sealed in the signature.
file(REMOVE_RECURSE "${BUNDLE}")
file(MAKE_DIRECTORY "${BUNDLE}/Contents/MacOS")
file(COPY_FILE "${PLIST}" "${BUNDLE}/Contents/Info.plist")
set(staged "${BUNDLE}/Contents/MacOS/ParvelDiskInstaller")
set(debug "${DEBUG_DIR}${staged}.debug")
get_filename_component(debug_folder "${debug}" DIRECTORY)
file(MAKE_DIRECTORY "${debug_folder}")
run(objcopy --only-keep-debug "${EXECUTABLE}" "${debug}")
run(objcopy --strip-all "--add-gnu-debuglink=${debug}" "${EXECUTABLE}" "${staged}")
file(CHMOD "${staged}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
run("${CODESIGN}" sign --key-dir "${KEY_DIR}" --identifier com.parvel.app.installer "${BUNDLE}")
