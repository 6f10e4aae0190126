/*
 * Keeps an INI file as its list of lines, blanks and comments included, with section heads and key
 * lines tagged by their trimmed names. Reads search that list without regard to ASCII case. Writes
 * change or insert one line, and Save then rewrites the whole list through a temporary file
 * renamed over the target that WriteTargetOf gives. The file is read once, in the constructor, so
 * this object never sees later edits made by others.
 */
#include "common/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace common {
namespace {

// Drops every byte up to and including the space from both ends, so control bytes such as tab and
// CR go too.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Compares byte by byte through std::tolower, so "Database" matches "DATABASE"; strings of
// different lengths never match.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace


TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  struct stat st {};
  // A directory or other non-regular path counts as missing: the list stays empty, every read
  // gives its default, and a later write still creates the file.
  exists_ = in.good() && ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!exists_) return;
  std::string raw;
  // Lines before any head belong to the section with the empty name.
  std::string current;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line l;
    l.text = raw;
    std::string_view t = Trim(raw);
    // "[ Monitoring ]" names the section "Monitoring".
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      current = std::string(Trim(t.substr(1, t.size() - 2)));
      l.isSection = true;
      l.section = current;
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      auto eq = t.find('=');
      if (eq != std::string_view::npos) {
        l.isKey = true;
        l.section = current;
        l.key = std::string(Trim(t.substr(0, eq)));
        l.value = std::string(Trim(t.substr(eq + 1)));
      }
    }
    lines_.push_back(std::move(l));
  }
}

// The first match wins, so a repeated key reads as its first occurrence.
const TIniFile::Line* TIniFile::Find(std::string_view section, std::string_view key) const {
  for (const auto& l : lines_)
    if (l.isKey && SameText(l.section, section) && SameText(l.key, key)) return &l;
  return nullptr;
}

bool TIniFile::SectionExists(std::string_view section) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return l.isSection && SameText(l.section, section); });
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Find(section, key) != nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
  const Line* l = Find(section, key);
  return l ? l->value : std::string(def);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                              int32_t def) const {
  const Line* l = Find(section, key);
  int32_t v = 0;
  if (!l || !ParseInt32(l->value, v)) return def;
  return v;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  for (const auto& l : lines_)
    if (l.isKey && SameText(l.section, section)) keys.push_back(l.key);
  return keys;
}

bool TIniFile::WriteString(std::string_view section, std::string_view key,
                           std::string_view value) {
  std::string text = std::string(key) + "=" + std::string(value);
  for (auto& l : lines_) {
    if (l.isKey && SameText(l.section, section) && SameText(l.key, key)) {
      l.text = text;
      l.value = std::string(value);
      // The line becomes key=value in the caller's spelling, so its former spacing and key case
      // are lost.
      return Save();
    }
  }
  Line nl;
  nl.isKey = true;
  nl.section = std::string(section);
  nl.key = std::string(key);
  nl.value = std::string(value);
  nl.text = text;
  // Insert after the last line that belongs to the section.
  size_t insertAt = lines_.size();
  bool found = false;
  // Only the first head of that name is extended, and the search stops at the next head; comment
  // lines count as content. Example: "[A]","x=1","","[B]" gives insertAt 2, just before the blank
  // line.
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].isSection) {
      if (found) break;
      if (SameText(lines_[i].section, section)) {
        found = true;
        insertAt = i + 1;
      }
    } else if (found && !Trim(lines_[i].text).empty()) {
      insertAt = i + 1;
    }
  }
  if (!found) {
    // A new section is set off from earlier content by one blank line.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) {
      Line blank;
      lines_.push_back(blank);
    }
    Line head;
    head.isSection = true;
    head.section = std::string(section);
    head.text = "[" + std::string(section) + "]";
    lines_.push_back(head);
    insertAt = lines_.size();
  }
  lines_.insert(lines_.begin() + static_cast<long>(insertAt), nl);
  return Save();
}

bool TIniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  return WriteString(section, key, std::to_string(value));
}

std::string WriteTargetOf(const std::string& path) {
  std::string target = path;
  // A bounded walk: a loop of links ends as the path last reached.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::string link(static_cast<size_t>(PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size() - 1);
    if (n <= 0) break;
    link.resize(static_cast<size_t>(n));
    // A relative link is resolved against the link's own directory: /etc/quorvel.ini pointing to
    // conf/q.ini gives /etc/conf/q.ini.
    if (link[0] != '/') {
      auto slash = target.rfind('/');
      link = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + link;
    }
    target = link;
  }
  return target;
}

bool TIniFile::Save() const {
  std::string data;
  for (const auto& l : lines_) {
    data += l.text;
    data += '\n';
  }
  // Write a sibling file and rename it into place, so a reader never sees a
  // half-written file; the new file keeps the old one's mode and owner.
  const std::string target = WriteTargetOf(path_);
  struct stat st {};
  bool had = ::stat(target.c_str(), &st) == 0;
  // The temporary name sits beside the target, so the rename stays on one file system and replaces
  // the target in one step.
  std::string tmp = target + ".tmpXXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = true;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600, so a new file is given 0644 here; failures of these
  // calls do not fail the save.
  if (had) {
    (void)::fchmod(fd, st.st_mode & 07777);
    (void)::fchown(fd, st.st_uid, st.st_gid);
  } else {
    (void)::fchmod(fd, 0644);
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace common
