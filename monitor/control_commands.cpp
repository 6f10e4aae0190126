// The control command interpreter: runs on the worker, one line at a time.
#include "monitor/control_commands.h"

#include <cctype>
#include <exception>

#include "common/daemon_flags.h"
#include "common/ini_file.h"
#include "common/log_safe.h"
#include "common/log_writer.h"
#include "common/paths.h"
#include "monitor/alerting_tables.h"
#include "monitor/control_port.h"
#include "monitor/main_thread.h"
#include "monitor/row_values.h"
#include "monitor/worker_hooks.h"
#include "notify/message_rings.h"

namespace veltrane {

using common::LogSafe;
using common::WriteLog;

namespace {

std::string_view TrimControl(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// A part of a key name the file can hold: not empty, none of the characters
// that would make it a section head or cut a key line.
bool HoldableName(std::string_view part) {
  if (part.empty()) return false;
  for (char ch : part) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7f || c == '=' || c == '[' || c == ']') return false;
  }
  return true;
}

// Cuts text at its first blank; false when there is none.
bool CutAtBlank(std::string_view text, std::string_view& head, std::string_view& tail) {
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return false;
  head = text.substr(0, sp);
  tail = text.substr(sp + 1);
  return true;
}

void SendSms(TMainThread& w, std::string_view value) {
  std::string_view number, rest, companyText, text;
  if (!CutAtBlank(value, number, rest) || !CutAtBlank(rest, companyText, text)) return;
  const std::string company = std::to_string(IntOr(companyText, 0));
  // Before the companies were loaded there is no company to find.
  if (w.Companies.size() <= static_cast<size_t>(ccSmsPort)) {
    WriteLog("send_sms not queued: companies not loaded");
    return;
  }
  const auto& ids = w.Companies[ccCompanyId];
  size_t row = ids.size();
  for (size_t r = 0; r < ids.size(); ++r)
    if (ids[r] == company) {
      row = r;
      break;
    }
  if (row == ids.size()) {
    WriteLog("send_sms not queued: no company " + company);
    return;
  }
  if (!IsDialableNumber(number)) {
    WriteLog(LogSafe("send_sms not queued: invalid number " + std::string(number)));
    return;
  }
  if (TrimControl(text).empty()) {
    WriteLog("send_sms not queued: empty text");
    return;
  }
  auto cell = [&](int col) {
    const auto& c = w.Companies[static_cast<size_t>(col)];
    return row < c.size() ? c[row] : std::string();
  };
  if (!AddSms(std::string(text), std::string(number), cell(ccSmsHostname), cell(ccSmsPort))) {
    WriteLog("send_sms not queued: SMS queue full");
    return;
  }
  SendControlLine("OK");
}

void ExecuteSet(TMainThread& w, std::string_view rest) {
  std::string_view keyWord, value;
  if (!CutAtBlank(rest, keyWord, value)) return;
  if (keyWord == "start_mon") {
    if (value == "1") {
      w.ForceStart = true;
      SendControlLine("start_mon 1");
    }
    return;
  }
  if (keyWord == "send_sms") {
    SendSms(w, value);
    return;
  }
  if (keyWord.find('.') == std::string_view::npos) {
    SendControlLine("error");
    return;
  }
  const TControlKey k = ParseControlKey(keyWord);
  if (k.Valid && IsControlKeyAllowed(k.Section, k.Key) &&
      !IniWriteValue(k.Section, k.Key, std::string(value))) {
    // No reply: the client must not take the key for written.
    WriteLog(LogSafe("ERR write " + common::GetIniFileName() + " key " + std::string(keyWord)));
    return;
  }
  // The echo keeps the client's spelling; a password's value is never sent.
  // Nor is the value of a key the file cannot hold: a control byte or "="
  // in its name hides which key it is (a password key, perhaps), and the
  // echo also goes to the port's log.
  std::string echo(keyWord);
  echo += ' ';
  if (k.Valid && !IsPasswordKey(k.Key)) echo += value;
  SendControlLine(echo);
}

void ExecuteGet(TMainThread& w, std::string_view rest) {
  std::vector<std::string> items;
  SplitItems(rest, items);
  std::string reply;
  common::TIniFile ini(common::GetIniFileName());
  for (const std::string& item : items) {
    if (item == "stat_mon") {
      AppendReplyItem(reply, "stat_mon " + std::to_string(w.Status.load()));
    } else if (item == "num_mon_station") {
      AppendReplyItem(reply, "num_mon_station " + std::to_string(w.DeviceCount));
    } else if (item == "num_thread") {
      AppendReplyItem(reply, "num_thread " + std::to_string(PollSlotCount.load()));
    } else if (item.find('.') == std::string::npos) {
      AppendReplyItem(reply, item + " ");
    } else {
      const TControlKey k = ParseControlKey(item);
      std::string out = item + " ";
      if (k.Valid && IsControlKeyAllowed(k.Section, k.Key) && !IsPasswordKey(k.Key) &&
          ini.ValueExists(k.Section, k.Key))
        out += ini.ReadString(k.Section, k.Key, "");
      AppendReplyItem(reply, out);
    }
  }
  if (!reply.empty()) SendControlLine(reply);
}

}  // namespace

void SplitItems(std::string_view text, std::vector<std::string>& list) {
  list.clear();
  if (text.empty()) return;
  size_t from = 0;
  for (;;) {
    const size_t semi = text.find(';', from);
    if (semi == std::string_view::npos) {
      if (from < text.size()) list.emplace_back(TrimControl(text.substr(from)));
      return;
    }
    list.emplace_back(TrimControl(text.substr(from, semi - from)));
    from = semi + 1;
  }
}

void AppendReplyItem(std::string& reply, const std::string& item) {
  if (!reply.empty()) reply += ';';
  reply += item;
}

TControlKey ParseControlKey(std::string_view name) {
  TControlKey k;
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return k;
  k.Section = std::string(TrimControl(name.substr(0, dot)));
  k.Key = std::string(TrimControl(name.substr(dot + 1)));
  k.Valid = HoldableName(k.Section) && HoldableName(k.Key);
  return k;
}

bool IsControlKeyAllowed(std::string_view section, std::string_view key) {
  const std::string s = Upper(section);
  if (s == "DATABASE") return false;
  if (s == "MONITORING") return key == "daily_report_from" || key == "daily_report_to";
  return true;
}

bool IsPasswordKey(std::string_view key) {
  const std::string k = Upper(key);
  return k == "SMTPPSW" || k == "PASSWORD";
}

bool IniWriteValue(const std::string& section, const std::string& key, const std::string& value) {
  common::TIniFile ini(common::GetIniFileName());
  return ini.WriteString(section, key, value);
}

void ExecuteControlCommand(TMainThread& w, const std::string_view line) {
  try {
    std::string_view verb, rest;
    // A line without a blank ("a" included, which the main thread answers)
    // is no command here.
    if (!CutAtBlank(line, verb, rest)) return;
    if (verb == "set")
      ExecuteSet(w, rest);
    else if (verb == "get")
      ExecuteGet(w, rest);
  } catch (const std::exception& e) {
    WriteLog(LogSafe(std::string("ERR control command: ") + e.what()));
  } catch (...) {
    WriteLog("ERR control command");
  }
}

}  // namespace veltrane
