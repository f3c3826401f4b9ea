// The stand-in library's check of an add-permission record: any record, and
// the program's own record for any address text.
#include "permissionrecord.h"
#include "recordcheck.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Four dot-separated decimal numbers of one to three digits, each 0-255.
bool dottedQuad(std::string_view s)
{
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (s.empty() || s[0] != '.')
                return false;
            s.remove_prefix(1);
        }
        unsigned value = 0;
        const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
        const auto digits = static_cast<std::size_t>(end - s.data());
        if (error != std::errc() || digits > 3 || value > 255 || (digits > 0 && s[0] == '+'))
            return false;
        s.remove_prefix(digits);
    }
    return s.empty();
}

std::size_t fieldCount(std::string_view record)
{
    std::size_t n = 1;
    for (const char c : record)
        n += c == '|';
    return n;
}

}  // namespace

// Input: one byte choosing what the rest is, a whole record (even) or the
// address text of the program's record (odd).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        std::string record;
        try {
            record = PermissionRecord(rest);
        } catch (const EPermissionRecordError&) {
            return 0;  // the program refuses such an address: the library never sees it
        }
        const RecordCheck check = CheckPermissionRecord(record);
        if (check.accepted != dottedQuad(rest) || check.answer.empty())
            std::abort();
        if (check.accepted && (check.controller != rest || check.card != "1234567890"))
            std::abort();
        return 0;
    }
    const RecordCheck check = CheckPermissionRecord(rest);
    if (check.answer.empty() || (check.accepted && fieldCount(rest) != 10))
        std::abort();
    if (check.accepted && rest.find("|" + check.controller + "|") == std::string::npos)
        std::abort();
    return 0;
}
