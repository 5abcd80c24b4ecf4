# The bundle tree the programs expect, assembled under build/Zel.app: the
# desktop app stand-in with the helper bundle inside it, and inside that the
# Messages bridge and the stand-in engine. Programs find their bundle from
# their own executable at run time, so the tree can be copied elsewhere.
set(QX_APP_BUNDLE ${CMAKE_BINARY_DIR}/Zel.app)
set(QX_HELPER_BUNDLE ${QX_APP_BUNDLE}/Contents/Helpers/crew-helper.app)

# qx_plist_bool(<variable> <ON|OFF>): <true/> or <false/> for a template.
function(qx_plist_bool variable value)
  if(value)
    set(${variable} "<true/>" PARENT_SCOPE)
  else()
    set(${variable} "<false/>" PARENT_SCOPE)
  endif()
endfunction()

# qx_bundle_program(<target> BUNDLE <dir> IDENTIFIER <id> INFO_PLIST <template>
#                   [LINK <path>])
# After <target> builds: copies it to <dir>/Contents/MacOS/<name>, puts the
# configured <template> (@VARIABLE@ substitution) at <dir>/Contents/Info.plist
# and signs the copy as <id> with the build's signing identity (the
# Info.plist is sealed into the signature). LINK makes a symbolic link to the
# bundled executable. The step is the target <target>_bundle, built by
# default.
function(qx_bundle_program target)
  cmake_parse_arguments(B "" "BUNDLE;IDENTIFIER;INFO_PLIST;LINK" "" ${ARGN})
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  set(_plist ${CMAKE_BINARY_DIR}/generated/plists/${target}.plist)
  configure_file(${B_INFO_PLIST} ${_plist} @ONLY)
  set(_executable "${B_BUNDLE}/Contents/MacOS/${_name}")
  set(_link_commands "")
  if(B_LINK)
    get_filename_component(_link_dir ${B_LINK} DIRECTORY)
    set(_link_commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_link_dir}
      COMMAND ${CMAKE_COMMAND} -E create_symlink "${_executable}" ${B_LINK})
  endif()
  add_custom_command(
    OUTPUT "${_executable}.sig"
    BYPRODUCTS "${_executable}" "${B_BUNDLE}/Contents/Info.plist"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${B_BUNDLE}/Contents/MacOS"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> "${_executable}"
    COMMAND ${CMAKE_COMMAND} -E copy ${_plist} "${B_BUNDLE}/Contents/Info.plist"
    COMMAND $<TARGET_FILE:qx-codesign> sign --identifier ${B_IDENTIFIER}
            --cert ${QX_SIGNING_CERT_PEM} --key ${QX_SIGNING_KEY_PEM} "${_executable}"
    ${_link_commands}
    DEPENDS ${target} qx-codesign ${_plist}
    COMMENT "Bundling and signing ${_name} as ${B_IDENTIFIER}"
    VERBATIM)
  add_custom_target(${target}_bundle ALL DEPENDS "${_executable}.sig")
endfunction()
