# Stages the signed app folder: cmake -DSTAGE_DIR=... -DAPP_EXECUTABLE=... -DSERVICE=...
#   -DREPORTER=... -DREPORTER_IDENTIFIER=... -DCODESIGN=... -DKEY_DIR=... -DAPP_PLIST=...
#   -DSERVICE_PLIST=... -DAGENT_PLIST=... -DUPDATER_PLIST=... -DCHANNEL=... -DFEED_TOOL=...
#   -DAPP_ICON=... -DDEBUG_DIR=... -P StageApp.cmake
# The executables are staged stripped: an identity check hashes every byte
# of the app, and a user downloads every byte of a release. Their debug
# information stays in DEBUG_DIR, under the staged executable's own path,
# linked by a debug link, so
#   gdb -iex "set debug-file-directory DEBUG_DIR" <staged executable>
# finds it. REPORTER is the signed outcome reporter; stripped, it is signed
# again as REPORTER_IDENTIFIER.
set(app "${STAGE_DIR}/Parvel Desktop APP.app")
set(service_app "${app}/Contents/Helpers/ParvelService.app")

include(${CMAKE_CURRENT_LIST_DIR}/StageTools.cmake)

# Fills in what a profile template leaves to staging: the feed address as
# the code computes it (never a test origin) and the feed key, the build's
# own unless the build was given one.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=PARVEL_RELEASE_TEST_ORIGIN
                        "${FEED_TOOL}" feed "${CHANNEL}"
                OUTPUT_VARIABLE feed_url OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR feed_url STREQUAL "")
  message(FATAL_ERROR "the feed of ${CHANNEL} is unknown")
endif()
function(fill_profile template out)
  file(READ "${template}" text)
  if(text MATCHES "@PARVEL_SU_PUBLIC_ED_KEY@")
    execute_process(COMMAND "${CODESIGN}" feed-public-key --key "${KEY_DIR}/appcast.key"
                    OUTPUT_VARIABLE feed_public_key OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "reading the feed key ${KEY_DIR}/appcast.key failed")
    endif()
    string(REPLACE "@PARVEL_SU_PUBLIC_ED_KEY@" "${feed_public_key}" text "${text}")
  endif()
  string(REPLACE "@PARVEL_FEED_URL@" "${feed_url}" text "${text}")
  file(WRITE "${out}" "${text}")
endfunction()

# Rebuilt whole, so nothing stale ends up sealed in the signature.
file(REMOVE_RECURSE "${app}")
file(MAKE_DIRECTORY "${app}/Contents/MacOS" "${app}/Contents/Library/LaunchAgents"
     "${app}/Contents/Resources" "${service_app}/Contents/MacOS")
fill_profile("${APP_PLIST}" "${app}/Contents/Info.plist")
fill_profile("${SERVICE_PLIST}" "${service_app}/Contents/Info.plist")
file(COPY_FILE "${AGENT_PLIST}" "${app}/Contents/Library/LaunchAgents/com.parvel.app.agent.plist")
file(COPY_FILE "${UPDATER_PLIST}"
     "${app}/Contents/Library/LaunchAgents/com.parvel.app.updater.plist")
# The icon the app's entry in the desktop's menus names (its theme name).
file(COPY_FILE "${APP_ICON}" "${app}/Contents/Resources/com.parvel.app.svg")
stage_stripped("${APP_EXECUTABLE}" "${app}/Contents/MacOS/Parvel")
stage_stripped("${SERVICE}" "${service_app}/Contents/MacOS/ParvelService")
stage_stripped("${REPORTER}" "${app}/Contents/Helpers/ParvelOutcomeReporter")

# The lone executable and the inner bundle first: the outer signature seals
# them.
foreach(pair "${REPORTER_IDENTIFIER}|${app}/Contents/Helpers/ParvelOutcomeReporter"
             "com.parvel.app.agent|${service_app}" "com.parvel.app|${app}")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 identifier)
  list(GET parts 1 path)
  run("${CODESIGN}" sign --key-dir "${KEY_DIR}" --identifier ${identifier} "${path}")
endforeach()
