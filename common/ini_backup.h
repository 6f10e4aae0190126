#pragma once
// The configuration file's read-only backup copy and its recovery.
#include <cstddef>
#include <string>

namespace common {

// Copies source to destination in blocks of 4097 bytes, then gives the
// destination the source's permission bits, owner and group. The content is
// written to a temporary file beside the destination, given its mode and
// owner and synced while still open, and renamed into place, so the
// destination is never seen half-written nor with looser rights. A failed
// copy (a full disk logs "ERR BlockWrite" once) removes the temporary file
// and leaves the destination as it was. Only a regular file is copied; a
// FIFO or device fails at once instead of blocking.
// With stripWriteBits the copy takes the source's mode without write bits.
// blockBytes sets the block size (large database files copy faster in
// larger blocks).
bool CopyFileKeepMode(const std::string& source, const std::string& dest,
                      bool stripWriteBits = false, size_t blockBytes = 4097);

// Refreshes /etc/quorvel_ini.bak from /etc/quorvel.ini. startingUp makes it
// log more.
void BackupIniFile(bool startingUp);

// Copies the backup over the file when the backup holds both sections
// Monitoring and Database.
void RecoverIniFile();

// True when the file holds both sections Monitoring and Database.
bool IniFileUsable(const std::string& path);

}  // namespace common
