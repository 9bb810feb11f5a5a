#pragma once
// The files of a history folder grouped into date ranges: runs of files with the same equipment
// (TDateRange), newest first, and the grids the history viewer and the autoset dialog build from
// them (every data set, those between two dates, or the newest n).
//
// A range list is read on the viewer's discovery thread and then used by the main thread alone;
// no lock of its own. Grids built here are new objects owned by the caller.

#include <memory>
#include <string>
#include <vector>

#include "core/files/uDataFile.h"

// The date of an empty range or list: 1 January 0001.
inline constexpr double kNoDate = -693594;

class TDateRange {
 public:
  TDateRange();
  TDateRange(const TDateRange&) = delete;
  TDateRange& operator=(const TDateRange&) = delete;

  // Appends a file (newest first); the range counts in seconds once any file does.
  void Add(std::unique_ptr<TDataFile> aFile);

  // Start of the oldest file, end of the newest; kNoDate when empty.
  TDateTime StartDate() const;
  TDateTime EndDate() const;
  // Whole days from the start day to the end day inclusive (dates rounded, halves to even); 0 for
  // an empty range.
  int DaySpan() const;
  // The data sets of every file; a file that fails is logged and counts 0.
  int DataSetCount() const;
  // The data sets dated from aFrom to aTo over every file, oldest first.
  int GetDatasetCount(TDateTime aFrom, TDateTime aTo) const;
  TDateIncrement MinIncrement() const { return fMinIncrement; }
  // The days a data set's date lies after the day of its readings: 1 in a range of days, whose
  // history data sets the daily rollover labels with the day it runs (the stored files keep that
  // label), 0 in a range of seconds. What the viewer shows and takes is the day of the readings.
  int LabelDaysAfterReadings() const { return fMinIncrement == diDays ? 1 : 0; }

  // Every data set of the range: a copy of a lone file, else the configuration of the newest file
  // and the data sets of every file from the oldest to the newest.
  std::unique_ptr<TQMDataGrid> GetGrid() const;
  // The configuration of the newest file and every data set dated from the start day (midnight)
  // to the end of the end day (23:59:59.999), file by file from the oldest. A data set whose date
  // does not read is logged and left out.
  std::unique_ptr<TQMDataGrid> GetGrid(TDateTime aStart, TDateTime aEnd) const;
  // The configuration of the newest file and the newest aDayCount data sets in date order (fewer
  // when the range holds fewer).
  std::unique_ptr<TQMDataGrid> GetDaysIntoPast(int aDayCount) const;

  TDataFileList& DataFiles() { return fDataFiles; }
  const TDataFileList& DataFiles() const { return fDataFiles; }

 private:
  std::unique_ptr<TQMDataGrid> NewGridWithConfig() const;

  TDateIncrement fMinIncrement = diDays;
  TDataFileList fDataFiles;
};

class TDateRangeList {
 public:
  explicit TDateRangeList(bool aUTF8) : fUTF8(aUTF8) {}
  TDateRangeList(const TDateRangeList&) = delete;
  TDateRangeList& operator=(const TDateRangeList&) = delete;

  // Reads the folder (TDataFileList::ReadFolder) in place of what the list held, and groups the
  // files into ranges, newest first: a file joins the current range when it has the row count and
  // the equipment (letter case of names ignored) of the range's newest file.
  void ReadFolder(const std::string& aFolder, const std::string& aFileMask, bool aLoadOnDemand,
                  plat::IMessageSink* aNotify);

  int Count() const { return static_cast<int>(fItems.size()); }
  TDateRange* Items(int aIndex) const;
  TDateRange* operator[](int aIndex) const { return Items(aIndex); }
  // The newest range; nullptr when empty.
  TDateRange* Latest() const { return Items(0); }
  TDateTime StartDate() const;
  TDateTime EndDate() const;
  // 0 when empty.
  int DaySpan() const;
  void Clear() { fItems.clear(); }
  // Appends a range (the history viewer's one-file range).
  void Add(std::unique_ptr<TDateRange> aRange) { fItems.push_back(std::move(aRange)); }
  // Takes a range out of the list (the viewer takes the ranges over); nullptr outside the list.
  std::unique_ptr<TDateRange> Extract(int aIndex);

 private:
  std::vector<std::unique_ptr<TDateRange>> fItems;
  bool fUTF8;
};
