// The entry point: the command line, the log set-up and the link dispatch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "app/app.h"
#include "app/diagnostico.h"
#include "app/flujos.h"
#include "app/registro.h"
#include "app/senales.h"
#include "comun/config.h"
#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/log.h"
#include "hostsconfig/hostsconfig.h"
#include "ui/ui.h"
#include "uri/parse.h"

namespace sellomar::app {

namespace {

namespace fs = std::filesystem;

std::string Entorno(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v ? v : "";
}

// `base` joined with `resto`, cleaned lexically: repeated separators collapse,
// "." elements go, ".." removes the element before it, and no separator trails.
fs::path unir(const fs::path& base, const fs::path& resto) {
  fs::path r = (base / resto).lexically_normal();
  if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  return r.empty() ? fs::path(".") : r;
}

// Creates `carpeta` and every missing parent with mode 0755 (the creation mask
// applies); true when it is a folder afterwards. fs::create_directories would
// ask for 0777.
bool crearCarpetas(const fs::path& carpeta) {
  fs::path parcial;
  for (const auto& elemento : carpeta) {
    parcial /= elemento;
    if (::mkdir(parcial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  std::error_code ec;
  return fs::is_directory(carpeta, ec);
}

// The log's folder: the configured folder below the home folder, where an
// absolute $XDG_STATE_HOME stands for the home's ".local/state" (relative
// values are ignored, as XDG asks). Empty when neither is known.
fs::path carpetaDelLog(const std::string& home) {
  const fs::path relativa = config::CarpetaDelLog();
  const std::string estado = Entorno("XDG_STATE_HOME");
  if (!estado.empty() && estado.front() == '/') {
    const fs::path resto = relativa.lexically_relative(".local/state");
    if (!resto.empty() && *resto.begin() != "..") return unir(estado, resto);
  }
  if (home.empty()) return {};
  return unir(home, relativa);
}

// The fallback location of the log: TMPDIR, or /tmp.
std::string rutaDeRespaldo() {
  std::string tmp = Entorno("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return unir(tmp, "sellomar.log").string();
}

constexpr const char* kTextoInstalado =
    "Sellomar {} está instalado y listo.\n\nPara firmar documentos, ingresá a tu sistema desde el "
    "navegador y hacé clic en \"Firmar\".";

}  // namespace

std::string rutaDelLog() {
  const fs::path carpeta = carpetaDelLog(Entorno("HOME"));
  if (!carpeta.empty() && crearCarpetas(carpeta)) return unir(carpeta, "sellomar.log").string();
  return rutaDeRespaldo();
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

Resultado<> handleURI(Corrida& corrida, const std::string& link) {
  log::Escribir("URI recibida: " + link);

  const std::vector<std::string> instalacion = hostsconfig::Leer();
  if (!instalacion.empty()) {
    const auto agregados = uri::AgregarHostsAutorizados(corrida.hosts, instalacion);
    if (agregados.size() < instalacion.size()) {
      log::Logf(
          "ATENCION: {} de {} hosts de la instalación quedaron AFUERA por inválidos (se piden hosts "
          "pelados, sin esquema ni barras ni comodines). Aceptados: {}",
          instalacion.size() - agregados.size(), instalacion.size(), Lista(agregados));
    }
  }

  auto params = uri::Parse(corrida.hosts, link);
  if (!params) return Fallo(Error::Wrap("URI inválida", params.error()));

  if (params->Op == "batch") return handleBatch(corrida, *params);
  return handleSign(corrida, *params);
}

int Principal(const std::vector<std::string>& argumentos) {
  setupLog();
  Corrida corrida(config::CAdePrueba());
  corrida.drivers = config::DriversConocidos();

  bool hayArgumento = !argumentos.empty();
  std::string arg = hayArgumento ? argumentos.front() : std::string();
  if (!hayArgumento) {
    arg = ui::URIDeArranque();
    hayArgumento = !arg.empty();
  }

  if (!hayArgumento) {
    ui::ShowInfoDialog(std::string(kProducto), fmt::format(kTextoInstalado, kVersion),
                       [] { return SenalRecibida() != 0; });
    return 0;
  }
  if (arg == "--version" || arg == "-v") {
    (void)std::fputs(fmt::format("{} {}\n", kProducto, kVersion).c_str(), stdout);
    (void)std::fflush(stdout);
    return 0;
  }
  if (arg == "--register") {
    if (auto r = registerURIScheme(); !r) {
      log::Escribir("ERROR registrando scheme:" + r.error().mensaje());
      return 1;
    }
    ui::ShowInfoDialog("Sellomar instalado",
                       "kyvfirma:// registrado correctamente.\nYa podés usar Sellomar desde Chrome.",
                       [] { return SenalRecibida() != 0; });
    return 0;
  }
  if (arg == "--diagnostico") return diagnostico();
  if (arg.size() > 10 && arg.starts_with(kPrefijoLink)) {
    if (auto r = handleURI(corrida, arg); !r) {
      log::Escribir("ERROR: " + r.error().mensaje());
      ui::ShowErrorDialog("Error al firmar", r.error().mensaje(), [] { return SenalRecibida() != 0; });
    }
    return 0;
  }
  ui::ShowErrorDialog("Sellomar — Error", "Argumento desconocido: " + Citar(arg),
                      [] { return SenalRecibida() != 0; });
  return 1;
}

}  // namespace sellomar::app
