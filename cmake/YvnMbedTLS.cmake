# Mbed TLS for both builds, as the INTERFACE target yvn_mbedtls: Debian's libmbedtls-dev natively
# (its static libraries); for the cross build the same release built from Debian's source package
# at configure time (tools/mbedtls-windows), so that both executables run the same TLS code.
add_library(yvn_mbedtls INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(yvn_mbedtls_prefix ${CMAKE_BINARY_DIR}/mbedtls)
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/tools/mbedtls-windows ${yvn_mbedtls_prefix} ${CMAKE_TOOLCHAIN_FILE}
    RESULT_VARIABLE yvn_mbedtls_rc)
  if(NOT yvn_mbedtls_rc EQUAL 0)
    message(FATAL_ERROR "Mbed TLS for the Windows build could not be built (tools/mbedtls-windows)")
  endif()
  target_include_directories(yvn_mbedtls SYSTEM INTERFACE ${yvn_mbedtls_prefix}/include)
  # In link order: TLS needs X.509, which needs the crypto library.
  target_link_libraries(yvn_mbedtls INTERFACE ${yvn_mbedtls_prefix}/lib/libmbedtls.a
    ${yvn_mbedtls_prefix}/lib/libmbedx509.a ${yvn_mbedtls_prefix}/lib/libmbedcrypto.a pthread bcrypt)
else()
  find_path(yvn_mbedtls_include mbedtls/ssl.h REQUIRED)
  # The static libraries: an agent with no TLS setting then maps no more than before.
  find_library(yvn_mbedtls_lib NAMES libmbedtls.a mbedtls REQUIRED)
  find_library(yvn_mbedx509_lib NAMES libmbedx509.a mbedx509 REQUIRED)
  find_library(yvn_mbedcrypto_lib NAMES libmbedcrypto.a mbedcrypto REQUIRED)
  target_link_libraries(yvn_mbedtls INTERFACE ${yvn_mbedtls_lib} ${yvn_mbedx509_lib}
    ${yvn_mbedcrypto_lib})
endif()
