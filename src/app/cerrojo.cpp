#include "app/cerrojo.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/archivos.h"
#include "app/flujos.h"
#include "comun/log.h"
#include "comun/ruta.h"

namespace sellomar::app {

const Error ErrFirmaEnCurso = Error("Ya hay una firma en curso para esta sesión.");
const Error ErrTokenOcupado = Error(
    "El token está ocupado con otra firma. Esperá a que termine y volvé a intentar.");

namespace {

constexpr auto kPausa = std::chrono::milliseconds(100);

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

}  // namespace

std::string nombreDelCerrojo(const std::string& sesion) {
  return fmt::format("sellomar-{}-sesion-{:016x}.lock", ::geteuid(), huella(sesion));
}

CerrojosDeFirma::~CerrojosDeFirma() {
  // The session's file goes while still locked, so that no later run finds
  // it; a run that opened it meanwhile sees it gone and opens a new one.
  if (sesion_.valido() && mismoArchivo(sesion_.fd(), rutaSesion_)) {
    (void)::unlink(rutaSesion_.c_str());
  }
}

Resultado<CerrojosDeFirma> TomarCerrojos(const std::string& carpeta, const std::string& sesion,
                                         std::chrono::milliseconds espera,
                                         const std::function<bool()>& interrumpido) {
  CerrojosDeFirma c;
  c.rutaSesion_ = ruta::Unir(carpeta, nombreDelCerrojo(sesion));
  // A file removed by the run that held it between our open and our lock is
  // locked in vain: open again.
  for (int intento = 0; intento < 3; ++intento) {
    auto fd = AbrirArchivoPropio(c.rutaSesion_, Apertura::Cerrojo);
    if (!fd) {
      log::Logf("ATENCION: no se pudo tomar el cerrojo de la sesión: {}", fd.error().mensaje());
      break;
    }
    if (::flock(fd->fd(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Fallo(ErrFirmaEnCurso);
      log::Logf("ATENCION: no se pudo tomar el cerrojo de la sesión: {}", std::strerror(errno));
      break;
    }
    if (mismoArchivo(fd->fd(), c.rutaSesion_)) {
      c.sesion_ = std::move(*fd);
      break;
    }
  }

  const std::string rutaToken =
      ruta::Unir(carpeta, fmt::format("sellomar-{}-token.lock", ::geteuid()));
  auto token = AbrirArchivoPropio(rutaToken, Apertura::Cerrojo);
  if (!token) {
    log::Logf("ATENCION: no se pudo tomar el cerrojo del token: {}", token.error().mensaje());
    return c;
  }
  const auto limite = std::chrono::steady_clock::now() + espera;
  bool avisado = false;
  while (::flock(token->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      log::Logf("ATENCION: no se pudo tomar el cerrojo del token: {}", std::strerror(errno));
      return c;
    }
    if (interrumpido && interrumpido()) return Fallo(ui::ErrCancelado.Marcado(ErrSenal));
    if (std::chrono::steady_clock::now() >= limite) return Fallo(ErrTokenOcupado);
    if (!avisado) {
      log::Logf("el token está ocupado con otra firma: se espera hasta {} ms", espera.count());
      avisado = true;
    }
    std::this_thread::sleep_for(kPausa);
  }
  c.token_ = std::move(*token);
  return c;
}

}  // namespace sellomar::app
