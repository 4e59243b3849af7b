// Whole numbers as decimal text, written by hand for the paths that run all day.
#pragma once

#include <string>

namespace sys {

/// Appends value in decimal, zero-padded to at least width digits. By hand
/// rather than through printf or to_chars: a readout or a logged minute then
/// touches no formatting code or tables that have gone cold since the last one
/// (to_chars' tables alone are pages of resident memory).
inline void AppendDecimal(std::string& out, unsigned long long value, int width = 1) {
    char digits[20]; // 2^64 - 1 has 20
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int pad = n; pad < width; ++pad)
        out += '0';
    while (n > 0)
        out += digits[--n];
}

} // namespace sys
