# Builds the page into a C++ source: the HTML with its style sheet and script put in place
# of the two markers, written out as bytes so no character of the page needs escaping.
#
# The script is written as ES modules (Page/*.js, each importing what it uses) so its parts
# can be read and tested on their own; the page gets them as one inline module, so it stays
# one document under the server's strict content policy. Joining them needs only two rules
# the modules keep: an import is one line of its own, and `export` starts a line. Names are
# unique across the modules; main.js, which starts everything, comes last.
#
# The paint worker gets its own script, the modules it runs joined the same way; the page
# starts it from that text.
function(join_modules out)
  set(joined "")
  foreach(module IN LISTS ARGN)
    file(READ ${PAGE_DIR}/${module} text)
    string(REGEX REPLACE "\nimport [^\n]*" "" text "\n${text}")
    string(REPLACE "\nexport " "\n" text "${text}")
    string(APPEND joined "${text}")
  endforeach()
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()
file(GLOB modules RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*.js)
list(SORT modules)
list(REMOVE_ITEM modules main.js worker.js)
join_modules(script ${modules} main.js)
join_modules(worker codec.js pacing.js video.js worker.js)
string(PREPEND worker "'use strict';") # a classic worker script: strict as the modules are
file(READ ${PAGE_DIR}/index.html html)
file(READ ${PAGE_DIR}/style.css style)
string(REPLACE "/*STYLE*/" "${style}" html "${html}")
string(REPLACE "/*WORKER*/" "${worker}" html "${html}")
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
