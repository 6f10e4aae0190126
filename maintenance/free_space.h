#pragma once
// Free space of the file system a path lives on, also for a path that does
// not exist yet (a backup folder about to be created).
#include <cstdint>
#include <functional>
#include <string>

namespace maintenance {

// The path itself when it is an existing folder, else its nearest existing
// ancestor folder; "." (the working directory) for a relative path none of
// whose ancestors exists, "/" at the top.
std::string NearestExistingFolder(const std::string& path);

// Bytes available to an unprivileged user on the file system of path (its
// nearest existing folder): available blocks x block size; -1 when it
// cannot be read.
int64_t FreeSpaceOf(const std::string& path);

// Tests replace the measurement; the reader gets the folder that would be
// measured. An empty reader restores the real one.
using FreeSpaceReader = std::function<int64_t(const std::string& folder)>;
void SetFreeSpaceReaderForTest(FreeSpaceReader reader);

}  // namespace maintenance
