#include "hostsconfig/hostsconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "comun/descriptor.h"
#include "comun/escape.h"
#include "comun/formato.h"
#include "comun/ruta.h"
#include "comun/texto.h"
#include "comun/utf8.h"
#include "reglas.h"

namespace sellomar::hostsconfig {
namespace {

// The file is small by nature; anything bigger is refused rather than read.
constexpr size_t kMaxBytes = 1 << 20;

// A status whose owner is this value carries no owner.
constexpr uid_t kSinDuenio = static_cast<uid_t>(-1);

// Applies the ownership rule to one examined object; adds the warning and
// returns false when the list must be ignored.
bool aceptable(const std::string& ruta, const struct stat& st, Lectura& l) {
  if (st.st_uid == kSinDuenio) {
    l.lineas.push_back(fmt::format(
        "ATENCION: no se pudo saber de quién es {}; se ignora la lista de hosts de la instalación",
        ruta));
    return false;
  }
  if (auto r = soloLoEscribeRoot(st.st_uid, st.st_mode); !r) {
    l.lineas.push_back(fmt::format("ATENCION: se IGNORA la lista de hosts de la instalación: {} {}",
                                   ruta, r.error().mensaje()));
    return false;
  }
  return true;
}

Lectura noSePudoLeer(const std::string& ruta, std::string_view motivo) {
  return {{}, {fmt::format("ATENCION: no se pudo leer {}: {}", ruta, motivo)}};
}

bool noExiste(int err) { return err == ENOENT || err == ENOTDIR; }

// The folder is only searched, never listed: a folder that others may search
// but not read still gives access to the file inside it.
#if defined(O_PATH)
constexpr int kAbrirCarpeta = O_PATH;
#elif defined(O_SEARCH)
constexpr int kAbrirCarpeta = O_SEARCH;
#else
constexpr int kAbrirCarpeta = O_RDONLY;
#endif

}  // namespace

// The folder is opened without following links and judged through its
// descriptor; the file is opened inside that very folder, again without
// following links, and judged and read through its own descriptor. What is
// judged is thus what is read, even if the names change meanwhile. When an
// open fails, the object is examined by name (without following links) to
// tell a missing object, a link and a refused object apart.
Lectura Leer(const std::string& ruta) {
  const std::string carpeta = ruta::Carpeta(ruta);
  struct stat st{};
  Lectura l;

  const Descriptor dir(
      ::open(carpeta.c_str(), kAbrirCarpeta | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valido()) {
    const int err = errno;
    if (::lstat(carpeta.c_str(), &st) != 0) return {};
    if (!aceptable(carpeta, st, l)) return l;
    if (!noExiste(err)) return noSePudoLeer(carpeta, std::strerror(err));
    return {};
  }
  if (::fstat(dir.fd(), &st) != 0) return {};
  if (!aceptable(carpeta, st, l)) return l;

  const std::string base = ruta::Base(ruta);
  const Descriptor arch(
      ::openat(dir.fd(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!arch.valido()) {
    const int err = errno;
    if (::fstatat(dir.fd(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!aceptable(ruta, st, l)) return l;
    if (!noExiste(err)) return noSePudoLeer(ruta, std::strerror(err));
    return {};
  }
  if (::fstat(arch.fd(), &st) != 0) return {};
  if (!aceptable(ruta, st, l)) return l;
  if (!S_ISREG(st.st_mode)) return noSePudoLeer(ruta, "no es un archivo común");

  std::string contenido;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(arch.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return noSePudoLeer(ruta, std::strerror(errno));
    }
    if (n == 0) break;
    contenido.append(buf, static_cast<size_t>(n));
    if (contenido.size() > kMaxBytes) {
      return noSePudoLeer(ruta, fmt::format("el archivo pasa de {} bytes", kMaxBytes));
    }
  }
  return limpiar(hostsDeTexto(contenido), ruta);
}

Resultado<> soloLoEscribeRoot(uid_t duenio, mode_t modo) {
  if (S_ISLNK(modo)) return Fallo("es un enlace simbólico");
  if (duenio != 0) return Fallo(fmt::format("no es de root (uid {})", duenio));
  if ((modo & (S_IWGRP | S_IWOTH)) != 0) {
    return Fallo(fmt::format("lo puede escribir alguien que no es root (permisos {})",
                             Octal(modo & 0777)));
  }
  return {};
}

std::vector<std::string> hostsDeTexto(std::string_view contenido) {
  std::vector<std::string> hosts;
  for (std::string_view linea : texto::Partir(contenido, "\n")) {
    // A remark runs from "#" to the end of the line, wherever it starts.
    linea = utf8::RecortarBlancos(linea.substr(0, linea.find('#')));
    for (std::string_view host : texto::Partir(linea, " \t,;")) hosts.emplace_back(host);
  }
  return hosts;
}

Lectura limpiar(const std::vector<std::string>& lista, const std::string& ruta) {
  Lectura l;
  std::vector<std::string>& hosts = l.hosts;
  for (const auto& h : lista) {
    const std::string_view r = utf8::RecortarBlancos(h);
    if (r.empty()) continue;
    // Control characters (and bytes that are not text) have no place in a
    // host name; such an entry is dropped before anything judges or shows it.
    if (TextoVisible(r, false) != r) {
      l.lineas.push_back(fmt::format(
          "ATENCION: se IGNORA un host de la instalación con caracteres de control: {}", Citar(r)));
      continue;
    }
    hosts.emplace_back(r);
  }
  if (!hosts.empty()) {
    l.lineas.push_back(fmt::format("hosts autorizados en la instalación ({}): {}", ruta, Lista(hosts)));
  }
  return l;
}

}  // namespace sellomar::hostsconfig
