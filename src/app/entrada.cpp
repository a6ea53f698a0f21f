// The entry point: the command line, the log set-up and the link dispatch.
// It alone reads the world (the build's settings and the environment, in
// AjustesDelProceso) and hands the values down.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <fmt/format.h>

#include "app/app.h"
#include "app/archivos.h"
#include "app/cerrojo.h"
#include "app/diagnostico.h"
#include "app/flujos.h"
#include "app/registro.h"
#include "app/senales.h"
#include "comun/constantes.h"
#include "comun/descriptor.h"
#include "comun/escape.h"
#include "comun/formato.h"
#include "comun/log.h"
#include "comun/ruta.h"
#include "hostsconfig/hostsconfig.h"
#include "ui/eleccion.h"
#include "ui/ui.h"
#include "uri/parse.h"

namespace sellomar::app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNombreDelLog = "sellomar.log";

// How long a run waits for the token while another run signs with it.
constexpr std::chrono::milliseconds kEsperaDelToken{5000};

constexpr const char* kTextoInstalado =
    "Sellomar {} está instalado y listo.\n\nPara firmar documentos, ingresá a tu sistema desde el "
    "navegador y hacé clic en \"Firmar\".";

// The fallback location of the log: TMPDIR, or /tmp.
std::string rutaDeRespaldo(const Entorno& entorno) {
  return ruta::Unir(entorno.tmpdir.empty() ? "/tmp" : entorno.tmpdir, kNombreDelLog);
}

}  // namespace

LugarDelLog lugarDelLog(const Entorno& entorno, const std::string& carpetaRelativa) {
  LugarDelLog l;
  l.respaldo = rutaDeRespaldo(entorno);
  // An absolute $XDG_STATE_HOME stands for the home's ".local/state"
  // (relative values are ignored, as XDG asks).
  const std::string& estado = entorno.xdgStateHome;
  if (!estado.empty() && estado.front() == '/') {
    const fs::path resto = fs::path(carpetaRelativa).lexically_relative(".local/state");
    if (!resto.empty() && *resto.begin() != "..") {
      l.carpeta = ruta::Unir(estado, resto.string());
      return l;
    }
  }
  if (!entorno.home.empty()) l.carpeta = ruta::Unir(entorno.home, carpetaRelativa);
  return l;
}

int CrearCarpetaDelSistema(const std::string& ruta) {
  return ::mkdir(ruta.c_str(), 0755) == 0 ? 0 : errno;
}

bool crearCarpetas(const std::string& carpeta, const CrearCarpeta& crear) {
  const int err = crear(carpeta);
  // EISDIR: macOS's answer for "/".
  if (err == 0 || err == EEXIST || err == EISDIR) return true;
  if (err != ENOENT) return false;
  // A parent is missing: make it first, then this one.
  const std::string padre = ruta::Carpeta(carpeta);
  if (padre == carpeta || !crearCarpetas(padre, crear)) return false;
  const int otra = crear(carpeta);
  return otra == 0 || otra == EEXIST;
}

std::string rutaDelLog(const Ajustes& ajustes) {
  const LugarDelLog l = lugarDelLog(ajustes.entorno, ajustes.carpetaDelLog);
  std::error_code ec;
  if (!l.carpeta.empty() && crearCarpetas(l.carpeta, CrearCarpetaDelSistema) &&
      fs::is_directory(l.carpeta, ec)) {
    return ruta::Unir(l.carpeta, kNombreDelLog);
  }
  return l.respaldo;
}

void setupLog(const Ajustes& ajustes) {
  const std::string ruta = rutaDelLog(ajustes);
  auto fd = AbrirArchivoPropio(ruta, Apertura::Agregar);
  // Something that is not the user's own file in the log's place: the
  // fallback location, as when the log's folder cannot be made; and when
  // that too is taken (another user's log in a shared TMPDIR), a log of the
  // user's own in a private folder there.
  const std::string respaldo = rutaDeRespaldo(ajustes.entorno);
  if (!fd && Is(fd.error(), ErrNoEsArchivoPropio) && respaldo != ruta) {
    fd = AbrirArchivoPropio(respaldo, Apertura::Agregar);
  }
  if (!fd && Is(fd.error(), ErrNoEsArchivoPropio)) {
    const std::string propia = CarpetaPropiaEn(ruta::Carpeta(respaldo));
    if (!propia.empty()) fd = AbrirArchivoPropio(ruta::Unir(propia, kNombreDelLog), Apertura::Agregar);
  }
  if (!fd) return;
  log::UsarDescriptor(fd->Soltar());  // open for the rest of the process
  log::Logf("=== {} {} ===", kProducto, kVersion);
}

std::string carpetaDeCerrojos(const Ajustes& ajustes) {
  // Only a folder where no other user can plant, remove or replace a file:
  // $XDG_RUNTIME_DIR when it is such a folder, else the log's folder when it
  // is, else a private folder of the user's own beside the log.
  const std::string& runtime = ajustes.entorno.xdgRuntimeDir;
  if (!runtime.empty() && runtime.front() == '/' && CarpetaPrivada(runtime)) return runtime;
  std::string delLog = ruta::Carpeta(rutaDelLog(ajustes));
  if (CarpetaPrivada(delLog)) return delLog;
  return CarpetaPropiaEn(delLog);
}

Resultado<> handleURI(Corrida& corrida, const Ajustes& ajustes, const std::string& link) {
  log::Escribir("URI recibida: " + link);

  const hostsconfig::Lectura instalacion = hostsconfig::Leer(ajustes.archivoHosts);
  for (const auto& linea : instalacion.lineas) log::Escribir(linea);
  if (!instalacion.hosts.empty()) {
    const auto agregados = uri::AgregarHostsAutorizados(corrida.hosts, instalacion.hosts);
    if (agregados.size() < instalacion.hosts.size()) {
      log::Logf(
          "ATENCION: {} de {} hosts de la instalación quedaron AFUERA por inválidos (se piden hosts "
          "pelados, sin esquema ni barras ni comodines). Aceptados: {}",
          instalacion.hosts.size() - agregados.size(), instalacion.hosts.size(), Lista(agregados));
    }
  }

  auto params = uri::Parse(corrida.hosts, link);
  if (!params) return Fallo(Error::Wrap("URI inválida", params.error()));

  // One agent per session (a double click starts two), before anything is
  // sent; held until the flow ends.
  const std::string carpeta = carpetaDeCerrojos(ajustes);
  std::optional<CerrojosDeFirma> cerrojos;
  if (carpeta.empty()) {
    log::Escribir("ATENCION: no hay una carpeta privada para los cerrojos: se firma sin ellos");
  } else {
    auto tomados =
        TomarCerrojos(carpeta, params->ClaveDeSesion(), kEsperaDelToken, corrida.interrupcion());
    if (!tomados) return Fallo(tomados.error());
    cerrojos = std::move(*tomados);
  }
  if (corrida.interrumpido()) return Fallo(finPorSenal());

  if (params->Op == "batch") return handleBatch(corrida, *params);
  return handleSign(corrida, *params);
}

namespace {

bool hayTerminal() {
  const Descriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  return tty.valido();
}

// The windows' module that did not load, in one line per path tried.
void logDelModulo() {
  for (const auto& f : ui::FallasDelModulo()) {
    log::Logf("ATENCION: no se pudo cargar el módulo de ventanas {}: {}", f.ruta, f.razon);
  }
}

// The flow's end as the user reads it: a PIN prompt that could not be shown
// at all (no windows' module, no terminal) is not the user's cancel.
std::string mensajeFinal(const Error& e) {
  const auto fallas = ui::FallasDelModulo();
  if (!Is(e, ui::ErrCancelado) || fallas.empty() || hayTerminal()) return e.mensaje();
  const auto& f = fallas.front();
  return fmt::format(
      "no se pudo mostrar el pedido del PIN: no cargó el módulo de ventanas {} ({}) y no hay una "
      "terminal. Reinstalá Sellomar o avisá a sistemas.",
      f.ruta, f.razon);
}

}  // namespace

int Principal(const std::vector<std::string>& argumentos, const Ajustes& ajustes) {
  setupLog(ajustes);
  Corrida corrida(ajustes);
  // A signal closes a notice as its button would.
  const ui::Interrupcion interrumpir = corrida.interrupcion();

  bool hayArgumento = !argumentos.empty();
  std::string arg = hayArgumento ? argumentos.front() : std::string();
  if (!hayArgumento) {
    arg = ui::URIDeArranque();
    hayArgumento = !arg.empty();
  }

  if (!hayArgumento) {
    ui::ShowInfoDialog(std::string(kProducto), fmt::format(kTextoInstalado, kVersion), interrumpir);
    return 0;
  }
  if (arg == "--version" || arg == "-v") {
    (void)std::fputs(fmt::format("{} {}\n", kProducto, kVersion).c_str(), stdout);
    (void)std::fflush(stdout);
    return 0;
  }
  if (arg == "--register") {
    if (auto r = registerURIScheme(ajustes.herramientaXdg, ajustes.entorno.xdgDataHome,
                                       ajustes.entorno.home); !r) {
      log::Escribir("ERROR registrando scheme:" + r.error().mensaje());
      ui::ShowErrorDialog("Sellomar — Error",
                          "No se pudo registrar kyvfirma://: " + r.error().mensaje(), interrumpir);
      return 1;
    }
    ui::ShowInfoDialog("Sellomar instalado",
                       "kyvfirma:// registrado correctamente.\nYa podés usar Sellomar desde Chrome.", interrumpir);
    return 0;
  }
  if (arg == "--diagnostico") return diagnostico(ajustes, interrumpir);
  if (arg.size() > 10 && arg.starts_with(kPrefijoLink)) {
    auto r = handleURI(corrida, ajustes, arg);
    logDelModulo();
    if (r) return 0;
    const Error& e = r.error();
    if (Is(e, ErrFirmaEnCurso)) {
      // The other agent tells the server; this one says nothing to it.
      log::Escribir("ya hay otra firma en curso para esta sesión: se termina sin avisar al servidor");
      ui::ShowInfoDialog(std::string(kProducto), e.mensaje(), interrumpir);
      return 0;
    }
    log::Escribir("ERROR: " + mensajeFinal(e));
    if (Is(e, ErrSenal)) {
      // Whoever sent the signal wants the process gone: no notice waits for
      // a click; a terminal still gets its one line.
      if (::isatty(STDERR_FILENO) != 0) {
        const std::string linea = "Error al firmar: " + TextoVisible(e.mensaje(), false) + "\n";
        (void)std::fputs(linea.c_str(), stderr);
      }
      return 0;
    }
    ui::ShowErrorDialog("Error al firmar", mensajeFinal(e), interrumpir);
    return 0;
  }
  ui::ShowErrorDialog("Sellomar — Error", "Argumento desconocido: " + Citar(arg), interrumpir);
  return 1;
}

int Principal(const std::vector<std::string>& argumentos) {
  return Principal(argumentos, AjustesDelProceso());
}

}  // namespace sellomar::app
