# Writes text files into OUTPUT as C++ string views, so the companion serves its page
# with no files beside it. NAMES and INPUTS are parallel lists (separated by "|").
string(REPLACE "|" ";" names "${NAMES}")
string(REPLACE "|" ";" inputs "${INPUTS}")
set(body "// Generated from the dashboard's page files; do not edit.\n#pragma once\n#include <string_view>\n")
foreach(name input IN ZIP_LISTS names inputs)
  file(READ "${input}" text)
  if(text MATCHES "\\)vantry_embed\"")
    message(FATAL_ERROR "${input} holds the embedding delimiter")
  endif()
  string(APPEND body "inline constexpr std::string_view ${name} = R\"vantry_embed(${text})vantry_embed\";\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
