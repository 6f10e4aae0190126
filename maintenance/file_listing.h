#pragma once
// The recursive listing shared by the nightly backup, the CSV import and the
// deletion of old backup folders.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace maintenance {

using LogSink = std::function<void(const std::string&)>;

// Whole-name match: "*" any run (also empty, also dots), "?" one character,
// anything else itself with case counting.
bool MatchesPattern(std::string_view name, std::string_view pattern);

// Appends to list every regular file of folder (a "/" is added when missing)
// whose name matches pattern, then walks every subfolder whose name matches
// "*.*" and does not begin with "." the same way: a folder's own files come
// before those of its subfolders, each in the order the file system lists
// them. Links are followed, but only regular files are listed (a FIFO or a
// device never is), and a folder reached twice through links is walked once.
// The size of each listed file is added to total; a file that cannot be
// opened or sized is logged ("Can not determine size of file " + path) and
// stays listed.
//
// Returns false when the folder or one of its subfolders could not be read
// (missing, not a folder, no permission); that folder contributes nothing
// and is logged ("Can not read folder " + path).
bool ListFilesWithSize(std::vector<std::string>& list, std::string folder,
                       std::string_view pattern, int64_t& total, const LogSink& log);

}  // namespace maintenance
