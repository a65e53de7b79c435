// The file that the command line names, and the names of new files made after it.
#include "given_file.hpp"

#include <sys/stat.h>

#include <ctime>


namespace {

std::string given;

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only a name that is certainly taken moves on: any other trouble is the create's to report.
bool is_taken(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// "20270103T181525Z": the time now, in UTC, as ISO 8601 writes it without separators.
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32];
    if (::gmtime_r(&now, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts) == 0)
        return "0";
    return text;
}

}  // namespace

void name_given_file(std::string_view path) { given = path; }
std::string_view given_file_path() { return given; }

std::string given_file_name(bool image) {
    std::string_view name = given;
    if (image) name = name.substr(0, name.find('?'));
    while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
    if (const std::size_t slash = name.rfind('/');
        slash != std::string_view::npos && name.size() > 1)
        name.remove_prefix(slash + 1);
    if (name.empty() || name == "/" || name == "." || name == "..") return "quota";
    return std::string(name);
}

std::string new_file_path(std::string_view typed, std::string_view type_name, bool image) {
    const std::string directory(typed);
    if (!directory.ends_with('/') || !is_directory(directory)) return directory;
    const std::string stem =
        directory + given_file_name(image) + "." + std::string(type_name) + "." + utc_stamp();
    std::string path = stem;
    for (unsigned n = 1; is_taken(path); ++n) path = stem + "." + std::to_string(n);
    return path;
}
