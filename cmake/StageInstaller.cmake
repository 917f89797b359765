# Stages "Install Parvel.app", signed: cmake -DBUNDLE=... -DEXECUTABLE=...
#   -DPLIST=... -DCODESIGN=... -DKEY_DIR=... -DDEBUG_DIR=... -P StageInstaller.cmake
# The executable is staged stripped, its debug information kept in
# DEBUG_DIR under the staged path, as the app's are.
include(${CMAKE_CURRENT_LIST_DIR}/StageTools.cmake)

# Rebuilt whole, so nothing stale ends up sealed in the signature.
file(REMOVE_RECURSE "${BUNDLE}")
file(MAKE_DIRECTORY "${BUNDLE}/Contents/MacOS")
file(COPY_FILE "${PLIST}" "${BUNDLE}/Contents/Info.plist")
stage_stripped("${EXECUTABLE}" "${BUNDLE}/Contents/MacOS/ParvelDiskInstaller")
run("${CODESIGN}" sign --key-dir "${KEY_DIR}" --identifier com.parvel.app.installer "${BUNDLE}")
