#pragma once
// Reading the maintenance jobs' input files (CSV imports, the demo file):
// whole, as bytes, only when they are regular files, and split into lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace maintenance {

enum class TReadFile {
  Ok,
  Missing,     // no such path
  NotRegular,  // a folder, a FIFO, a device or a socket
  TooLarge,    // above the caller's cap; size holds the file's size
  Error,       // cannot be opened or read
};

// Reads path whole into content. The file is opened without blocking and
// checked on the open descriptor, so a FIFO or a device put in the file's
// place can never hang the caller.
TReadFile ReadRegularFile(const std::string& path, uint64_t maxBytes, std::string& content,
                          uint64_t& size);

// The lines of a text: a line ends at LF, CR or CR LF; a last line without
// an end counts, an end at the very end adds no empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

// True when path, with every link resolved, lies inside folder (also
// resolved). False when either cannot be resolved.
bool PathInsideFolder(const std::string& path, const std::string& folder);

}  // namespace maintenance
