/*
 * Reads the demo file next to the executable and returns its non-empty lines as SQL statements,
 * using ReadRegularFile and SplitLines with a size limit.
 */
#include "maintenance/demo_file.h"

#include "common/paths.h"

namespace maintenance {

std::string DemoFilePath() { return common::ExeDir() + "demo_data.sql"; }

TReadFile ReadDemoStatements(const std::string& path, std::vector<std::string>& statements) {
  statements.clear();
  std::string content;
  uint64_t size = 0;
  TReadFile r = ReadRegularFile(path, kMaxDemoFileBytes, content, size);
  if (r != TReadFile::Ok) return r;
  for (std::string_view line : SplitLines(content))
    if (!line.empty()) statements.emplace_back(line);
  return r;
}

}  // namespace maintenance
