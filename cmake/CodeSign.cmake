# Code signing of what the build produces.
#
# The build makes its own root and team keys (cmd/parvel-codesign) in
# PARVEL_CODESIGN_KEY_DIR and signs its executables with them. Code is
# checked against the root public key in PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE,
# which defaults to the build's own root; a release build points it at the
# production root's public key (and PARVEL_CODESIGN_KEY_DIR at the keys that
# root certified).
set(PARVEL_CODESIGN_KEY_DIR "${CMAKE_BINARY_DIR}/codesign" CACHE PATH
  "Folder of the signing keys (team.key, team.cert, root.pub); made when absent")
set(PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE "${PARVEL_CODESIGN_KEY_DIR}/root.pub" CACHE FILEPATH
  "Root public key that accepted code signatures must chain to")

# Code that verifies signatures links this to learn where the root key is.
add_library(parvel_codesign_settings INTERFACE)
target_compile_definitions(parvel_codesign_settings INTERFACE
  PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE="${PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE}")

# parvel_sign_executable(<target> IDENTIFIER <id>)
# Signs the target's output as a lone executable ("<file>.sig") after every
# link.
function(parvel_sign_executable target)
  cmake_parse_arguments(ARG "" "IDENTIFIER" "" ${ARGN})
  if(NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "parvel_sign_executable(${target}) needs IDENTIFIER")
  endif()
  add_dependencies(${target} parvel_codesign_keys)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:parvel-codesign> sign --key-dir ${PARVEL_CODESIGN_KEY_DIR}
            --identifier ${ARG_IDENTIFIER} $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} as ${ARG_IDENTIFIER}"
    VERBATIM)
endfunction()
