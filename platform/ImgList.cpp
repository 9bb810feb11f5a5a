/*
 * Keeps picture names in a vector and finds them by the index Add returned; an index outside the
 * list gives an empty name or false instead of an out-of-bounds read.
 */
#include "platform/ImgList.h"

#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TImageList, (TComponent), ())
QM_TYPEINFO_CLASS(TImageList, "ImgList")

int TImageList::Add(std::string aImage) {
  images_.push_back(std::move(aImage));
  return Count() - 1;
}

std::string TImageList::Image(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) return {};
  return images_[static_cast<size_t>(aIndex)];
}

bool TImageList::GetIcon(int aIndex, TIcon& aIcon) const {
  if (aIndex < 0 || aIndex >= Count()) return false;
  aIcon.Image = images_[static_cast<size_t>(aIndex)];
  return true;
}

}  // namespace plat
