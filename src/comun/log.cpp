#include "comun/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

#include "comun/descriptor.h"
#include "comun/escape.h"

namespace sellomar::log {
namespace {

struct Estado {
  std::mutex mu;
  int fd = STDERR_FILENO;
};

Estado& estado() {
  static Estado e;
  return e;
}

}  // namespace

std::string Prefijo() {
  time_t ahora = time(nullptr);
  struct tm t {};
  (void)localtime_r(&ahora, &t);
  char buf[32];
  (void)strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &t);
  return buf;
}

namespace {

// What one entry becomes in the log: control characters shown as escapes, and
// every line feed inside it followed by a tab, so that no line of an entry can
// pass for an entry of its own.
std::string visible(std::string_view mensaje) {
  if (!mensaje.empty() && mensaje.back() == '\n') mensaje.remove_suffix(1);
  const std::string visible = TextoVisible(mensaje, true);
  std::string out;
  out.reserve(visible.size());
  for (char c : visible) {
    out += c;
    if (c == '\n') out += '\t';
  }
  return out;
}

}  // namespace

void Escribir(std::string_view mensaje) {
  const std::string entrada = visible(mensaje);
  auto& e = estado();
  std::lock_guard<std::mutex> lock(e.mu);
  std::string linea = Prefijo();
  linea += entrada;
  linea += '\n';
  // One write per line; a short write is retried for the rest, errors ignored.
  (void)EscribirTodo(e.fd, linea);
}

void UsarDescriptor(int fd) {
  auto& e = estado();
  std::lock_guard<std::mutex> lock(e.mu);
  e.fd = fd;
}

}  // namespace sellomar::log
