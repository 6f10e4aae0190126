#pragma once
// The demo file: one SQL statement per line, next to the daemon.
#include <string>
#include <vector>

#include "maintenance/text_file.h"

namespace maintenance {

inline constexpr uint64_t kMaxDemoFileBytes = 256ull << 20;

// The executable's folder + "demo_data.sql".
std::string DemoFilePath();

// The non-empty lines of the file, unchanged (a line of blanks is a
// statement too). Only a regular file is read.
TReadFile ReadDemoStatements(const std::string& path, std::vector<std::string>& statements);

}  // namespace maintenance
