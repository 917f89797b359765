# Stages the signed app folder: cmake -DSTAGE_DIR=... -DAPP_EXECUTABLE=... -DSERVICE=...
#   -DREPORTER=... -DCODESIGN=... -DKEY_DIR=... -DAPP_PLIST=... -DSERVICE_PLIST=...
#   -DAGENT_PLIST=... -P StageApp.cmake
# REPORTER is the signed outcome reporter; its signature ("<file>.sig") comes
# along beside it.
set(app "${STAGE_DIR}/Parvel Desktop APP.app")
set(service_app "${app}/Contents/Helpers/ParvelService.app")

# Rebuilt whole, so nothing stale ends up sealed in the signature.
file(REMOVE_RECURSE "${app}")
file(MAKE_DIRECTORY "${app}/Contents/MacOS" "${app}/Contents/Library/LaunchAgents"
     "${service_app}/Contents/MacOS")
file(COPY_FILE "${APP_PLIST}" "${app}/Contents/Info.plist")
file(COPY_FILE "${AGENT_PLIST}" "${app}/Contents/Library/LaunchAgents/com.parvel.app.agent.plist")
# The service's update profile names the build's own feed key unless the
# build was given one.
file(READ "${SERVICE_PLIST}" service_plist)
if(service_plist MATCHES "@PARVEL_SU_PUBLIC_ED_KEY@")
  execute_process(COMMAND "${CODESIGN}" feed-public-key --key "${KEY_DIR}/appcast.key"
                  OUTPUT_VARIABLE feed_public_key OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "reading the feed key ${KEY_DIR}/appcast.key failed")
  endif()
  string(REPLACE "@PARVEL_SU_PUBLIC_ED_KEY@" "${feed_public_key}" service_plist "${service_plist}")
endif()
file(WRITE "${service_app}/Contents/Info.plist" "${service_plist}")
set(executable_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                           WORLD_READ WORLD_EXECUTE)
file(COPY_FILE "${APP_EXECUTABLE}" "${app}/Contents/MacOS/Parvel")
file(CHMOD "${app}/Contents/MacOS/Parvel" PERMISSIONS ${executable_permissions})
file(COPY "${SERVICE}" DESTINATION "${service_app}/Contents/MacOS"
     FILE_PERMISSIONS ${executable_permissions})
file(COPY "${REPORTER}" DESTINATION "${app}/Contents/Helpers"
     FILE_PERMISSIONS ${executable_permissions})
file(COPY "${REPORTER}.sig" DESTINATION "${app}/Contents/Helpers"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The inner bundle first: the outer signature seals the inner one.
foreach(pair "com.parvel.app.agent|${service_app}" "com.parvel.app|${app}")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 identifier)
  list(GET parts 1 path)
  execute_process(COMMAND "${CODESIGN}" sign --key-dir "${KEY_DIR}" --identifier ${identifier}
                          "${path}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "signing ${path} failed")
  endif()
endforeach()
