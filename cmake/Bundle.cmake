# The installed app and where the build stages it.
#
# The service runs only from
#   <PARVEL_INSTALL_PARENT>/Parvel Desktop APP.app/Contents/Helpers/
#     ParvelService.app/Contents/MacOS/ParvelService
# An installed product uses "$HOME/Applications" ("$HOME" is read when the
# service starts); the default build uses its own stage folder, so the
# staged app runs from there whatever HOME is.
file(REAL_PATH "${CMAKE_BINARY_DIR}" parvel_binary_dir)
set(PARVEL_STAGE_DIR "${parvel_binary_dir}/stage")
set(PARVEL_INSTALL_PARENT "${PARVEL_STAGE_DIR}" CACHE STRING
  "Folder of the installed app; \$HOME/Applications for an installed product")
set(PARVEL_MANAGED_LEASE_PATH "/var/lib/parvel/install.lock" CACHE STRING
  "Root-owned lease file of a managed installation")
set(PARVEL_SERVICE_VERSION "1.0.5" CACHE STRING "The service's version")

set(PARVEL_STAGED_APP "${PARVEL_STAGE_DIR}/Parvel Desktop APP.app")
# The same app installed the way a product is, for tests that copy it into
# a home folder of their own: "$HOME/Applications" as its install parent.
set(PARVEL_STAGE_HOME_DIR "${parvel_binary_dir}/stage-home")
set(PARVEL_STAGE_HOME_APP "${PARVEL_STAGE_HOME_DIR}/Parvel Desktop APP.app")

# parvel_add_program(<name> <entry>)
# The executable <name> from the object library <entry> (its main and what
# it links), and the twin <name>_stage_home of the stage-home app: the same
# objects and libraries with "$HOME/Applications" as the install parent,
# under the same file name in the folder "stage-home" of the build folder.
# Only the settings object is built twice: listed before the libraries, the
# twin's defines every symbol of internal/installation/settings.cpp, so the
# linker never takes the build's own from parvel_installation's archive.
function(parvel_add_program name entry)
  add_executable(${name})
  target_link_libraries(${name} PRIVATE ${entry})
  add_executable(${name}_stage_home)
  target_link_libraries(${name}_stage_home PRIVATE parvel_installation_home_settings ${entry})
  set_target_properties(${name}_stage_home PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stage-home)
endfunction()
set(PARVEL_STAGED_SERVICE
  "${PARVEL_STAGED_APP}/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService")
set(PARVEL_STAGED_REPORTER "${PARVEL_STAGED_APP}/Contents/Helpers/ParvelOutcomeReporter")
set(PARVEL_REPORTER_IDENTIFIER "com.parvel.app.outcome-reporter")
# GitHub's web host: the only host of a pull-request URL that the service
# stores and the outcome reporter sends.
set(PARVEL_GITHUB_WEB_HOST "github.com" CACHE STRING "GitHub's web host, lower case, no port")

# The remote ingest services an opt-in variable may allow the service to
# upload to (PARVEL_ALLOW_REMOTE_DEV_INGEST, PARVEL_ALLOW_UAT_INGEST,
# PARVEL_ALLOW_PROD_INGEST): "https://" and a host, no port, no path.
set(PARVEL_DEV_INGEST_ORIGIN "https://ingest.dev.parvel.com" CACHE STRING "Ingest origin of dev")
set(PARVEL_UAT_INGEST_ORIGIN "https://ingest.uat.parvel.com" CACHE STRING "Ingest origin of uat")
set(PARVEL_PROD_INGEST_ORIGIN "https://ingest.parvel.com" CACHE STRING "Ingest origin of prod")
foreach(origin IN ITEMS PARVEL_DEV_INGEST_ORIGIN PARVEL_UAT_INGEST_ORIGIN PARVEL_PROD_INGEST_ORIGIN)
  if(NOT ${origin} MATCHES "^https://[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "${origin} must be https:// followed by a host name")
  endif()
endforeach()

# The service bundle's update profile: the channel whose appcast it checks,
# and the appcast's public key (standard base64 of 32 bytes). Without a key
# the build's own feed key (appcast.key beside the code-signing keys) is
# used, so feeds signed locally verify; a release build names its key.
set(PARVEL_UPDATE_ENVIRONMENT "dev" CACHE STRING "Update channel of the service: dev, uat or prod")
set(PARVEL_UPDATE_PUBLIC_KEY "" CACHE STRING
  "Appcast public key (base64 of 32 bytes); empty: the build's own appcast.key")
if(NOT PARVEL_UPDATE_ENVIRONMENT MATCHES "^(dev|uat|prod)$")
  message(FATAL_ERROR "PARVEL_UPDATE_ENVIRONMENT must be dev, uat or prod")
endif()
string(LENGTH "${PARVEL_UPDATE_PUBLIC_KEY}" update_key_length)
if(NOT PARVEL_UPDATE_PUBLIC_KEY STREQUAL "" AND
   (NOT update_key_length EQUAL 44 OR NOT PARVEL_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+=$"))
  message(FATAL_ERROR "PARVEL_UPDATE_PUBLIC_KEY must be standard base64 of 32 bytes")
endif()

# The packaged memory service: its URL and its environment name. Both empty,
# so memory is off unless PARVEL_MEMORY_URL names a service.
set(PARVEL_PACKAGED_MEMORY_URL "" CACHE STRING "Memory service URL packaged with the service")
# The control plane the service's launch agent names (PARVEL_CONTROL_PLANE_URL
# in its EnvironmentVariables). Empty by default: the agent then sets no
# such variable, the service pairs with nothing unless its environment says
# so, and the app's service hand-over refuses to run. A product build names
# its control plane.
set(PARVEL_PACKAGED_CONTROL_PLANE_URL "" CACHE STRING
  "Control-plane URL in the packaged service's launch agent")
if(PARVEL_PACKAGED_CONTROL_PLANE_URL MATCHES "[<>&]")
  message(FATAL_ERROR "PARVEL_PACKAGED_CONTROL_PLANE_URL must not contain <, > or &")
endif()
set(PARVEL_PACKAGED_MEMORY_ENVIRONMENT "" CACHE STRING
  "Environment of the packaged memory service (in \"dev\" a set PARVEL_MEMORY_URL cannot replace it)")

# parvel_add_handover_test(<name> <script> <label> <timeout> [operand...])
# A Python test on the service hand-over test's set-up (its module's main()
# reads these operands first): the stage-home worker tool and app, signing,
# the launch agents, the stand-in systemctl and the release tools, then the
# test's own operands. Its services keep a receiver port of the restart
# band, stored before their first start (as the end-to-end tests' restarting
# services do), so it runs beside them. CI runs these tests as its
# unprivileged user from the plain build (their labels hold "_plain").
function(parvel_add_handover_test name script label timeout)
  set(command /usr/bin/env python3 ${script}
    $<TARGET_FILE:parvel-update-worker_stage_home> ${PARVEL_STAGE_HOME_APP}
    $<TARGET_FILE:parvel-codesign> ${PARVEL_CODESIGN_KEY_DIR}
    $<TARGET_FILE:parvel-launch-agents> $<TARGET_FILE_DIR:parvel-fake-systemctl>
    $<TARGET_FILE:parvel-release> $<TARGET_FILE:parvel-release-server> ${ARGN})
  add_test(NAME ${name} COMMAND ${command})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${timeout})
  parvel_ci_plain(parvel_stage_home parvel_codesign_keys COMMAND ${command})
endfunction()
