// The web face's users file: any bytes are read as users or refused with one
// line that names the file and the line; what is read is written back as
// the same users, each with a valid name and a hash of ours.
#include "passwordhash.h"
#include "users.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    web::Users users;
    try {
        users = web::Users::parse(text, "F");
    } catch (const web::UsersError& e) {
        const std::string_view message = e.what();
        if (!message.starts_with("F:") || message.find_first_of("\r\n") != std::string_view::npos)
            std::abort();
        return 0;
    }
    for (const web::User& user : users.all()) {
        if (!web::validUserName(user.name) || !web::parseStoredHash(user.hash))
            std::abort();
    }
    if (web::Users::parse(users.text(), "F").all() != users.all())
        std::abort();
    return 0;
}
