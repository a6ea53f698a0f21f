/*
 * Closes owned descriptors and writes whole texts, over as many writes as they take.
 */
#include "comun/descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace sellomar {

void Descriptor::Cerrar() {
  // fd_ is emptied before the close, so a repeated call closes nothing.
  if (fd_ >= 0) (void)::close(std::exchange(fd_, -1));
}

bool EscribirTodo(int fd, std::string_view texto) {
  while (!texto.empty()) {
    const ssize_t n = ::write(fd, texto.data(), texto.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    texto.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace sellomar
