#pragma once
// The interpreter of control lines: "set" of a configuration key, of
// start_mon and of send_sms, and "get" of several values at once. The entry
// ExecuteControlCommand is declared in worker_hooks.h; it runs on the worker
// and answers through SendControlLine.
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// Clears the list, then adds every piece of text between ";" with blanks and
// control characters cut at both ends. A ";" at the very end adds no empty
// piece; two in a row add an empty one; an empty text adds nothing.
void SplitItems(std::string_view text, std::vector<std::string>& list);

// Appends an item to a reply, with ";" in front when the reply is not empty.
void AppendReplyItem(std::string& reply, const std::string& item);

// A configuration key as a command names it, section "." key, normalised as
// the configuration reader matches names: every byte up to blank cut at both
// ends of each part. Valid is false for a name the file cannot hold: an
// empty part, or "=", "[", "]" or a control byte in a part.
struct TControlKey {
  std::string Section;
  std::string Key;
  bool Valid = false;
};
// name holds a "."; the section is the text before the first one.
TControlKey ParseControlKey(std::string_view name);

// The key filter: nothing of [Database], of [Monitoring] only the keys
// daily_report_from and daily_report_to (with case), every other section.
bool IsControlKeyAllowed(std::string_view section, std::string_view key);
// "SmtpPsw" or "Password", without regard to case: never echoed or read back.
bool IsPasswordKey(std::string_view key);

// Writes one key of the configuration file (GetIniFileName()) and saves it
// at once; false when it could not be saved.
bool IniWriteValue(const std::string& section, const std::string& key, const std::string& value);

}  // namespace veltrane
