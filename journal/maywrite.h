#pragma once

#include <string>

namespace journal {

// Whether this process may write the file or folder at path (UTF-8), as the
// system's access check says (one file per system).
bool mayWrite(const std::string& path);

}  // namespace journal
