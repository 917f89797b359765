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
set(PARVEL_STAGED_SERVICE
  "${PARVEL_STAGED_APP}/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService")
set(PARVEL_STAGED_REPORTER "${PARVEL_STAGED_APP}/Contents/Helpers/ParvelOutcomeReporter")
# GitHub's web host: the only host of a pull-request URL that the service
# stores and the outcome reporter sends.
set(PARVEL_GITHUB_WEB_HOST "github.com" CACHE STRING "GitHub's web host, lower case, no port")
