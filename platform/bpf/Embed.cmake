# Writes the bytes of INPUT into OUTPUT as a C++ array named NAME, so the tool carries its
# kernel program with it.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT_NAME}; do not edit.\n#pragma once\n#include <cstddef>\n#include <cstdint>\ninline constexpr std::uint8_t ${NAME}[${size}] = {\n${body}};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
