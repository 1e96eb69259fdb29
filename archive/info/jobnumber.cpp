#include "jobnumber.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

using Json = nlohmann::ordered_json;

Json JobNumber::add(const Json &a, const Json &b)
{
    if (a.is_number_integer() && b.is_number_integer()) {
        const auto wide = [](const Json &n) -> __int128 {
            return n.is_number_unsigned() ? static_cast<__int128>(n.get<std::uint64_t>())
                                          : static_cast<__int128>(n.get<std::int64_t>());
        };
        const __int128 sum = wide(a) + wide(b);
        if (sum >= std::numeric_limits<std::int64_t>::min()
            && sum <= std::numeric_limits<std::int64_t>::max())
            return Json(static_cast<std::int64_t>(sum));
        // Not on into the unsigned range either: a reader of the document
        // that takes its integers as signed 64-bit ones would read it
        // wrapped round to a negative height.
        throw std::range_error("the integer sum leaves the signed 64-bit range");
    }
    const double sum = a.get<double>() + b.get<double>();
    if (!std::isfinite(sum))
        throw std::range_error("the sum is not a finite number");
    return Json(sum);
}

bool JobNumber::isFinite(const Json &number)
{
    // Anything not stored as a double counts as finite.
    return !number.is_number_float() || std::isfinite(number.get<double>());
}
