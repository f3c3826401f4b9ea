#pragma once

// Windows only: the security that privatefile_windows.cpp gives a new file
// or folder, here for the tests to read too (Wine keeps no access list of a
// file to read back).

#include <windows.h>

#include <vector>

namespace web::privatefile {

// The security of a new file or folder that is the user's alone: an access
// list that allows everything to the user who runs the program and to the
// Administrators, and nothing to anyone else; protected, so that nothing
// of the folder above is inherited. A folder passes its list on to what is
// made in it.
class OwnerOnly {
public:
    // Throws std::system_error.
    explicit OwnerOnly(bool folder);
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> user_;    // TOKEN_USER, with its SID
    std::vector<unsigned char> admins_;  // the SID of BUILTIN\Administrators
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace web::privatefile
