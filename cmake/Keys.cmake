# Build keys: the RSA public keys compiled into the engine and, for tests and tools only, the paths
# of the matching private keys.
#
# PELLAN3_KEY_DIR empty: a development key set is generated once, at configure time, with the
# `openssl` command line in ${CMAKE_BINARY_DIR}/keys/ (never in the source tree).
# PELLAN3_KEY_DIR given: the public halves are read from there and nothing private is generated;
# private keys lying beside them are offered to the tests, and their absence only skips signing
# tests.
#
# Files of a key set, for each name below: <name>.pem (private) and <name>.pub.pem (public).
#   module-key-1..3   RSA-1024, module-signature keys 1-3
#   module-key-4      RSA-4096, module-signature key 4 (trailer record)
#   package-key       RSA-1024, signed data packages
#
# Results:
#   pellan3_build_keys  INTERFACE target; its include folder holds pellan3/BuildKeys.h with the
#                       public keys (kModuleKey1..4, kPackageKey).
#   pellan3_test_keys   INTERFACE target for tests and tools only; pellan3/TestKeyPaths.h names the
#                       private key files ("" when a private key is not available).
#   PELLAN3_HAVE_PRIVATE_MODULE_KEYS  ON when the four private module-signature keys are there.

set(PELLAN3_KEY_DIR "" CACHE PATH
    "Folder with the build's public key PEMs; empty: generate a development key set in the build folder")

find_program(PELLAN3_OPENSSL_EXECUTABLE openssl REQUIRED)

set(_pellan3_key_names module-key-1 module-key-2 module-key-3 module-key-4 package-key)
set(_pellan3_key_bits 1024 1024 1024 4096 1024)
set(_pellan3_key_symbols kModuleKey1 kModuleKey2 kModuleKey3 kModuleKey4 kPackageKey)

if(PELLAN3_KEY_DIR)
  set(_pellan3_key_dir "${PELLAN3_KEY_DIR}")
  set(_pellan3_generate_keys OFF)
else()
  set(_pellan3_key_dir "${CMAKE_BINARY_DIR}/keys")
  set(_pellan3_generate_keys ON)
endif()

function(_pellan3_run_openssl)
  execute_process(COMMAND ${PELLAN3_OPENSSL_EXECUTABLE} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
  set(_pellan3_openssl_out "${out}" PARENT_SCOPE)
endfunction()

# Generates <name>.pem and <name>.pub.pem once; an existing pair is kept.
function(_pellan3_generate_key dir name bits)
  set(private "${dir}/${name}.pem")
  set(public "${dir}/${name}.pub.pem")
  if(NOT EXISTS "${private}")
    message(STATUS "Generating development key ${name} (RSA-${bits})")
    _pellan3_run_openssl(genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:${bits} -out "${private}")
    file(CHMOD "${private}" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(REMOVE "${public}")
  endif()
  if(NOT EXISTS "${public}")
    _pellan3_run_openssl(pkey -in "${private}" -pubout -out "${public}")
  endif()
endfunction()

# Hex text -> C initialiser of exactly `bytes` big-endian bytes ("0x00, 0x01, ...").
function(_pellan3_hex_to_bytes hex bytes out_var)
  string(TOLOWER "${hex}" hex)
  string(LENGTH "${hex}" len)
  math(EXPR odd "${len} % 2")
  if(odd)
    set(hex "0${hex}")
    math(EXPR len "${len} + 1")
  endif()
  math(EXPR want "${bytes} * 2")
  # A leading zero byte (as printed for a modulus with its top bit set) is not part of the number.
  while(len GREATER want)
    string(SUBSTRING "${hex}" 0 2 head)
    if(NOT head STREQUAL "00")
      message(FATAL_ERROR "key value longer than ${bytes} bytes")
    endif()
    string(SUBSTRING "${hex}" 2 -1 hex)
    math(EXPR len "${len} - 2")
  endwhile()
  while(len LESS want)
    set(hex "00${hex}")
    math(EXPR len "${len} + 2")
  endwhile()
  # Sixteen bytes per line keeps the header readable.
  set(list "")
  math(EXPR last "${want} - 1")
  foreach(at RANGE 0 ${last} 32)
    string(SUBSTRING "${hex}" ${at} 32 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " chunk "${chunk}")
    if(at GREATER 0)
      string(APPEND list "\n     ")
    endif()
    string(APPEND list "${chunk}")
  endforeach()
  string(REGEX REPLACE ", $" "" list "${list}")
  string(REPLACE ", \n" ",\n" list "${list}")
  set(${out_var} "${list}" PARENT_SCOPE)
endfunction()

# Reads a public PEM and writes the C++ definition of its compiled-in form into out_var.
function(_pellan3_key_definition pem symbol bits out_var)
  if(NOT EXISTS "${pem}")
    message(FATAL_ERROR "public key ${pem} not found (PELLAN3_KEY_DIR=${PELLAN3_KEY_DIR})")
  endif()
  _pellan3_run_openssl(rsa -pubin -in "${pem}" -noout -text)
  set(text "${_pellan3_openssl_out}")
  if(NOT text MATCHES "Public-Key: \\(([0-9]+) bit\\)")
    message(FATAL_ERROR "${pem}: not an RSA public key")
  endif()
  if(NOT CMAKE_MATCH_1 EQUAL bits)
    message(FATAL_ERROR "${pem}: RSA-${CMAKE_MATCH_1}, expected RSA-${bits}")
  endif()
  if(NOT text MATCHES "Exponent: [0-9]+ \\(0x([0-9a-fA-F]+)\\)")
    message(FATAL_ERROR "${pem}: public exponent not readable")
  endif()
  set(exponent_hex "${CMAKE_MATCH_1}")
  _pellan3_run_openssl(rsa -pubin -in "${pem}" -noout -modulus)
  if(NOT _pellan3_openssl_out MATCHES "Modulus=([0-9A-Fa-f]+)")
    message(FATAL_ERROR "${pem}: modulus not readable")
  endif()
  set(modulus_hex "${CMAKE_MATCH_1}")
  math(EXPR bytes "${bits} / 8")
  _pellan3_hex_to_bytes("${modulus_hex}" ${bytes} modulus)
  _pellan3_hex_to_bytes("${exponent_hex}" ${bytes} exponent)
  set(${out_var}
      "inline constexpr RsaPublicKey${bits} ${symbol} = {\n    ${bits},\n    {${modulus}},\n    {${exponent}}};\n"
      PARENT_SCOPE)
endfunction()

if(_pellan3_generate_keys)
  file(MAKE_DIRECTORY "${_pellan3_key_dir}")
endif()

set(_pellan3_key_defs "")
set(_pellan3_key_paths "")
foreach(i RANGE 4)
  list(GET _pellan3_key_names ${i} name)
  list(GET _pellan3_key_bits ${i} bits)
  list(GET _pellan3_key_symbols ${i} symbol)
  if(_pellan3_generate_keys)
    _pellan3_generate_key("${_pellan3_key_dir}" ${name} ${bits})
  endif()
  set(public "${_pellan3_key_dir}/${name}.pub.pem")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${public}")
  _pellan3_key_definition("${public}" ${symbol} ${bits} def)
  string(APPEND _pellan3_key_defs "\n${def}")
  set(private "${_pellan3_key_dir}/${name}.pem")
  if(NOT EXISTS "${private}")
    set(private "")
  endif()
  string(APPEND _pellan3_key_paths "inline constexpr const char* ${symbol}PrivatePem = \"${private}\";\n")
endforeach()

# Whether the private module keys are at hand (to sign fixtures and seeds at build time).
set(PELLAN3_HAVE_PRIVATE_MODULE_KEYS ON)
foreach(i 1 2 3 4)
  if(NOT EXISTS "${_pellan3_key_dir}/module-key-${i}.pem")
    set(PELLAN3_HAVE_PRIVATE_MODULE_KEYS OFF)
  endif()
endforeach()

set(PELLAN3_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")
set(PELLAN3_TEST_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated-test")

set(_pellan3_build_keys_h [=[
// The build's RSA public keys, generated at configure time from the key set's public PEMs.
// Each key is a 16-bit modulus length in bits followed by the modulus and the public exponent as
// big-endian byte strings of the key's length. Constant data: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellan3::keys {

template <std::size_t Bytes>
struct RsaPublicKey {
  static constexpr std::size_t kBytes = Bytes;
  std::uint16_t bits;
  std::uint8_t modulus[Bytes];
  std::uint8_t exponent[Bytes];
};
using RsaPublicKey1024 = RsaPublicKey<128>;
using RsaPublicKey4096 = RsaPublicKey<512>;
static_assert(sizeof(RsaPublicKey1024) == 258);
static_assert(sizeof(RsaPublicKey4096) == 1026);

// Module-signature keys: 1 certificate-table records of kind 1, 2 those of kinds 2 and 3,
// 3 the embedded resource record, 4 the trailer record. kPackageKey: signed data packages.
@_pellan3_key_defs@
}  // namespace pellan3::keys
]=])

set(_pellan3_test_key_paths_h [=[
// Paths of the private keys of the build's key set, for tests and the signing tools only; the
// engine never includes this header. An empty path: that private key is not available.
#pragma once

namespace pellan3::keys {

@_pellan3_key_paths@
}  // namespace pellan3::keys
]=])

file(CONFIGURE OUTPUT "${PELLAN3_GENERATED_INCLUDE_DIR}/pellan3/BuildKeys.h"
     CONTENT "${_pellan3_build_keys_h}" @ONLY)
file(CONFIGURE OUTPUT "${PELLAN3_TEST_GENERATED_INCLUDE_DIR}/pellan3/TestKeyPaths.h"
     CONTENT "${_pellan3_test_key_paths_h}" @ONLY)

add_library(pellan3_build_keys INTERFACE)
target_include_directories(pellan3_build_keys INTERFACE "${PELLAN3_GENERATED_INCLUDE_DIR}")
add_library(pellan3_test_keys INTERFACE)
target_include_directories(pellan3_test_keys INTERFACE "${PELLAN3_TEST_GENERATED_INCLUDE_DIR}")
