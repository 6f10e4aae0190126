#pragma once
// The configuration file's read-only backup copy and its recovery.
#include <cstddef>
#include <string>
#include <vector>

namespace common {

// Copies source to destination, then gives the destination the source's
// permission bits, owner and group. The content is written to a temporary
// file beside the destination, given its mode and owner and synced while
// still open, and renamed into place, so the destination is never seen
// half-written nor with looser rights. A failed copy (a full disk logs "ERR
// BlockWrite" once) removes the temporary file and leaves the destination as
// it was. Only a regular file is copied; a FIFO or device fails at once
// instead of blocking. The kernel copies the content where it can
// (copy_file_range); across file systems that refuse it, blocks of
// blockBytes go through this process.
// With stripWriteBits the copy takes the source's mode without write bits.
bool CopyFileKeepMode(const std::string& source, const std::string& dest,
                      bool stripWriteBits = false, size_t blockBytes = 4097);

// Many copies with one wait for the disk: Add writes each file as
// CopyFileKeepMode does, up to its temporary name with mode and owner, and
// starts its write-back without waiting; Place then syncs every pending
// temporary file and only then renames each into place. A copy that fails
// in either step is logged as CopyFileKeepMode logs it and leaves no
// temporary file; neither does a batch dropped before Place.
class TCopyBatch {
 public:
  explicit TCopyBatch(size_t blockBytes = 4097) : blockBytes_(blockBytes) {}
  ~TCopyBatch();
  TCopyBatch(const TCopyBatch&) = delete;
  TCopyBatch& operator=(const TCopyBatch&) = delete;

  // False when the copy failed (logged; nothing pending for it).
  bool Add(const std::string& source, const std::string& dest, bool stripWriteBits = false);
  // Syncs and renames every pending copy; returns the sources of those that
  // failed, in the order they were added. The batch is empty afterwards.
  std::vector<std::string> Place();

 private:
  struct TPending {
    std::string Source, Temp, Dest;
    bool StripWriteBits;
  };
  size_t blockBytes_;
  std::vector<TPending> pending_;
};

// Refreshes /etc/quorvel_ini.bak from /etc/quorvel.ini. startingUp makes it
// log more.
void BackupIniFile(bool startingUp);

// Copies the backup over the file when the backup holds both sections
// Monitoring and Database.
void RecoverIniFile();

// True when the file holds both sections Monitoring and Database.
bool IniFileUsable(const std::string& path);

}  // namespace common
