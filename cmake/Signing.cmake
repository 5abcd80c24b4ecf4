# The signing identity of the build. Programs accept code whose signature
# chains to QX_SIGNING_ANCHOR (compiled in); the build signs what it puts into
# the bundle tree with QX_SIGNING_CERT / QX_SIGNING_KEY.
set(QX_SIGNING_ANCHOR "" CACHE FILEPATH
  "PEM certificate that every code signature must chain to (empty: a development CA under <build>/signing/)")
set(QX_SIGNING_CERT "" CACHE FILEPATH "PEM leaf certificate the build signs with")
set(QX_SIGNING_KEY "" CACHE FILEPATH "PEM private key of QX_SIGNING_CERT")

find_program(QX_OPENSSL_PROGRAM openssl REQUIRED)

# qx_make_signing_leaf(<dir> <name> <team> <ca.pem> <ca.key>): an unencrypted
# P-256 key and a certificate whose subject OU is <team>, issued by the CA.
function(qx_make_signing_leaf dir name team ca_pem ca_key)
  set(cnf ${CMAKE_SOURCE_DIR}/cmake/signing.cnf)
  execute_process(
    COMMAND ${QX_OPENSSL_PROGRAM} req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc
            -config ${cnf} -subj "/O=Zel Development/OU=${team}/CN=Zel Development Code Signing"
            -keyout ${dir}/${name}.key -out ${dir}/${name}.csr
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT failed)
    string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef serial)
    execute_process(
      COMMAND ${QX_OPENSSL_PROGRAM} x509 -req -in ${dir}/${name}.csr -CA ${ca_pem} -CAkey ${ca_key}
              -set_serial 0x${serial} -days 3650 -extfile ${cnf} -extensions leaf
              -out ${dir}/${name}.pem
      RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE error)
  endif()
  file(REMOVE ${dir}/${name}.csr)
  if(failed)
    message(FATAL_ERROR "Could not make the signing certificate ${name}: ${error}")
  endif()
endfunction()

if(NOT QX_SIGNING_ANCHOR)
  set(_dir ${CMAKE_BINARY_DIR}/signing)
  if(NOT EXISTS ${_dir}/leaf.pem)
    file(MAKE_DIRECTORY ${_dir})
    execute_process(
      COMMAND ${QX_OPENSSL_PROGRAM} req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc
              -config ${CMAKE_SOURCE_DIR}/cmake/signing.cnf -extensions anchor -days 3650
              -subj "/O=Zel Development/CN=Zel Development Root"
              -keyout ${_dir}/ca.key -out ${_dir}/ca.pem
      RESULT_VARIABLE _failed OUTPUT_QUIET ERROR_VARIABLE _error)
    if(_failed)
      message(FATAL_ERROR "Could not make the development signing CA: ${_error}")
    endif()
    qx_make_signing_leaf(${_dir} leaf ${QX_TEAM_IDENTIFIER} ${_dir}/ca.pem ${_dir}/ca.key)
    message(STATUS "Made a development signing CA in ${_dir}")
  endif()
  set(QX_SIGNING_ANCHOR_PEM ${_dir}/ca.pem)
  set(QX_SIGNING_CERT_PEM ${_dir}/leaf.pem)
  set(QX_SIGNING_KEY_PEM ${_dir}/leaf.key)
else()
  if(NOT QX_SIGNING_CERT OR NOT QX_SIGNING_KEY)
    message(FATAL_ERROR "QX_SIGNING_ANCHOR is set: also set QX_SIGNING_CERT and QX_SIGNING_KEY")
  endif()
  set(QX_SIGNING_ANCHOR_PEM ${QX_SIGNING_ANCHOR})
endif()
if(QX_SIGNING_CERT)
  set(QX_SIGNING_CERT_PEM ${QX_SIGNING_CERT})
  set(QX_SIGNING_KEY_PEM ${QX_SIGNING_KEY})
endif()

# The anchor is part of the programs, not read at run time.
file(READ ${QX_SIGNING_ANCHOR_PEM} QX_SIGNING_ANCHOR_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QX_SIGNING_ANCHOR_PEM})
configure_file(${CMAKE_SOURCE_DIR}/cmake/SigningAnchor.hpp.in
  ${CMAKE_BINARY_DIR}/generated/qx/SigningAnchor.hpp @ONLY)
