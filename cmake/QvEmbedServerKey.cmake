# cmake -DKEY=<key> -DOUTPUT=<header> -P QvEmbedServerKey.cmake
#
# Writes the header that holds the update server key an updater pins (PINNED_SERVER_KEY).
# KEY is empty (no pin), the 72 hex digits of a public key, or a public key file (the
# FILE.pub that `update-server --generate-key FILE` writes: comment lines and the digits).
if(KEY STREQUAL "")
  set(hex "")
elseif(KEY MATCHES "^[0-9a-fA-F]+$")
  set(hex "${KEY}")
else()
  if(NOT EXISTS "${KEY}")
    message(FATAL_ERROR "QV_UPDATE_SERVER_KEY: ${KEY} is neither 72 hex digits nor a file")
  endif()
  file(STRINGS "${KEY}" lines REGEX "^[ \t]*[0-9a-fA-F]+[ \t\r]*$")
  list(LENGTH lines count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "QV_UPDATE_SERVER_KEY: ${KEY} holds no public key (one line of 72 hex digits)")
  endif()
  string(STRIP "${lines}" hex)
endif()
string(LENGTH "${hex}" length)
if(NOT length EQUAL 0 AND NOT length EQUAL 72)
  message(FATAL_ERROR "QV_UPDATE_SERVER_KEY: a public key is 72 hex digits, this one has ${length}")
endif()
string(TOLOWER "${hex}" hex)
file(WRITE "${OUTPUT}.new"
  "// Made by the build (cmake/QvEmbedServerKey.cmake): the update server key this updater pins.\n"
  "#pragma once\n"
  "namespace qv {\n"
  "constexpr const char* PINNED_SERVER_KEY = \"${hex}\";  // empty: no pin\n"
  "}  // namespace qv\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
