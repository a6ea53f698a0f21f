#include "app/archivos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sellomar::app {

const Error ErrNoEsArchivoPropio = Error("no es un archivo común del usuario");

Resultado<Descriptor> AbrirArchivoPropio(const std::string& ruta, Apertura modo) {
  // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) and one with a
  // reader does not hold the open; it is refused below all the same.
  int flags = O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  flags |= modo == Apertura::Cerrojo ? O_RDWR : O_WRONLY;
  if (modo == Apertura::Agregar) flags |= O_APPEND;
  const mode_t permisos = modo == Apertura::Cerrojo ? 0600 : 0644;
  Descriptor fd(::open(ruta.c_str(), flags, permisos));
  if (!fd.valido()) {
    const int err = errno;
    // EACCES: also the kernel's refusal to open another user's file or FIFO
    // in a shared sticky folder (fs.protected_regular, fs.protected_fifos).
    struct stat st {};
    const bool ajeno = err == EACCES && ::lstat(ruta.c_str(), &st) == 0 &&
                       (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid());
    if (err == ELOOP || err == ENXIO || ajeno) {
      return Fallo(Error::Wrap(ruta, ErrNoEsArchivoPropio));
    }
    return Fallo(fmt::format("{}: {}", ruta, std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd.fd(), &st) != 0) return Fallo(fmt::format("{}: {}", ruta, std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fallo(Error::Wrap(ruta, ErrNoEsArchivoPropio));
  }
  (void)::fcntl(fd.fd(), F_SETFL, ::fcntl(fd.fd(), F_GETFL) & ~O_NONBLOCK);
  if (modo == Apertura::Reemplazar && ::ftruncate(fd.fd(), 0) != 0) {
    return Fallo(fmt::format("{}: {}", ruta, std::strerror(errno)));
  }
  return fd;
}

}  // namespace sellomar::app
