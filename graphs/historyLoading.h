#pragma once
// The history viewer's worker threads. TDiscoverThread reads a folder of history files into date
// ranges; TLoadingThread reads the readings of the channels the operator chose into point lists.
// Both report progress by posting WM_LOAD_PROGRESS to a message sink (the progress dialog's) and,
// when they end, queue their completion handler to the main thread (plat::QueueToMainThread).
//
// Threads: the viewer (main thread) fills a thread's fields, starts it, and reads its results
// only in the completion handler, after the thread has ended. A loading thread never touches the
// chart, the series or the equipment tree: the viewer hands it a plan (which rows need which
// series, taken on the main thread) and it hands back, per channel and graph type, the points and
// the order in which the series are to be created; the channel pointers in both are only names.
// Termination is a flag the loading thread polls before each row. No lock is taken here: the
// files a thread reads are not used elsewhere while it runs (the viewer is disabled), and a grid
// that loads on demand takes its own lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/files/uDataGridTypes.h"
#include "core/files/uDateRange.h"
#include "platform/Chart.h"
#include "platform/Messages.h"

// A thread of the viewer: started once, joined by its owner (Terminate first to stop it early).
class THistoryThread {
 public:
  THistoryThread() = default;
  virtual ~THistoryThread();
  THistoryThread(const THistoryThread&) = delete;
  THistoryThread& operator=(const THistoryThread&) = delete;

  // Runs Execute on a new thread; when it ends, OnTerminate is queued to the main thread.
  void Start();
  void Terminate() { fTerminated.store(true); }
  bool Terminated() const { return fTerminated.load(); }
  // Waits for the thread to end (at once when it never started).
  void WaitFor();
  bool Finished() const { return fFinished.load(); }

  // The completion handler, run on the main thread; it decides whether its viewer still exists.
  std::function<void()> OnTerminate;

 protected:
  virtual void Execute() = 0;

 private:
  std::thread fThread;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
};

class TDiscoverThread : public THistoryThread {
 public:
  // aNotify receives WM_LOAD_PROGRESS (may be nullptr); aUTF8: the data files' encoding.
  TDiscoverThread(std::string aFolder, plat::IMessageSink* aNotify, bool aUTF8);
  ~TDiscoverThread() override;

  // The ranges found, newest first; the viewer takes them over.
  std::unique_ptr<TDateRangeList> DateRanges;

 protected:
  // The "*.his" files of the folder, read whole (no load on demand).
  void Execute() override;

 private:
  plat::IMessageSink* fNotifyHandle;
  std::string fFolder;
};

// What a load is to read, per file row: the row's channel (nullptr: nothing to read) and, for a DCM
// row, the first ripple channel of its string. Taken on the main thread before the load starts.
struct TLoadPlanRow {
  TGridChannel* Channel = nullptr;
  TGraphTypeSet Abilities;
  bool NeedsData = false;
  TGridChannel* Ripple = nullptr;
  bool RippleNeedsData = false;
};

// The points of one series to be, in the order the series are to be created.
struct TLoadedSeries {
  TGridChannel* Channel;
  TGraphType Type;
  plat::TChartPoints Points;
};

// The colour of a graph type's series and points (gtNone: clDefault).
plat::TColor GraphTypeColor(TGraphType aType);

// Progress of a load: the percentage (0 to 100) of the points to read that were read, and the
// seconds still needed at the pace so far (never negative).
struct TLoadProgressFigures {
  int Percent;
  int64_t SecondsRemaining;
};
// p = aDone / aTotal x 100 (0 for an empty total, at most 100); the remaining time is
// (1.5 - 0.25 p / 100) x C with C = elapsed / (0.8 p) x (100 - p).
TLoadProgressFigures LoadProgressFigures(int64_t aDone, int64_t aTotal, double aElapsedSeconds);

class TLoadingThread : public THistoryThread {
 public:
  TLoadingThread();
  ~TLoadingThread() override;

  // --- set by the viewer before the thread starts
  plat::IMessageSink* NotifyHandle = nullptr;
  // Indexed by the newest file's row index.
  std::vector<TLoadPlanRow> Plan;
  TDateRange* DateRange = nullptr;
  // The data sets' own dates; the points show the days of the readings, LabelDays before them.
  TDateTime FromDate, ToDate;
  int LabelDays = 0;
  int OhmicPeriod = 0;
  bool AddNullDates = false;
  bool DisplayInC = true;
  plat::TSeriesKind NewSeriesClass = plat::skFastLine;
  bool PlotRelativeOhmicValues = false;
  bool TimeScaleXAxis = true;
  bool AutoLabelXAxis = true;
  bool ReverseCurrent = false;
  // The bottom axis's date-time format: the points' labels when AutoLabelXAxis is off.
  std::string LabelFormat;
  // The points the load will read: the data sets between the dates times the channels to load.
  int64_t Total = 0;

  // --- results, read by the completion handler
  bool Success = false;
  std::vector<TLoadedSeries> Loaded;

  // The load itself (Execute runs it); callable on any one thread.
  void LoadHistory();

 protected:
  void Execute() override;

 private:
  struct TFileSeries;
  void CreateMissingSeries(TGridChannel* aChannel, TGraphTypeSet aAbilities);
  // The dates (NaN where one does not read, with its error) and labels of the data sets aEarliest
  // .. aLatest of the present file, from its first data row and the dates read from it
  // (GetDatasetDates): read once for all its rows.
  void ReadFileDates(const TDataRow& aDates, const std::vector<double>& aRead, int aEarliest, int aLatest);
  int LoadRow(const TDataRow& aSource, TGridChannel* aChannel, TGraphTypeSet aAbilities, bool aAddMode,
              int aStartIndex, int aLatest, int aEarliest);
  double ConvertValue(double aValue, TGraphType aType) const;
  void FlushFile();

  std::vector<TFileSeries> fFileSeries;        // the points read from the present file, per series
  std::vector<double> fFileDates;              // the present file's data-set dates, from earliest on
  std::vector<std::string> fFileDateErrors;    // why a date is NaN
  std::vector<std::string> fFileLabels;        // their labels (none with AutoLabelXAxis)
  std::unordered_map<uint64_t, size_t> fIndex;  // (channel, type) -> index into Loaded
  std::unordered_map<uint64_t, size_t> fFileIndex;  // (channel, type) -> index into fFileSeries
};
