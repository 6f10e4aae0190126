#pragma once
// INI files: section heads and "key=value" lines, names matched without
// regard to case. Every reader loads the file anew, so edits take effect at
// the next read; a missing file reads like an empty one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/numbers.h"

namespace common {

class TIniFile {
 public:
  explicit TIniFile(std::string path);

  const std::string& Path() const { return path_; }
  bool FileExists() const { return exists_; }
  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // A value that is not a whole 32-bit number reads as def.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  std::vector<std::string> ReadSection(std::string_view section) const;  // key names

  // Sets the key (adding the section or the key where missing) and saves the
  // file at once, keeping its mode and owner. False when it cannot be saved.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  bool WriteInteger(std::string_view section, std::string_view key, int64_t value);

 private:
  struct Line {
    std::string text;     // the line as read (or as written)
    std::string section;  // set on a section head
    std::string key;      // set on a key line
    std::string value;
    bool isSection = false;
    bool isKey = false;
  };
  bool Save() const;
  const Line* Find(std::string_view section, std::string_view key) const;

  std::string path_;
  bool exists_ = false;
  std::vector<Line> lines_;
};

// The file a write to path lands on: path itself, or the file a symbolic
// link at path leads to (followed to its end, also when that file does not
// exist yet). Writers build their temporary file beside it and rename onto
// it, so a linked configuration file stays a link.
std::string WriteTargetOf(const std::string& path);

}  // namespace common
