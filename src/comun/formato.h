// How values print inside messages and log lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace sellomar {

// The value in double quotes with backslash escapes for the quote, the
// backslash and non-printable characters; NUL prints as \x00 and bytes that
// are not valid UTF-8 as \xNN (lower case). Printable non-ASCII stays as is.
std::string Citar(std::string_view s);

// A list of texts in its plain form: "[a b c]".
std::string Lista(const std::vector<std::string>& elementos);

// A duration in hours, minutes and seconds with unit letters and no leading
// zero units: 2m0s, 1.5s, 500ms, 1h0m0s.
std::string Duracion(std::chrono::nanoseconds d);

// An integer in octal without a leading zero.
std::string Octal(unsigned long long v);

// Bytes in lower-case hexadecimal, two digits each.
std::string Hex(std::string_view bytes);

}  // namespace sellomar
