// --register. On macOS: finds the bundle around the executable and has Launch
// Services register it again. On Linux: writes the user's desktop entry for the
// executable and makes it the default handler of the scheme through xdg-mime.
#include "app/registro.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <vector>

#include "comun/descriptor.h"
#include "comun/escape.h"
#include "comun/formato.h"
#include "comun/proceso.h"
#include "comun/ruta.h"
#include "comun/utf8.h"

extern char** environ;

namespace sellomar::app {

Resultado<> correr(const std::string& herramienta, const std::vector<std::string>& args,
                   std::string& salida) {
  int tubo[2];
  if (pipe(tubo) != 0) return Fallo(fmt::format("no se pudo crear el tubo: {}", strerror(errno)));
  Descriptor lectura(tubo[0]), escritura(tubo[1]);
  // Only the copies made for the tool's output reach the tool.
  fcntl(lectura.fd(), F_SETFD, FD_CLOEXEC);
  fcntl(escritura.fd(), F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&acciones, escritura.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&acciones, escritura.fd(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(herramienta.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A bare name is looked up in PATH.
  const int e = herramienta.find('/') == std::string::npos
                    ? posix_spawnp(&pid, herramienta.c_str(), &acciones, nullptr, argv.data(), environ)
                    : posix_spawn(&pid, herramienta.c_str(), &acciones, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acciones);
  escritura.Cerrar();
  if (e != 0) return Fallo(fmt::format("no se pudo ejecutar {}: {}", herramienta, strerror(e)));

  char trozo[4096];
  for (;;) {
    const ssize_t n = read(lectura.fd(), trozo, sizeof trozo);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    salida.append(trozo, static_cast<size_t>(n));
  }
  lectura.Cerrar();

  int estado = 0;
  while (waitpid(pid, &estado, 0) < 0) {
    if (errno != EINTR) return Fallo(fmt::format("no se pudo esperar su final: {}", strerror(errno)));
  }
  if (WIFEXITED(estado)) {
    if (WEXITSTATUS(estado) == 0) return {};
    return Fallo(fmt::format("terminó con estado {}", WEXITSTATUS(estado)));
  }
  if (WIFSIGNALED(estado)) {
    return Fallo(fmt::format("terminó por la señal {}", strsignal(WTERMSIG(estado))));
  }
  return Fallo("el proceso terminó de forma desconocida");
}

namespace {

// The executable's path as an Exec key wants it (it holds no "%" and no
// control character: registrarEntrada refuses those): quoted when it holds a
// reserved character, with `"`, "`", "$" and "\" escaped inside the quotes;
// then every "\" doubled again, as in any string value of the file.
std::string paraExec(const std::string& ruta) {
  std::string valor = ruta;
  if (ruta.find_first_of(" \"'\\><~|&;$*?#()`") != std::string::npos) {
    valor = "\"";
    for (char c : ruta) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') valor += '\\';
      valor += c;
    }
    valor += '"';
  }
  std::string escapado;
  for (char c : valor) {
    escapado += c;
    if (c == '\\') escapado += '\\';
  }
  return escapado;
}

// Writes `texto` as `archivo` through a new file beside it, renamed over it
// at the end: whatever stood at that name (a symbolic link included) is
// replaced, never written through.
Resultado<> escribirReemplazando(const std::string& archivo, const std::string& texto) {
  std::string temporal = archivo + ".XXXXXX";
  Descriptor fd(::mkstemp(temporal.data()));
  if (!fd.valido()) return Fallo(fmt::format("no se pudo escribir {}: {}", archivo, strerror(errno)));
  const bool ok = ::fchmod(fd.fd(), 0644) == 0 && EscribirTodo(fd.fd(), texto);
  const int err = errno;
  fd.Cerrar();
  if (!ok || ::rename(temporal.c_str(), archivo.c_str()) != 0) {
    const int e = ok ? errno : err;
    (void)::unlink(temporal.c_str());
    return Fallo(fmt::format("no se pudo escribir {}: {}", archivo, strerror(e)));
  }
  return {};
}

}  // namespace

std::string EntradaDeEscritorio(const std::string& ejecutable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Sellomar\n"
         "Comment=Firma documentos con el token criptográfico\n"
         "Exec=" + paraExec(ejecutable) + " %u\n"
         "NoDisplay=true\n"
         "Terminal=false\n"
         "MimeType=x-scheme-handler/kyvfirma;\n";
}

Resultado<> registrarEntrada(const std::string& herramienta, const std::string& ejecutable,
                             const std::string& carpetaApps) {
  namespace fs = std::filesystem;
  // GLib does not launch an entry whose program's path holds a "%" (escaped
  // or not), and a control character has no place in the file: refused, and
  // shown escaped.
  if (ejecutable.find('%') != std::string::npos || TextoVisible(ejecutable, false) != ejecutable) {
    return Fallo(fmt::format("la ruta del ejecutable no cabe en una entrada de escritorio ({})",
                             Citar(ejecutable)));
  }
  std::error_code ec;
  fs::create_directories(carpetaApps, ec);
  if (ec) return Fallo(fmt::format("no se pudo crear {}: {}", carpetaApps, ec.message()));
  const std::string archivo = ruta::Unir(carpetaApps, std::string(kEntradaDeEscritorio));
  if (auto r = escribirReemplazando(archivo, EntradaDeEscritorio(ejecutable)); !r) return r;
  const std::vector<std::string> args = {"default", std::string(kEntradaDeEscritorio),
                                         "x-scheme-handler/kyvfirma"};
  std::string salida;
  if (auto r = correr(herramienta, args, salida); !r) {
    return Fallo(fmt::format("{} default {} x-scheme-handler/kyvfirma: {} ({})", herramienta,
                             kEntradaDeEscritorio, r.error().mensaje(),
                             utf8::RecortarBlancos(salida)));
  }
  return {};
}

std::string carpetaDelBundle(const std::string& ejecutable) {
  return ruta::Carpeta(ruta::Carpeta(ruta::Carpeta(ejecutable)));
}

Resultado<> registrarBundle(const std::string& herramienta, const std::string& ejecutable) {
  std::string ruta = ejecutable;
  if (char* resuelta = realpath(ejecutable.c_str(), nullptr); resuelta != nullptr) {
    ruta = resuelta;
    free(resuelta);
  }
  const std::string bundle = carpetaDelBundle(ruta);
  if (!bundle.ends_with(".app")) {
    return Fallo(fmt::format(
        "en macOS el link kyvfirma:// lo registra el sistema al instalar Sellomar.app; este "
        "binario está suelto ({})",
        ruta));
  }
  std::string salida;
  if (auto r = correr(herramienta, {"-f", bundle}, salida); !r) {
    return Fallo(fmt::format("lsregister {}: {} ({})", bundle, r.error().mensaje(),
                             utf8::RecortarBlancos(salida)));
  }
  return {};
}

Resultado<std::string> carpetaDeDatos(const std::string& xdgDataHome, const std::string& home) {
  if (!xdgDataHome.empty() && xdgDataHome.front() == '/') return ruta::Unir(xdgDataHome, ".");
  if (!home.empty()) return ruta::Unir(home, ".local/share");
  return Fallo(
      "no hay carpeta de datos del usuario: HOME está vacío y XDG_DATA_HOME no es una ruta "
      "absoluta");
}

Resultado<> registerURIScheme(const std::string& herramientaXdg, const std::string& xdgDataHome,
                              const std::string& home) {
  auto ejecutable = RutaDelEjecutable();
  if (!ejecutable) return Fallo(ejecutable.error());
#ifdef __APPLE__
  (void)herramientaXdg;
  (void)xdgDataHome;
  (void)home;
  return registrarBundle(std::string(kLsregister), *ejecutable);
#else
  auto datos = carpetaDeDatos(xdgDataHome, home);
  if (!datos) return Fallo(datos.error());
  return registrarEntrada(herramientaXdg, *ejecutable, ruta::Unir(*datos, "applications"));
#endif
}

}  // namespace sellomar::app
