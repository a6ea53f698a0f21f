#include "hostsconfig/hostsconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "comun/config.h"
#include "comun/escape.h"
#include "comun/formato.h"
#include "comun/log.h"
#include "comun/utf8.h"

namespace sellomar::hostsconfig {
namespace {

// The file is small by nature; anything bigger is refused rather than read.
constexpr size_t kMaxBytes = 1 << 20;

// A status whose owner is this value carries no owner.
constexpr uid_t kSinDuenio = static_cast<uid_t>(-1);

// The folder of a path: the path without its last element.
std::string Carpeta(const std::string& ruta) {
  const size_t barra = ruta.find_last_of('/');
  if (barra == std::string::npos) return ".";
  size_t fin = barra;
  while (fin > 0 && ruta[fin - 1] == '/') --fin;
  return fin == 0 ? "/" : ruta.substr(0, fin);
}

std::string Base(const std::string& ruta) {
  const size_t barra = ruta.find_last_of('/');
  return barra == std::string::npos ? ruta : ruta.substr(barra + 1);
}

// Applies the ownership rule to one examined object; logs and returns false
// when the list must be ignored.
bool Aceptable(const std::string& ruta, const struct stat& st) {
  if (st.st_uid == kSinDuenio) {
    log::Logf("ATENCION: no se pudo saber de quién es {}; se ignora la lista de hosts de la "
              "instalación",
              ruta);
    return false;
  }
  if (auto r = soloLoEscribeRoot(st.st_uid, st.st_mode); !r) {
    log::Logf("ATENCION: se IGNORA la lista de hosts de la instalación: {} {}", ruta,
              r.error().mensaje());
    return false;
  }
  return true;
}

void NoSePudoLeer(const std::string& ruta, std::string_view motivo) {
  log::Logf("ATENCION: no se pudo leer {}: {}", ruta, motivo);
}

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool NoExiste(int err) { return err == ENOENT || err == ENOTDIR; }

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

std::vector<std::string> Leer() { return leerArchivo(config::ArchivoHosts()); }

// The folder is opened without following links and judged through its
// descriptor; the file is opened inside that very folder, again without
// following links, and judged and read through its own descriptor. What is
// judged is thus what is read, even if the names change meanwhile. When an
// open fails, the object is examined by name (without following links) to
// tell a missing object, a link and a refused object apart.
std::vector<std::string> leerArchivo(const std::string& ruta) {
  const std::string carpeta = Carpeta(ruta);
  struct stat st{};

  Descriptor dir(::open(carpeta.c_str(), kAbrirCarpeta | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    const int err = errno;
    if (::lstat(carpeta.c_str(), &st) != 0) return {};
    if (!Aceptable(carpeta, st)) return {};
    if (!NoExiste(err)) NoSePudoLeer(carpeta, std::strerror(err));
    return {};
  }
  if (::fstat(dir.fd, &st) != 0) return {};
  if (!Aceptable(carpeta, st)) return {};

  const std::string base = Base(ruta);
  Descriptor arch(
      ::openat(dir.fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (arch.fd < 0) {
    const int err = errno;
    if (::fstatat(dir.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (!Aceptable(ruta, st)) return {};
    if (!NoExiste(err)) NoSePudoLeer(ruta, std::strerror(err));
    return {};
  }
  if (::fstat(arch.fd, &st) != 0) return {};
  if (!Aceptable(ruta, st)) return {};
  if (!S_ISREG(st.st_mode)) {
    NoSePudoLeer(ruta, "no es un archivo común");
    return {};
  }

  std::string contenido;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(arch.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      NoSePudoLeer(ruta, std::strerror(errno));
      return {};
    }
    if (n == 0) break;
    contenido.append(buf, static_cast<size_t>(n));
    if (contenido.size() > kMaxBytes) {
      NoSePudoLeer(ruta, fmt::format("el archivo pasa de {} bytes", kMaxBytes));
      return {};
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

std::vector<std::string> hostsDeTexto(std::string_view texto) {
  std::vector<std::string> hosts;
  size_t inicio = 0;
  while (inicio <= texto.size()) {
    size_t fin = texto.find('\n', inicio);
    if (fin == std::string_view::npos) fin = texto.size();
    // A remark runs from "#" to the end of the line, wherever it starts.
    std::string_view linea = texto.substr(inicio, fin - inicio);
    linea = utf8::RecortarBlancos(linea.substr(0, linea.find('#')));
    inicio = fin + 1;
    size_t p = 0;
    while (p <= linea.size()) {
      size_t q = linea.find_first_of(" \t,;", p);
      if (q == std::string_view::npos) q = linea.size();
      if (q > p) hosts.emplace_back(linea.substr(p, q - p));
      p = q + 1;
    }
  }
  return hosts;
}

std::vector<std::string> limpiar(const std::vector<std::string>& lista, const std::string& ruta) {
  std::vector<std::string> hosts;
  for (const auto& h : lista) {
    const std::string_view r = utf8::RecortarBlancos(h);
    if (r.empty()) continue;
    // Control characters (and bytes that are not text) have no place in a
    // host name; such an entry is dropped before anything judges or shows it.
    if (TextoVisible(r, false) != r) {
      log::Logf("ATENCION: se IGNORA un host de la instalación con caracteres de control: {}",
                Citar(r));
      continue;
    }
    hosts.emplace_back(r);
  }
  if (!hosts.empty()) {
    log::Logf("hosts autorizados en la instalación ({}): {}", ruta, Lista(hosts));
  }
  return hosts;
}

}  // namespace sellomar::hostsconfig
