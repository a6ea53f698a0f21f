// The entry point: the command line, the log set-up and the link dispatch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "app/app.h"
#include "app/flujos.h"
#include "app/registro.h"
#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/log.h"
#include "hostsconfig/hostsconfig.h"
#include "storage/client.h"
#include "ui/ui.h"
#include "uri/parse.h"

namespace sellomar::app {

namespace {

std::string Entorno(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v ? v : "";
}

// Lexical clean-up of a slash-separated path: repeated separators collapse, a
// trailing separator goes, "." elements are dropped and ".." removes the
// element before it.
std::string LimpiarRuta(const std::string& ruta) {
  if (ruta.empty()) return ".";
  const bool absoluta = ruta.front() == '/';
  std::vector<std::string> partes;
  size_t i = 0;
  while (i <= ruta.size()) {
    size_t fin = ruta.find('/', i);
    if (fin == std::string::npos) fin = ruta.size();
    std::string e = ruta.substr(i, fin - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!partes.empty() && partes.back() != "..") {
        partes.pop_back();
      } else if (!absoluta) {
        partes.push_back(e);
      }
    } else {
      partes.push_back(e);
    }
    i = fin + 1;
  }
  std::string out = absoluta ? "/" : "";
  for (size_t k = 0; k < partes.size(); ++k) {
    if (k) out += '/';
    out += partes[k];
  }
  return out.empty() ? "." : out;
}

std::string Unir(const std::vector<std::string>& elementos) {
  std::string r;
  for (const auto& e : elementos) {
    if (e.empty()) continue;
    if (!r.empty()) r += '/';
    r += e;
  }
  return LimpiarRuta(r);
}

// Creates `ruta` and every missing parent with mode 0755; true when it exists
// as a folder afterwards.
bool CrearCarpetas(const std::string& ruta) {
  struct stat st {};
  if (stat(ruta.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t barra = ruta.find_last_of('/');
  if (barra != std::string::npos && barra > 0) {
    if (!CrearCarpetas(ruta.substr(0, barra))) return false;
  }
  if (mkdir(ruta.c_str(), 0755) == 0) return true;
  return errno == EEXIST && stat(ruta.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr const char* kTextoInstalado =
    "Sellomar {} está instalado y listo.\n\nPara firmar documentos, ingresá a tu sistema desde el "
    "navegador y hacé clic en \"Firmar\".";

}  // namespace

std::string rutaDelLog() {
  const std::string home = Entorno("HOME");
  if (!home.empty()) {
    const std::string carpeta = Unir({home, "Library", "Logs", "Sellomar"});
    if (CrearCarpetas(carpeta)) return Unir({carpeta, "sellomar.log"});
  }
  std::string tmp = Entorno("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return Unir({tmp, "sellomar.log"});
}

namespace {

constexpr int kNoAbre = -1;
constexpr int kNoEsArchivo = -2;

// The log file at `ruta`, opened for appending without following a final
// symbolic link and without waiting on a FIFO. kNoAbre when it cannot be
// opened; kNoEsArchivo for a symbolic link, a FIFO or anything else that is
// not a regular file.
int abrirLog(const std::string& ruta) {
  constexpr int kModo =
      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const int fd = ::open(ruta.c_str(), kModo, 0644);
  if (fd < 0) return errno == ELOOP || errno == ENXIO ? kNoEsArchivo : kNoAbre;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoEsArchivo;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The fallback location of the log: TMPDIR, or /tmp.
std::string rutaDeRespaldo() {
  std::string tmp = Entorno("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return Unir({tmp, "sellomar.log"});
}

}  // namespace

void setupLog() {
  const std::string ruta = rutaDelLog();
  int fd = abrirLog(ruta);
  // Something that is not a file in the log's place: the fallback location,
  // as when the log's folder cannot be made.
  if (fd == kNoEsArchivo && rutaDeRespaldo() != ruta) fd = abrirLog(rutaDeRespaldo());
  if (fd < 0) return;
  log::UsarDescriptor(fd);
  log::Logf("=== {} {} ===", kProducto, kVersion);
}

Resultado<> handleURI(const std::string& link) {
  log::Escribir("URI recibida: " + link);

  const std::vector<std::string> instalacion = hostsconfig::Leer();
  if (!instalacion.empty()) {
    const auto agregados = uri::AgregarHostsAutorizados(instalacion);
    if (agregados.size() < instalacion.size()) {
      log::Logf(
          "ATENCION: {} de {} hosts de la instalación quedaron AFUERA por inválidos (se piden hosts "
          "pelados, sin esquema ni barras ni comodines). Aceptados: {}",
          instalacion.size() - agregados.size(), instalacion.size(), Lista(agregados));
    }
  }

  auto params = uri::Parse(link);
  if (!params) return Fallo(Error::Wrap("URI inválida", params.error()));

  // Whatever the servers answer, a redirect may only lead where a link could.
  storage::FijarReglaDeRedireccion(
      [](const std::string& url) { return uri::isAllowedServletURL(url); });

  if (params->Op == "batch") return handleBatch(*params);
  return handleSign(*params);
}

int Principal(const std::vector<std::string>& argumentos) {
  setupLog();

  bool hayArgumento = !argumentos.empty();
  std::string arg = hayArgumento ? argumentos.front() : std::string();
  if (!hayArgumento) {
    arg = ui::URIDeArranque();
    hayArgumento = !arg.empty();
  }

  if (!hayArgumento) {
    ui::ShowInfoDialog(std::string(kProducto), fmt::format(kTextoInstalado, kVersion));
    return 0;
  }
  if (arg == "--version" || arg == "-v") {
    std::fputs(fmt::format("{} {}\n", kProducto, kVersion).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (arg == "--register") {
    if (auto r = registerURIScheme(); !r) {
      log::Escribir("ERROR registrando scheme:" + r.error().mensaje());
      return 1;
    }
    ui::ShowInfoDialog("Sellomar instalado",
                       "kyvfirma:// registrado correctamente.\nYa podés usar Sellomar desde Chrome.");
    return 0;
  }
  if (arg.size() > 10 && arg.starts_with(kPrefijoLink)) {
    if (auto r = handleURI(arg); !r) {
      log::Escribir("ERROR: " + r.error().mensaje());
      ui::ShowErrorDialog("Error al firmar", r.error().mensaje());
    }
    return 0;
  }
  ui::ShowErrorDialog("Sellomar — Error", "Argumento desconocido: " + Citar(arg));
  return 1;
}

}  // namespace sellomar::app
