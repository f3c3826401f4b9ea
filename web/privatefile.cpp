/*
 * Replaces a file's content through the per-system steps makeFolder, createFile and replace, in
 * that order. Their std::system_error leaves here as a std::runtime_error that starts with the
 * path; folders already made stay when a later step fails.
 */
#include "privatefile.h"

#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace web {

namespace {

// The missing folders above file, the outermost first.
std::vector<std::filesystem::path> missingFolders(const std::filesystem::path& file)
{
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    for (std::filesystem::path folder = file.parent_path(); !folder.empty() && !std::filesystem::exists(folder, error);
         folder = folder.parent_path()) {
        // Put in front because makeFolder makes a single level: a parent has to exist before its
        // child.
        missing.insert(missing.begin(), folder);
        // A root is its own parent, so without this stop a missing root would loop for ever.
        if (folder == folder.parent_path())
            break;
    }
    return missing;
}

// A name beside file that no other writer picks: file.new-<random>.
std::filesystem::path newName(const std::filesystem::path& file)
{
    std::random_device random;
    std::filesystem::path name = file;
    name += ".new-" + std::to_string(random()) + std::to_string(random());
    return name;
}

}  // namespace

void writePrivateFile(const std::string& path, std::string_view bytes)
{
    const std::filesystem::path file = pathFromUtf8(path);
    try {
        for (const std::filesystem::path& folder : missingFolders(file))
            privatefile::makeFolder(folder);
    } catch (const std::system_error& e) {
        throw std::runtime_error(path + ": cannot make its folder: " + e.code().message());
    }
    const std::filesystem::path written = newName(file);
    try {
        privatefile::createFile(written, bytes);
        privatefile::replace(written, file);
    } catch (const std::system_error& e) {
        // With an error code, remove does not throw a filesystem error in place of the one being
        // reported.
        std::error_code ignored;
        std::filesystem::remove(written, ignored);
        throw std::runtime_error(path + ": cannot write it: " + e.code().message());
    }
}

}  // namespace web
