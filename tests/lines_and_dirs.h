// Helpers that need no test framework, shared by the test harness and the
// fuzz targets: the lines of a text and the names in a directory.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

namespace th {

// Splits a text into lines (without their line feeds); a final line feed
// gives no empty last line.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Names in a directory, in the order it gives them, without "." and "..";
// none when it cannot be opened.
inline std::vector<std::string> dir_entries(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

}  // namespace th
