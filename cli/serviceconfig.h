#pragma once

#include "keyvalue.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The settings a service is installed with: the config file given, copied
// into the service's own settings folder, which only the service and the
// Administrators may read. The files it names (a broker's password, a TLS
// key, the users) are copied there too and named there, since the service
// runs as an account that cannot read the installing user's folders.
namespace cli {

struct CopiedFile {
    std::filesystem::path from;
    std::filesystem::path to;
};

struct ServiceSettings {
    std::string text;                // the config file the service reads
    std::vector<CopiedFile> copies;  // the files to copy beside it
};

// A line added where the config file given has none of its key (the journal
// in the data folder), and the file to copy to its value's path, if any.
struct DefaultSetting {
    std::string key;
    std::filesystem::path value;
    std::filesystem::path copyFrom;
};

// given: the config file's lines; fileKeys: the keys whose value is a file to
// copy (a relative one taken from the current folder, as the program run by
// hand takes it), as <key><its extension>. header: a comment's text for the
// top. Throws config::SettingsError for a value that cannot be written.
ServiceSettings serviceSettings(const config::Values& given, const std::vector<std::string>& fileKeys,
                                const std::filesystem::path& settingsFolder,
                                const std::vector<DefaultSetting>& defaults, const std::string& header);

// A path as UTF-8, the form the settings' values take, and back.
std::string utf8Path(const std::filesystem::path& path);
inline std::filesystem::path pathFromUtf8(std::string_view utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace cli
