# cmake -DOUTPUT=file.cpp -DFILES="a|b|..." -P embedfiles.cmake
# Writes a C++ source that holds the files' bytes, for web::pageFile()
# (web/pagefiles.h): the web page travels inside the program, the Windows
# .exe too, with nothing to install beside it. Bytes as numbers, not string
# literals, so that no text in a file can end one.
string(REPLACE "|" ";" FILES "${FILES}")
set(arrays "")
set(table "")
set(n 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # A line every 24 bytes, for compilers and readers (CMake's regular
  # expressions have no {n}).
  string(REPEAT "." 48 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file${n}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(file${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(text "// Made by cmake/embedfiles.cmake from web/page/; edit those files, not this one.
#include \"pagefiles.h\"

#include <array>

namespace web {

namespace {

${arrays}
const std::array<PageFile, ${n}> files = {{
${table}}};

}  // namespace

const PageFile* pageFile(std::string_view name)
{
    for (const PageFile& f : files)
        if (f.name == name)
            return &f;
    return nullptr;
}

}  // namespace web
")
# Written only when it changes, so that nothing is rebuilt for nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${text}")
