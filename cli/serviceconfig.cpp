/*
 * Works out the config text a service will read and the files to copy beside it, without writing
 * anything: the caller does that. Given lines keep their order, with file values pointed into the
 * settings folder; defaults follow for keys not given.
 */
#include "serviceconfig.h"

#include <algorithm>

namespace cli {

std::string utf8Path(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

ServiceSettings serviceSettings(const config::Values& given, const std::vector<std::string>& fileKeys,
                                const std::filesystem::path& settingsFolder,
                                const std::vector<DefaultSetting>& defaults, const std::string& header)
{
    ServiceSettings out;
    out.text = "# " + header + "\n";
    for (const auto& [key, value] : given) {
        if (std::find(fileKeys.begin(), fileKeys.end(), key) == fileKeys.end() || value.empty()) {
            out.text += config::formatLine(key, value);
            continue;
        }
        const std::filesystem::path from = std::filesystem::absolute(pathFromUtf8(value));
        // The copy is named after the key, so two files of the same name cannot collide: ca-file =
        // certs/root.pem becomes ca-file.pem in settingsFolder. += adds the extension without a
        // separator.
        std::filesystem::path to = settingsFolder / key;
        to += from.extension();
        out.copies.push_back({from, to});
        out.text += config::formatLine(key, utf8Path(to));
    }
    for (const DefaultSetting& setting : defaults) {
        if (std::any_of(given.begin(), given.end(), [&](const auto& line) { return line.first == setting.key; }))
            continue;
        out.text += config::formatLine(setting.key, utf8Path(setting.value));
        if (!setting.copyFrom.empty())
            out.copies.push_back({setting.copyFrom, setting.value});
    }
    return out;
}

}  // namespace cli
