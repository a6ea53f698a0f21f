// --register. On macOS: finds the bundle around the executable and has Launch
// Services register it again. On Linux: writes the user's desktop entry for the
// executable and makes it the default handler of the scheme through xdg-mime.
#include "app/registro.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <vector>

#include "comun/utf8.h"

extern char** environ;

namespace sellomar::app {

namespace {

// The folder of a path: everything before its last element, cleaned
// lexically ("." elements go, ".." removes the element before it).
std::string carpeta(const std::string& ruta) {
  std::filesystem::path p = std::filesystem::path(ruta).parent_path().lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.empty() ? "." : p.string();
}

}  // namespace

Resultado<std::string> rutaDelEjecutable() {
#ifdef __APPLE__
  uint32_t tam = 0;
  _NSGetExecutablePath(nullptr, &tam);
  std::string ruta(tam, '\0');
  if (tam == 0 || _NSGetExecutablePath(ruta.data(), &tam) != 0) {
    return Fallo("cannot find executable path");
  }
  ruta.resize(strlen(ruta.c_str()));
  if (ruta.empty()) return Fallo("cannot find executable path");
  return ruta;
#else
  std::string ruta(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", ruta.data(), ruta.size());
  if (n < 0) return Fallo(fmt::format("readlink /proc/self/exe: {}", strerror(errno)));
  if (n == 0) return Fallo("cannot find executable path");
  ruta.resize(static_cast<size_t>(n));
  return ruta;
#endif
}

Resultado<> correr(const std::string& herramienta, const std::vector<std::string>& args,
                   std::string& salida) {
  int tubo[2];
  if (pipe(tubo) != 0) return Fallo(fmt::format("pipe: {}", strerror(errno)));
  // Only the copies made for the tool's output reach the tool.
  fcntl(tubo[0], F_SETFD, FD_CLOEXEC);
  fcntl(tubo[1], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&acciones, tubo[1], STDERR_FILENO);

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
  close(tubo[1]);
  if (e != 0) {
    close(tubo[0]);
    return Fallo(fmt::format("fork/exec {}: {}", herramienta, strerror(e)));
  }

  char trozo[4096];
  for (;;) {
    const ssize_t n = read(tubo[0], trozo, sizeof trozo);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    salida.append(trozo, static_cast<size_t>(n));
  }
  close(tubo[0]);

  int estado = 0;
  while (waitpid(pid, &estado, 0) < 0) {
    if (errno != EINTR) return Fallo(fmt::format("wait: {}", strerror(errno)));
  }
  if (WIFEXITED(estado)) {
    if (WEXITSTATUS(estado) == 0) return {};
    return Fallo(fmt::format("exit status {}", WEXITSTATUS(estado)));
  }
  if (WIFSIGNALED(estado)) return Fallo(fmt::format("signal: {}", strsignal(WTERMSIG(estado))));
  return Fallo("el proceso terminó de forma desconocida");
}

namespace {

// The executable's path as an Exec key wants it: "%" doubled; quoted when it
// holds a reserved character, with `"`, "`", "$" and "\" escaped inside the
// quotes; then every "\" doubled again, as in any string value of the file.
std::string paraExec(const std::string& ruta) {
  std::string sinPorcientos;
  for (char c : ruta) {
    sinPorcientos += c;
    if (c == '%') sinPorcientos += '%';
  }
  std::string valor = sinPorcientos;
  if (sinPorcientos.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos) {
    valor = "\"";
    for (char c : sinPorcientos) {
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
  if (ejecutable.find_first_of("\n\r") != std::string::npos) {
    return Fallo(fmt::format("la ruta del ejecutable no cabe en una entrada de escritorio ({})",
                             ejecutable));
  }
  std::error_code ec;
  fs::create_directories(carpetaApps, ec);
  if (ec) return Fallo(fmt::format("no se pudo crear {}: {}", carpetaApps, ec.message()));
  const std::string archivo = (fs::path(carpetaApps) / kEntradaDeEscritorio).string();
  {
    std::ofstream f(archivo, std::ios::binary | std::ios::trunc);
    f << EntradaDeEscritorio(ejecutable);
    f.close();
    if (!f) return Fallo(fmt::format("no se pudo escribir {}", archivo));
  }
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
  return carpeta(carpeta(carpeta(ejecutable)));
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

Resultado<> registerURIScheme() {
  auto ejecutable = rutaDelEjecutable();
  if (!ejecutable) return Fallo(ejecutable.error());
#ifdef __APPLE__
  return registrarBundle(std::string(kLsregister), *ejecutable);
#else
  // The user's data folder: $XDG_DATA_HOME when absolute, else ~/.local/share.
  std::string datos;
  if (const char* x = getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    datos = x;
  } else if (const char* h = getenv("HOME"); h != nullptr && h[0] != '\0') {
    datos = std::string(h) + "/.local/share";
  } else {
    return Fallo("no hay carpeta de datos del usuario: HOME y XDG_DATA_HOME están vacíos");
  }
  return registrarEntrada(std::string(kXdgMime), *ejecutable, datos + "/applications");
#endif
}

}  // namespace sellomar::app
