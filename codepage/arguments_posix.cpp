// The program's arguments on POSIX systems: argv as it comes, in UTF-8.
#include "cp936.h"

namespace cp936 {

std::vector<std::string> utf8Arguments(int argc, char* argv[])
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace cp936
