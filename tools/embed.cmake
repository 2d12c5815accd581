# Writes OUT, a C++ source holding the bytes of FILES (named relative to
# BASE) as the table the tool reads its built-in scenes from.
set(body "")
set(entries "")
set(i 0)
foreach(f ${FILES})
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" hex "${hex}")
  file(RELATIVE_PATH rel ${BASE} ${f})
  string(APPEND body "const unsigned char kFile${i}[] = {\n${hex}0};\n")
  string(APPEND entries "    {\"${rel}\", kFile${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT} "// Generated from the scenes folder; do not edit.
#include \"embedded.h\"

namespace vx::tool {
namespace {
${body}
const EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }

}  // namespace vx::tool
")
