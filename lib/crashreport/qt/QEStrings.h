#pragma once
// The reporter keeps its texts in UTF-16; its windows show them as Qt strings.

#include <QString>

#include <string>

namespace qix::qt {

inline QString Q(const std::u16string& s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

}  // namespace qix::qt
