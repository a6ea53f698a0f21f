// How much of a server's text is kept when it is only compared or shown.
// Internal to the server exchange.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sellomar::storage {

// Text kept of a value that is only compared or shown; longer values are cut
// (and marked), which no comparison of the flows can mistake for a match.
inline constexpr std::size_t kMaxTextoMostrado = 1024;
// What an error quotes of an answer the server should not have sent: enough
// to recognise it, short enough for a log line and a notice.
inline constexpr std::size_t kMaxExtracto = 200;

// `s` cut to at most `maximo` bytes on a character boundary, marked with "…".
std::string acotar(std::string_view s, std::size_t maximo);

}  // namespace sellomar::storage
