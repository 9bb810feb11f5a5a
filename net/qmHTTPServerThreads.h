#pragma once
// The per-request context of both HTTP servers: it owns the page producers of the server-rendered
// pages (header, footer, system status, stopped, information, configuration, battery and string
// pages) and offers their texts. Each producer takes its template from a file of the working
// folder when one exists when the context makes its producers (read again each time), else a
// built-in template in the active language. Tag values come from the owner's tag procedure.
// Threads: made, used and freed by the one pool thread that serves the request. No locks.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/PageProducer.h"
#include "platform/net/HttpMessages.h"

// The replacement of one tag of a page (name, parameters); empty gives nothing.
using TPageTagProc = std::function<std::string(const std::string& aTagName, plat::TTagParams& aParams)>;

struct TqmHTTPThreadSetup {
  std::filesystem::path WorkingFolder;
  TPageTagProc OnTag;
  bool Scanning = false;       // the information page's title colour
  int InfoRefreshPeriod = 10;  // seconds
  int BatteryCount = 0;
  std::function<int(int aBattery)> StringCount;  // strings of a battery
};

class TqmHTTPThread : public plat::net::HttpContext {
 public:
  explicit TqmHTTPThread(TqmHTTPThreadSetup aSetup);
  ~TqmHTTPThread() override;

  std::string Header();
  std::string Footer();
  std::string Content();  // the system status page
  std::string StoppedContent();
  std::string InfoPage();
  std::string ConfigPage();
  // "<META HTTP-EQUIV=\"refresh\" Content=\"n\">" (n = |aSecondCount|) followed by the header.
  std::string GetAutoRefreshHeader(int aSecondCount);
  // The page of the battery (and string) named in the path; empty when there is none.
  std::string GetBatteryPage(std::string_view aDocument);
  std::string GetStringPage(std::string_view aDocument);

 private:
  struct TProducer;
  // The producers are made at the first page asked of this context (a request answered without
  // a page, such as a file or JSON, makes none); they still reflect the moment of the request.
  void MakeProducers();
  std::string Produce(std::unique_ptr<TProducer>& aProducer, int aBattery, int aString);
  TqmHTTPThreadSetup fSetup;
  std::unique_ptr<TProducer> FHeader, FFooter, fConfigPage, FSystemStatusPage, FInfoPage, FSystemStoppedPage,
      FBatteryPage, FStringPage;
};

// The digits right after the first "/battery" (or "/string") of the lower-cased path; -1 when
// there are none.
int BatteryIndexOf(std::string_view aPath);
int StringIndexOf(std::string_view aPath);
