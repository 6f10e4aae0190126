#pragma once
// The dated backup folders: copying the listed database files into one,
// deleting an old one, and where they go.
#include <string>
#include <vector>

namespace maintenance {

// The base of the backup folders: dest as configured, or the program's own
// folder (with its "/") when dest is empty. Folder names are appended to it
// directly.
std::string BackupBase(const std::string& dest);

// Copies every listed file into base + name + "/" under its own name
// (creating base and that folder, one level each, when missing). All copies
// are written first and synced together, then renamed into place, then the
// folder is synced. Every file is tried; false when a folder could not be made or
// a file not copied. Logs "MkDir " / "ERR MkDir" for the folders and "Copy
// start " / "ERR Copy " for the files.
bool CopyIntoFolder(const std::vector<std::string>& list, const std::string& base,
                    const std::string& name);

// Deletes the files of an old backup folder (those whose names match "*.*",
// also in its subfolders with a dot, as listed), then the folder. Links are
// removed, never followed: what they point to stays untouched, and a link
// in place of the folder is not deleted at all.
void DeleteDirectory(const std::string& folder);

// True when path (existing or not) lies in folder or is folder itself, after
// links and "." and ".." are resolved.
bool IsInsideFolder(const std::string& path, const std::string& folder);

}  // namespace maintenance
