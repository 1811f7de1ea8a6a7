// The names a data port's type goes by, compared alike whatever form a peer uses.
#pragma once

#include <string>

namespace RTC
{
// The bare type name of a data type: "IDL:RTC/TimedLong:1.0", "RTC::TimedLong"
// and "TimedLong" all give "TimedLong" (surrounding blanks ignored).
std::string bareTypeName(const std::string& type);
}  // namespace RTC
