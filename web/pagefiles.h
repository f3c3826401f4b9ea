#pragma once

#include <string_view>

// The web page's files (web/page/), kept in the program by
// cmake/embedfiles.cmake.
namespace web {

struct PageFile {
    std::string_view name;  // "app.js"
    std::string_view body;
};

// The file of that name; null for none.
const PageFile* pageFile(std::string_view name);

}  // namespace web
