# Writes a C++ source that defines a constant byte array with the contents of a file.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -DSIZE=<bytes>
#         -P embed_bytes.cmake
# The file must hold exactly SIZE bytes.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(NOT size EQUAL SIZE)
  message(FATAL_ERROR "${INPUT} holds ${size} bytes, not ${SIZE}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstdint>\n"
  "namespace ${NAMESPACE} {\n"
  "extern const std::uint8_t ${SYMBOL}[${SIZE}];\n"
  "const std::uint8_t ${SYMBOL}[${SIZE}] = {${body}};\n"
  "} // namespace ${NAMESPACE}\n")
