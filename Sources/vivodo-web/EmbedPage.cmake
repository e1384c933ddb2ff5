# Builds the page into a C++ source: the HTML with its style sheet and script put in place
# of the two markers, written out as bytes so no character of the page needs escaping.
file(READ ${PAGE_DIR}/index.html html)
file(READ ${PAGE_DIR}/style.css style)
file(READ ${PAGE_DIR}/app.js script)
string(REPLACE "/*STYLE*/" "${style}" html "${html}")
string(REPLACE "/*SCRIPT*/" "${script}" html "${html}")
file(WRITE ${OUTPUT}.page "${html}")
file(READ ${OUTPUT}.page hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(LENGTH "${hex}" hexLength)
math(EXPR length "${hexLength} / 2")
file(WRITE ${OUTPUT}.new
  "// Generated from Page/ by EmbedPage.cmake.\n"
  "#include \"PageAssets.hpp\"\n"
  "namespace web {\n"
  "namespace {\n"
  "const unsigned char page[] = {${bytes}0};\n"
  "}\n"
  "std::string_view pageDocument() { return {reinterpret_cast<const char*>(page), ${length}}; }\n"
  "} // namespace web\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
