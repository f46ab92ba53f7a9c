# Turns one file into a C++ source that returns its bytes: cmake -DINPUT=... -DOUTPUT=...
# -DFUNCTION=... -P embed_file.cmake. Used at build time to put the window's page into the program.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from ${name}; edit the source file, not this one.\n"
  "#include <string_view>\n\n"
  "namespace vantrel {\n\n"
  "namespace {\nconstexpr char embedded_bytes[] = {${bytes} '\\0'};\n}  // namespace\n\n"
  "std::string_view ${FUNCTION}() { return {embedded_bytes, sizeof embedded_bytes - 1}; }\n\n"
  "}  // namespace vantrel\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
