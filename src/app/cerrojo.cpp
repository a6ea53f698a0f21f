#include "app/cerrojo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/archivos.h"
#include "app/senales.h"
#include "comun/log.h"
#include "comun/ruta.h"

namespace sellomar::app {

const Error ErrFirmaEnCurso = Error("Ya hay una firma en curso para esta sesión.");
const Error ErrTokenOcupado = Error(
    "El token está ocupado con otra firma. Esperá a que termine y volvé a intentar.");

namespace {

constexpr auto kPausa = std::chrono::milliseconds(100);
// How many names CarpetaPropiaEn tries.
constexpr int kNombresDeCarpeta = 10;

// FNV-1a, 64 bits: the same name for the same session in every run.
uint64_t huella(const std::string& s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

bool mismoArchivo(int fd, const std::string& ruta) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::lstat(ruta.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// A write lock on the whole file, without waiting. Record locks are not
// inherited across fork(), unlike flock(2) locks and open file description
// locks: a child that a driver forks never keeps the token.
enum class Toma { Tomado, Ocupado, Error };
Toma bloquear(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  for (;;) {
    if (::fcntl(fd, F_SETLK, &fl) == 0) return Toma::Tomado;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? Toma::Ocupado : Toma::Error;
  }
}

// The lock file at `ruta`, locked and still at its place. A run that held it
// removes it while it still holds the lock; whoever opened it before that
// finds its lock on a removed file and opens the path again.
struct Intento {
  Toma toma = Toma::Error;
  ArchivoDeCerrojo archivo;
  std::string error;
};
Intento intentar(const std::string& ruta) {
  Intento i;
  for (int vuelta = 0; vuelta < 10; ++vuelta) {
    auto fd = AbrirArchivoPropio(ruta, Apertura::Cerrojo);
    if (!fd) {
      i.error = fd.error().mensaje();
      return i;
    }
    i.toma = bloquear(fd->fd());
    if (i.toma == Toma::Error) {
      i.error = std::strerror(errno);
      return i;
    }
    if (i.toma == Toma::Ocupado) return i;
    if (mismoArchivo(fd->fd(), ruta)) {
      i.archivo = {ruta, std::move(*fd)};
      return i;
    }
  }
  i.toma = Toma::Error;
  i.error = "el archivo cambia sin parar";
  return i;
}

// Removes the file while its lock is still held, then lets both go.
void soltar(ArchivoDeCerrojo& a) {
  if (a.fd.valido() && mismoArchivo(a.fd.fd(), a.ruta)) (void)::unlink(a.ruta.c_str());
  a.fd = Descriptor();
}

}  // namespace

std::string nombreDelCerrojo(const std::string& sesion) {
  return fmt::format("sellomar-{}-sesion-{:016x}.lock", ::geteuid(), huella(sesion));
}

CerrojosDeFirma::~CerrojosDeFirma() {
  soltar(token_);
  soltar(sesion_);
}

Resultado<CerrojosDeFirma> TomarCerrojos(const std::string& carpeta, const std::string& sesion,
                                         std::chrono::milliseconds espera,
                                         const std::function<bool()>& interrumpido) {
  CerrojosDeFirma c;
  {
    Intento s = intentar(ruta::Unir(carpeta, nombreDelCerrojo(sesion)));
    if (s.toma == Toma::Ocupado) return Fallo(ErrFirmaEnCurso);
    if (s.toma == Toma::Error) {
      log::Logf("ATENCION: no se pudo tomar el cerrojo de la sesión: {}", s.error);
    } else {
      c.sesion_ = std::move(s.archivo);
    }
  }

  const std::string rutaToken =
      ruta::Unir(carpeta, fmt::format("sellomar-{}-token.lock", ::geteuid()));
  const auto limite = std::chrono::steady_clock::now() + espera;
  bool avisado = false;
  for (;;) {
    Intento t = intentar(rutaToken);
    if (t.toma == Toma::Tomado) {
      c.token_ = std::move(t.archivo);
      return c;
    }
    if (t.toma == Toma::Error) {
      log::Logf("ATENCION: no se pudo tomar el cerrojo del token: {}", t.error);
      return c;
    }
    if (interrumpido && interrumpido()) return Fallo(finPorSenal());
    if (std::chrono::steady_clock::now() >= limite) return Fallo(ErrTokenOcupado);
    if (!avisado) {
      log::Logf("el token está ocupado con otra firma: se espera hasta {} ms", espera.count());
      avisado = true;
    }
    std::this_thread::sleep_for(kPausa);
  }
}

bool CarpetaPrivada(const std::string& ruta) {
  struct stat st {};
  return !ruta.empty() && ::lstat(ruta.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string CarpetaPropiaEn(const std::string& compartida) {
  for (int i = 0; i < kNombresDeCarpeta; ++i) {
    const std::string nombre = i == 0 ? fmt::format("sellomar-{}", ::geteuid())
                                      : fmt::format("sellomar-{}-{}", ::geteuid(), i);
    std::string carpeta = ruta::Unir(compartida, nombre);
    if (::mkdir(carpeta.c_str(), 0700) != 0 && errno != EEXIST) return {};
    if (CarpetaPrivada(carpeta)) return carpeta;
    // Taken by something else (another user's folder or file, a link): the
    // next name. Nothing is logged: the log may not be open yet.
  }
  return {};
}

}  // namespace sellomar::app
