// The process-wide logger. Every line starts with the local date and time
// ("2006/01/02 15:04:05 ") and reaches its destination in a single write.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace sellomar::log {

// Writes one entry (a line break is added when missing). Control characters
// in it show as escapes (see TextoVisible), and a line feed inside it starts a
// continuation line that begins with one tab: only the logger starts a line
// with a date.
void Escribir(std::string_view mensaje);

template <typename... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  Escribir(fmt::format(f, std::forward<A>(args)...));
}

// Makes `fd` the destination of every later line (the default is standard
// error): the entry point sets it once, to the log file. The descriptor is
// not closed by the logger.
void UsarDescriptor(int fd);

// The "2006/01/02 15:04:05 " prefix for the current local time.
std::string Prefijo();

}  // namespace sellomar::log
