#pragma once
// An image list: pictures of one size, by index, each a picture name that the interface draws
// (platform/Graphics.h, TIcon). A form owns its image lists; controls point at them (Images).
// Main thread.

#include <string>
#include <vector>

#include "platform/Graphics.h"
#include "platform/rtl/Classes.h"

namespace plat {

class TImageList : public TComponent {
 public:
  explicit TImageList(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetSize(int aWidth, int aHeight) { width_ = aWidth, height_ = aHeight; }
  int Count() const { return static_cast<int>(images_.size()); }
  // Appends a picture; its index.
  int Add(std::string aImage);
  void Clear() { images_.clear(); }
  // The picture name at an index; empty outside the list.
  std::string Image(int aIndex) const;
  // Loads the picture at aIndex into aIcon; outside the list aIcon is left as it is and the result
  // is false.
  bool GetIcon(int aIndex, TIcon& aIcon) const;

 private:
  int width_ = 16, height_ = 16;
  std::vector<std::string> images_;
};

QM_DECLARE_TYPEINFO(TImageList);

}  // namespace plat
