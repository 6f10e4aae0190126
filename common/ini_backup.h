#pragma once
// The configuration file's read-only backup copy and its recovery.
#include <string>

namespace common {

// Copies source to destination in blocks of 4097 bytes, then gives the
// destination the source's permission bits, owner and group. The content is
// written to a temporary file beside the destination and renamed into place,
// so the destination is never seen half-written nor with looser rights.
// With stripWriteBits the copy takes the source's mode without write bits.
bool CopyFileKeepMode(const std::string& source, const std::string& dest,
                      bool stripWriteBits = false);

// Refreshes /etc/quorvel_ini.bak from /etc/quorvel.ini. startingUp makes it
// log more.
void BackupIniFile(bool startingUp);

// Copies the backup over the file when the backup holds both sections
// Monitoring and Database.
void RecoverIniFile();

// True when the file holds both sections Monitoring and Database.
bool IniFileUsable(const std::string& path);

}  // namespace common
