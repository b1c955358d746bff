# Turns files into C++ byte arrays at build time:
#   cmake -DOUTPUT=<header> -DNAMES=<n1;n2> -DFILES=<f1;f2> -P embed.cmake
# Each file becomes `constexpr unsigned char <name>[]` with its exact bytes.
set(text "// Generated from the files named below; do not edit.\n#pragma once\n\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
         "\\1\n" bytes "${bytes}")
  math(EXPR size "${hex_length} / 2")
  string(APPEND text "// ${file}\ninline constexpr unsigned char ${name}[${size}] = {\n${bytes}\n};\n\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
