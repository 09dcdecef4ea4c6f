#pragma once
// Characters whose cell widths and encodings the text tests turn on.
#include <string>

namespace kestrune::test {

inline const std::string kFffd = "\xEF\xBF\xBD";   // the replacement mark, one cell
inline const std::string kZhong = "\xE4\xB8\xAD";  // 中, two cells

}  // namespace kestrune::test
