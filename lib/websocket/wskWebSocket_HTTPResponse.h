#pragma once
// The registry of texts a WebSocket server may serve to browsers: classes that each name a file
// and give its text. GetResponseMessage finds, for each comma-separated name, the first class of
// that file name (case ignored) and appends its text and CR LF.
// Threads: any; the list of classes has its own lock. The library's own classes are registered
// the first time the registry is used.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wsk {

class TwskWSHTTPResponse_Base {
 public:
  virtual ~TwskWSHTTPResponse_Base() = default;
  virtual std::string GetText() const = 0;
};

class TwskWSHTTPResponse {
 public:
  using TFactory = std::function<std::unique_ptr<TwskWSHTTPResponse_Base>()>;
  // Appends a class: its file name and how to make an instance.
  static void RegisterFileName(std::string aFileName, TFactory aCreate);
  template <class T>
  static void RegisterFileName() {
    RegisterFileName(T::GetFileName(), [] { return std::make_unique<T>(); });
  }
  static std::string GetResponseMessage(std::string_view aFileName);
};

}  // namespace wsk
