#pragma once
// Keeps a folder of data files to a number of files, newest first: the daily rollover keeps the
// daily files to their configured count this way. Called on the scan thread; no lock.

#include <string>

class TDataFolder {
 public:
  // Deletes the oldest files of aFolder whose names match "*" + aMask until aFileLimit remain.
  // Files are ordered by their last write time (then by name); folders are neither counted nor
  // deleted. A negative limit keeps everything, 0 deletes every matching file. Returns the number
  // of files deleted.
  static int LimitFileCount(const std::string& aFolder, const std::string& aMask, int aFileLimit);
};
