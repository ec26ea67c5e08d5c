// JSON values of every kind the node holds, built from fuzzer bytes: the
// reader only ever makes number texts, but code hands the writers integers,
// doubles, records and texts that are not valid UTF-8.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/json/value.h"

namespace meshd::fuzz {

using platform::json::Json;

// Mostly well-formed number texts, now and then any text at all.
inline std::string genNumberText(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeRandomLengthString(12);
  std::string t;
  if (in.ConsumeBool()) t += '-';
  const std::string digits = "0123456789";
  const auto digitRun = [&](int most) {
    int n = in.ConsumeIntegralInRange<int>(1, most);
    for (int i = 0; i < n; ++i) t += digits[in.ConsumeIntegralInRange<size_t>(0, 9)];
  };
  digitRun(25);
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    t += '.';
    digitRun(12);
  }
  if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
    t += in.ConsumeBool() ? 'e' : 'E';
    if (in.ConsumeBool()) t += in.ConsumeBool() ? '+' : '-';
    digitRun(3);
  }
  return t;
}

inline double genDouble(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return in.ConsumeBool() ? HUGE_VAL : -HUGE_VAL;
    case 2:
      return static_cast<double>(in.ConsumeIntegral<int32_t>());  // whole
    default:
      return in.ConsumeFloatingPoint<double>();
  }
}

inline Json genJson(FuzzedDataProvider& in, int depth = 0) {
  const int last = depth >= 4 ? 6 : 9;
  switch (in.ConsumeIntegralInRange<int>(0, last)) {
    case 0:
      return Json();
    case 1:
      return Json(in.ConsumeBool());
    case 2:
      return Json::number_text(genNumberText(in));
    case 3:
      return Json(in.ConsumeIntegral<int64_t>());
    case 4:
      return Json(in.ConsumeIntegral<uint64_t>());
    case 5:
      return Json(genDouble(in));
    case 6:
      return Json(in.ConsumeRandomLengthString(24));
    case 7: {
      Json a = Json::array();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) a.push_back(genJson(in, depth + 1));
      return a;
    }
    case 8: {
      Json o = Json::object();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
        o.as_object()[in.ConsumeRandomLengthString(8)] = genJson(in, depth + 1);
      return o;
    }
    default: {
      // Fields straight into the record: a repeated name is possible, as code may build one.
      Json r = Json::record();
      for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
        r.as_record().fields.emplace_back(in.ConsumeRandomLengthString(8), genJson(in, depth + 1));
      return r;
    }
  }
}

}  // namespace meshd::fuzz
