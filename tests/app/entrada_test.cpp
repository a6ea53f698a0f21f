// The entry point in-process, with a scripted bridge: which notice each
// command shows, in which style, and the exit status; the installation's
// hosts; where the log goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "apoyo/bitacora.h"
#include "apoyo_ui/puente_guionado.h"
#include "app/app.h"
#include "app/cerrojo.h"
#include "app/flujos.h"
#include "app/proceso.h"
#include "app/senales.h"
#include "comun/log.h"
#include "uri/parse.h"

namespace sellomar::app {
namespace {

namespace fs = std::filesystem;
using prueba::Avisos;

// The settings of a run in the test's own folder: no driver at all, the
// built-in hosts, no installation file, a home and TMPDIR of the test's, and a
// handler tool that always agrees.
Ajustes AjustesEn(const std::string& dir) {
  Ajustes a = AjustesDeCompilacion();
  a.drivers = {"/nonexistent/libsellomar-ninguno.so"};
  a.archivoHosts = dir + "/sin-instalacion/HostsAutorizados";
  a.archivoCA.clear();
  a.entorno.home = dir;
  a.entorno.tmpdir = dir;
  a.entorno.xdgDataHome = dir + "/datos";
  a.herramientaXdg = "true";
  return a;
}

class Entrada : public ::testing::Test {
 protected:
  void SetUp() override { prueba::ReiniciarGuion(); }
  void TearDown() override { log::UsarDescriptor(STDERR_FILENO); }

  std::string Log() const { return prueba::LeerArchivo(dir_.ruta() + prueba::kLogBajoHome); }

  prueba::CarpetaTemporal dir_;
  Ajustes ajustes_ = AjustesEn(dir_.ruta());
};

TEST_F(Entrada, AvisosYEstadosDeSalida) {
  struct Caso {
    const char* nombre;
    std::vector<std::string> args;
    std::optional<std::string> linkDeArranque;
    int estado;
    std::string titulo;  // empty: no notice
    bool esError;
    std::string texto;
  };
  const std::vector<Caso> casos = {
      {"sin argumento ni link", {}, std::nullopt, 0, "Sellomar", false,
       "Sellomar 1.8.0 está instalado y listo.\n\nPara firmar documentos, ingresá a tu sistema desde el "
       "navegador y hacé clic en \"Firmar\"."},
      {"link de arranque que no es de firma", {}, "hola", 1, "Sellomar — Error", true,
       "Argumento desconocido: \"hola\""},
      {"link de arranque inválido", {}, "kyvfirma://", 0, "Error al firmar", true,
       "URI inválida: falta parámetro 'fileid'"},
      {"versión", {"--version"}, "kyvfirma://", 0, "", false, ""},
      {"argumento vacío", {""}, std::nullopt, 1, "Sellomar — Error", true, "Argumento desconocido: \"\""},
      {"prefijo solo", {"kyvfirma://"}, std::nullopt, 0, "Error al firmar", true,
       "URI inválida: falta parámetro 'fileid'"},
      {"operación desconocida", {"kyvfirma://SIGN?fileid=1"}, std::nullopt, 0, "Error al firmar", true,
       "URI inválida: operación desconocida: \"SIGN\" (se esperaba sign o batch)"},
#ifdef __APPLE__
      {"registro de un binario suelto", {"--register"}, std::nullopt, 1, "", false, ""},
#else
      {"registro", {"--register"}, std::nullopt, 0, "Sellomar instalado", false,
       "kyvfirma:// registrado correctamente.\nYa podés usar Sellomar desde Chrome."},
#endif
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    prueba::ReiniciarGuion();
    prueba::LinkDeArranque(c.linkDeArranque);
    testing::internal::CaptureStdout();
    const int estado = Principal(c.args, ajustes_);
    const std::string salida = testing::internal::GetCapturedStdout();
    EXPECT_EQ(estado, c.estado);
    const auto avisos = Avisos();
    if (c.titulo.empty()) {
      EXPECT_TRUE(avisos.empty());
    } else {
      ASSERT_EQ(avisos.size(), 1u);
      EXPECT_EQ(avisos[0].titulo, c.titulo);
      EXPECT_EQ(avisos[0].texto, c.texto);
      EXPECT_EQ(avisos[0].esError, c.esError);
    }
    // The launch link is asked for (2 s) only without arguments.
    EXPECT_EQ(prueba::EsperasPedidas(), c.args.empty() ? std::vector<double>{2.0} : std::vector<double>{});
    EXPECT_EQ(salida, c.args == std::vector<std::string>{"--version"} ? "Sellomar 1.8.0\n" : "");
  }
}

TEST_F(Entrada, LogDelRegistroFallido) {
#ifdef __APPLE__
  const std::string error = "en macOS el link kyvfirma:// lo registra el sistema al instalar "
                            "Sellomar.app; este binario está suelto (";
#else
  // The user's applications folder cannot be made.
  std::ofstream(dir_.ruta() + "/archivo") << "x";
  ajustes_.entorno.xdgDataHome = dir_.ruta() + "/archivo";
  const std::string error = "no se pudo crear " + dir_.ruta() + "/archivo/applications: ";
#endif
  EXPECT_EQ(Principal({"--register"}, ajustes_), 1);
  EXPECT_NE(Log().find(" ERROR registrando scheme:" + error), std::string::npos) << Log();
  // The refusal is told, not only logged.
  const auto avisos = Avisos();
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].titulo, "Sellomar — Error");
  EXPECT_TRUE(avisos[0].esError);
  EXPECT_EQ(avisos[0].texto.rfind("No se pudo registrar kyvfirma://: " + error, 0), 0u)
      << avisos[0].texto;
}

TEST_F(Entrada, HostsDeLaInstalacion) {
  if (geteuid() != 0) GTEST_SKIP() << "the installation file must belong to root";
  const std::string carpeta = dir_.ruta() + "/instalacion";
  const std::string archivo = carpeta + "/HostsAutorizados";
  ajustes_.archivoHosts = archivo;
  fs::create_directories(carpeta);
  chmod(carpeta.c_str(), 0755);
  {
    std::ofstream f(archivo);
    f << "# hosts del municipio\nNuevo.Example, http://malo.example; firmador.nube.example\n";
  }
  chmod(archivo.c_str(), 0644);

  std::vector<std::string> lineas;
  Resultado<> r;
  Corrida corrida(ajustes_);
  {
    prueba::Bitacora bitacora;
    r = handleURI(corrida, ajustes_, "kyvfirma://sign?fileid=1&id=2&rtservlet=https://nuevo.example/rt&"
                  "stservlet=https://nuevo.example/st");
    lineas = bitacora.Entradas();
  }
  fs::remove_all(carpeta);
  ASSERT_FALSE(r.has_value());
  // The link passed: the failure is the token's, not the link's.
  EXPECT_EQ(r.error().mensaje(), "token no encontrado: no se encontró driver PKCS#11 compatible");
  ASSERT_GE(lineas.size(), 3u);
  EXPECT_EQ(lineas[0], "URI recibida: kyvfirma://sign?fileid=1&id=2&rtservlet=https://nuevo.example/rt&"
                       "stservlet=https://nuevo.example/st");
  EXPECT_EQ(lineas[1], "hosts autorizados en la instalación (" + archivo +
                           "): [Nuevo.Example http://malo.example firmador.nube.example]");
  EXPECT_EQ(lineas[2], "ATENCION: 2 de 3 hosts de la instalación quedaron AFUERA por inválidos (se piden "
                       "hosts pelados, sin esquema ni barras ni comodines). Aceptados: [nuevo.example]");
  EXPECT_EQ(uri::HostsAutorizados(corrida.hosts).back(), "nuevo.example");
}

TEST_F(Entrada, UnLinkNoPuedeFingirLineasDelLog) {
  // The keystore, once decoded, holds a line feed, a dated line, an escape
  // sequence and a bidi override.
  EXPECT_EQ(Principal({"kyvfirma://sign?fileid=1&id=2&rtservlet=https://firmador.nube.example/rt&"
                       "stservlet=https://firmador.nube.example/st&keystore=x%0A2026%2F01%2F01%20"
                       "00%3A00%3A00%20Firma%20enviada%1B%5B2J%0D%E2%80%AE"},
                      ajustes_),
            0);
  const std::string log = Log();
  ASSERT_NE(log.find(" fileid=1 session=2 keystore=x\n\t2026/01/01 00:00:00 Firma enviada"
                     "\\x1b[2J\\x0d\\u202e\n"),
            std::string::npos)
      << log;
  const std::regex entrada(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  size_t inicio = 0;
  while (inicio < log.size()) {
    const size_t fin = log.find('\n', inicio);
    ASSERT_NE(fin, std::string::npos);
    const std::string linea = log.substr(inicio, fin - inicio);
    inicio = fin + 1;
    EXPECT_TRUE(std::regex_search(linea, entrada) || linea.starts_with('\t')) << linea;
    EXPECT_FALSE(linea.starts_with("2026/01/01")) << linea;
    for (char c : linea) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_FALSE((b < 0x20 && c != '\t') || b == 0x7f) << linea;
    }
  }
}

// Where the log goes is a function of the environment alone: a table of
// environments, nothing touched.
TEST(RutaDelLog, LugarSegunElEntorno) {
  struct Caso {
    const char* nombre;
    Entorno entorno;
    std::string relativa;
    std::string carpeta, respaldo;
  };
  const std::vector<Caso> casos = {
      {"home de macOS", {.home = "/Users/ana", .tmpdir = "/var/folders/x/T/"},
       "Library/Logs/Sellomar", "/Users/ana/Library/Logs/Sellomar", "/var/folders/x/T/sellomar.log"},
      {"home sucio", {.home = "/casa//ana/./", .tmpdir = "/t"}, ".local/state/sellomar",
       "/casa/ana/.local/state/sellomar", "/t/sellomar.log"},
      {"home con ..", {.home = "/casa/otro/../ana"}, ".local/state/sellomar",
       "/casa/ana/.local/state/sellomar", "/tmp/sellomar.log"},
      {"sin home", {.tmpdir = "/t/"}, ".local/state/sellomar", "", "/t/sellomar.log"},
      {"sin home ni TMPDIR", {}, "Library/Logs/Sellomar", "", "/tmp/sellomar.log"},
      {"estado absoluto", {.home = "/h", .xdgStateHome = "//estado/./"}, ".local/state/sellomar",
       "/estado/sellomar", "/tmp/sellomar.log"},
      {"estado sin home", {.xdgStateHome = "/estado"}, ".local/state/sellomar", "/estado/sellomar",
       "/tmp/sellomar.log"},
      {"estado relativo: no vale", {.home = "/h", .xdgStateHome = "estado"}, ".local/state/sellomar",
       "/h/.local/state/sellomar", "/tmp/sellomar.log"},
      {"estado relativo sin home", {.xdgStateHome = "estado", .tmpdir = "/t"},
       ".local/state/sellomar", "", "/t/sellomar.log"},
      {"estado en macOS: no cuenta", {.home = "/Users/ana", .xdgStateHome = "/estado"},
       "Library/Logs/Sellomar", "/Users/ana/Library/Logs/Sellomar", "/tmp/sellomar.log"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const LugarDelLog l = lugarDelLog(c.entorno, c.relativa);
    EXPECT_EQ(l.carpeta, c.carpeta);
    EXPECT_EQ(l.respaldo, c.respaldo);
  }
}

// The log's folder is made through a folder-creating call; here a fake file
// system that answers as the platforms do. Folders that exist are never made
// again, and macOS's EISDIR for "/" is no failure.
TEST(RutaDelLog, CarpetasQueFaltan) {
  struct Caso {
    const char* nombre;
    std::set<std::string> existen;  // folders; "/" always
    std::set<std::string> archivos;
    std::map<std::string, int> respuestas;  // fixed answers for some paths
    std::string carpeta;
    bool ok;
    std::vector<std::string> creadas;
  };
  const std::vector<Caso> casos = {
      {"macOS: mkdir(\"/\") da EISDIR", {"/Users", "/Users/ana"}, {}, {{"/", EISDIR}},
       "/Users/ana/Library/Logs/Sellomar", true,
       {"/Users/ana/Library", "/Users/ana/Library/Logs", "/Users/ana/Library/Logs/Sellomar"}},
      {"macOS: home nuevo entero", {}, {}, {{"/", EISDIR}}, "/Users/ana/Library", true,
       {"/Users", "/Users/ana", "/Users/ana/Library"}},
      {"Linux: ya existe", {"/home", "/home/ana", "/home/ana/.local"}, {}, {},
       "/home/ana/.local", true, {}},
      {"una carpeta sin permiso", {"/home", "/home/ana"}, {}, {{"/home/ana/.local", EACCES}},
       "/home/ana/.local/state/sellomar", false, {}},
      {"un archivo en el camino", {"/home", "/home/ana"}, {"/home/ana/.local"}, {},
       "/home/ana/.local/state/sellomar", false, {}},
      {"solo lectura", {"/home"}, {}, {{"/home/ana", EROFS}}, "/home/ana/.local", false, {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    std::set<std::string> existen = c.existen;
    existen.insert("/");
    std::vector<std::string> creadas;
    const CrearCarpeta crear = [&](const std::string& ruta) -> int {
      if (auto r = c.respuestas.find(ruta); r != c.respuestas.end()) return r->second;
      if (existen.contains(ruta) || c.archivos.contains(ruta)) return EEXIST;
      const std::string padre = fs::path(ruta).parent_path().string();
      if (c.archivos.contains(padre)) return ENOTDIR;
      if (!existen.contains(padre)) return ENOENT;
      existen.insert(ruta);
      creadas.push_back(ruta);
      return 0;
    };
    EXPECT_EQ(crearCarpetas(c.carpeta, crear), c.ok);
    EXPECT_EQ(creadas, c.creadas);
  }
}

// The same on this machine's file system: folders made 0755, and a file in
// the way sends the log to TMPDIR.
TEST(RutaDelLog, EnEsteSistema) {
  prueba::CarpetaTemporal dir;
  const mode_t antes = umask(022);
  Ajustes a = AjustesDeCompilacion();
  a.entorno = {.home = dir.ruta() + "//casa/./", .tmpdir = dir.ruta() + "/tmp/"};
  EXPECT_EQ(rutaDelLog(a), dir.ruta() + "/casa" + prueba::kLogBajoHome);
  for (fs::path p = fs::path(dir.ruta() + "/casa" + prueba::kLogBajoHome).parent_path();
       p != fs::path(dir.ruta()); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
  }
  std::ofstream(dir.ruta() + "/archivo") << "x";
  a.entorno.home = dir.ruta() + "/archivo";
  EXPECT_EQ(rutaDelLog(a), dir.ruta() + "/tmp/sellomar.log");
  a.entorno = {.home = dir.ruta() + "/casa", .xdgStateHome = dir.ruta() + "/archivo",
               .tmpdir = dir.ruta() + "/tmp"};
  EXPECT_EQ(rutaDelLog(a), dir.ruta() + "/tmp/sellomar.log");
  umask(antes);
}

// Runs `f` in a child process and answers its exit status: a record lock
// belongs to a process, so only another process contends for it.
int EnOtroProceso(const std::function<int()>& f) {
  const pid_t hijo = fork();
  if (hijo == 0) _exit(f());
  int estado = 0;
  if (hijo < 0 || waitpid(hijo, &estado, 0) != hijo) return -1;
  return WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
}

// What TomarCerrojos answered, as an exit status: 0 taken, 1 the session is
// being signed, 2 the token is busy, 3 a signal, 4 anything else.
int Tomar(const std::string& carpeta, const std::string& sesion, std::chrono::milliseconds espera,
          const std::function<bool()>& interrumpido = [] { return false; }) {
  auto c = TomarCerrojos(carpeta, sesion, espera, interrumpido);
  if (c) return 0;
  if (Is(c.error(), ErrFirmaEnCurso)) return 1;
  if (Is(c.error(), ErrTokenOcupado)) return 2;
  if (Is(c.error(), ErrSenal)) return 3;
  return 4;
}

size_t Archivos(const std::string& carpeta) {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(carpeta), fs::directory_iterator()));
}

// One agent per session: a second run of the session stops at once; a run of
// another session waits for the token, then gives up; the locks go with the
// run that held them, and their files with them.
TEST(Cerrojos, UnaFirmaPorSesionYUnaPorToken) {
  prueba::CarpetaTemporal dir;
  const auto corto = std::chrono::milliseconds(300);
  {
    auto primero = TomarCerrojos(dir.ruta(), "https://st\nS1", corto, [] { return false; });
    ASSERT_TRUE(primero.has_value()) << primero.error().mensaje();
    EXPECT_TRUE(fs::exists(dir.ruta() + "/" + nombreDelCerrojo("https://st\nS1")));

    EXPECT_EQ(EnOtroProceso([&] { return Tomar(dir.ruta(), "https://st\nS1", corto); }), 1);
    EXPECT_EQ(EnOtroProceso([&] { return Tomar(dir.ruta(), "https://st\nS2", corto); }), 2);
    // The other session's own lock file went with the failed attempt.
    EXPECT_FALSE(fs::exists(dir.ruta() + "/" + nombreDelCerrojo("https://st\nS2")));
    // A signal ends the wait as the signal's cancel.
    EXPECT_EQ(EnOtroProceso([&] {
                return Tomar(dir.ruta(), "https://st\nS3", std::chrono::hours(1),
                             [] { return true; });
              }),
              3);
  }
  EXPECT_EQ(Archivos(dir.ruta()), 0u) << "no lock file outlives its run";
  EXPECT_EQ(EnOtroProceso([&] { return Tomar(dir.ruta(), "https://st\nS1", corto); }), 0);
  EXPECT_EQ(Archivos(dir.ruta()), 0u);
}

// A run that ends without letting its locks go (killed, or abandoned by a
// watchdog) while a child that its driver forked lives on: the child holds
// neither lock, so the next run of the session, and of any other, goes on.
TEST(Cerrojos, UnHijoDelDriverNoSeQuedaConLosCerrojos) {
  prueba::CarpetaTemporal dir;
  int tubo[2];
  ASSERT_EQ(pipe(tubo), 0);
  const int estado = EnOtroProceso([&] {
    auto c = TomarCerrojos(dir.ruta(), "S1", std::chrono::milliseconds(0), [] { return false; });
    if (!c) return 1;
    const pid_t nieto = fork();
    if (nieto == 0) {
      pause();  // as a driver's helper process would, until killed
      _exit(0);
    }
    (void)!write(tubo[1], &nieto, sizeof nieto);
    _exit(0);  // no destructor: the lock files stay
  });
  close(tubo[1]);
  pid_t nieto = -1;
  ASSERT_EQ(read(tubo[0], &nieto, sizeof nieto), static_cast<ssize_t>(sizeof nieto));
  close(tubo[0]);
  ASSERT_EQ(estado, 0);
  ASSERT_EQ(kill(nieto, 0), 0) << "the driver's child is alive";
  EXPECT_EQ(EnOtroProceso([&] { return Tomar(dir.ruta(), "S1", std::chrono::milliseconds(0)); }),
            0);
  EXPECT_EQ(EnOtroProceso([&] { return Tomar(dir.ruta(), "S2", std::chrono::milliseconds(0)); }),
            0);
  kill(nieto, SIGKILL);
}

// The link of a signing session of the test's server, with the storage
// endpoint spelt as given.
std::string LinkDeSesion(const std::string& st, const std::string& sesion) {
  return "kyvfirma://sign?fileid=1&id=" + sesion +
         "&rtservlet=https://firmador.nube.example/rt&stservlet=" + st;
}

// While another agent signs session S1 of a server: every spelling of that
// session's storage endpoint is the same session (a double click), and a
// run of another session of the same server is no double click: it waits for
// the token and goes on once the first agent ends within the wait.
TEST_F(Entrada, LaSesionEsElServidorYSuIdNoLaRuta) {
  const std::string carpeta = carpetaDeCerrojos(ajustes_);
  ASSERT_FALSE(carpeta.empty());
  uri::Params p;
  p.StServlet = "https://firmador.nube.example/st";
  p.SessionID = "S1";
  int pedir[2], listo[2];
  ASSERT_EQ(pipe(pedir), 0);
  ASSERT_EQ(pipe(listo), 0);
  const pid_t otro = fork();
  ASSERT_GE(otro, 0);
  if (otro == 0) {
    auto c = TomarCerrojos(carpeta, p.ClaveDeSesion(), std::chrono::milliseconds(0),
                           [] { return false; });
    const char ok = c ? 'y' : 'n';
    (void)!write(listo[1], &ok, 1);
    char fin = 0;
    (void)!read(pedir[0], &fin, 1);  // held until the test asks
    std::this_thread::sleep_for(std::chrono::seconds(2));
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(listo[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  for (const std::string st :
       {"https://firmador.nube.example/st/", "https://firmador.nube.example//st",
        "https://firmador.nube.example/%2573t", "https://firmador.nube.example:443/st"}) {
    SCOPED_TRACE(st);
    prueba::ReiniciarGuion();
    EXPECT_EQ(Principal({LinkDeSesion(st, "S1")}, ajustes_), 0);
    const auto avisos = Avisos();
    ASSERT_EQ(avisos.size(), 1u);
    EXPECT_EQ(avisos[0].texto, "Ya hay una firma en curso para esta sesión.");
  }

  // The other agent ends 2 s from now, well within the 5 s this run waits.
  (void)!write(pedir[1], "x", 1);
  prueba::ReiniciarGuion();
  EXPECT_EQ(Principal({LinkDeSesion(p.StServlet, "S2")}, ajustes_), 0);
  const auto avisos = Avisos();
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].titulo, "Error al firmar");
  EXPECT_EQ(avisos[0].texto.find("Ya hay una firma en curso"), std::string::npos) << avisos[0].texto;
  EXPECT_EQ(avisos[0].texto.find("El token está ocupado"), std::string::npos) << avisos[0].texto;
  EXPECT_NE(Log().find("el token está ocupado con otra firma: se espera hasta 5000 ms"),
            std::string::npos)
      << Log();
  int estado = 0;
  EXPECT_EQ(waitpid(otro, &estado, 0), otro);
  for (int fd : {pedir[0], pedir[1], listo[0], listo[1]}) close(fd);
}

// A planted link or another user's file at a lock's place is never opened as
// ours: the run goes on without that lock.
TEST(Cerrojos, NoSigueEnlacesNiUsaArchivosAjenos) {
  prueba::CarpetaTemporal dir;
  const std::string ajeno = dir.ruta() + "/ajeno";
  std::ofstream(ajeno) << "ajeno\n";
  fs::create_symlink(ajeno, dir.ruta() + "/" + nombreDelCerrojo("S"));
  auto c = TomarCerrojos(dir.ruta(), "S", std::chrono::milliseconds(0), [] { return false; });
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(EnOtroProceso([&] { return Tomar(dir.ruta(), "S", std::chrono::milliseconds(0)); }), 2)
      << "the token's lock still holds";
  EXPECT_EQ(prueba::LeerArchivo(ajeno), "ajeno\n");
  EXPECT_TRUE(fs::is_symlink(dir.ruta() + "/" + nombreDelCerrojo("S")));
}

// Another user of the machine plants files and folders at every name the
// agent might use in a shared TMPDIR and in an XDG_RUNTIME_DIR that is not
// ours, before any run: the agent still logs, in a file of its own, and its
// locks still keep a second agent of the session out, in a folder nobody else
// can write to; the planted files stay as they were.
TEST(Cerrojos, OtroUsuarioNoLosApagaNiLosToma) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to plant the files as another user (nobody)";
  }
  constexpr uid_t kNobody = 65534;
  prueba::CarpetaTemporal dir;
  ASSERT_EQ(chmod(dir.ruta().c_str(), 0711), 0);  // the other user may pass
  const std::string compartida = dir.ruta() + "/tmp";
  const std::string runtime = dir.ruta() + "/runtime";
  fs::create_directories(compartida);
  ASSERT_EQ(chmod(compartida.c_str(), 01777), 0);
  fs::create_directories(runtime);
  ASSERT_EQ(chown(runtime.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(runtime.c_str(), 0777), 0);

  Ajustes a = AjustesEn(dir.ruta());
  a.entorno.home.clear();
  a.entorno.tmpdir = compartida;
  a.entorno.xdgRuntimeDir = runtime;
  uri::Params p;
  p.StServlet = "https://firmador.nube.example/st";
  p.SessionID = "S1";
  const std::string sesion = nombreDelCerrojo(p.ClaveDeSesion());
  const std::string token = fmt::format("sellomar-{}-token.lock", geteuid());
  const std::string propia = fmt::format("sellomar-{}", geteuid());
  ASSERT_EQ(EnOtroProceso([&] {
              if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 1;
              for (const std::string& carpeta : {compartida, runtime}) {
                for (const std::string& nombre : {sesion, token, std::string("sellomar.log")}) {
                  std::ofstream(carpeta + "/" + nombre) << "plantado\n";
                  if (chmod((carpeta + "/" + nombre).c_str(), 0666) != 0) return 2;
                }
              }
              // The user's own folder's name, taken by a folder of the other.
              if (mkdir((compartida + "/" + propia).c_str(), 0777) != 0) return 3;
              if (chmod((compartida + "/" + propia).c_str(), 0777) != 0) return 3;
              return 0;
            }),
            0);

  setupLog(a);
  log::Escribir("una línea del agente");
  log::UsarDescriptor(STDERR_FILENO);
  const std::string carpeta = carpetaDeCerrojos(a);
  EXPECT_EQ(carpeta, compartida + "/" + propia + "-1");
  EXPECT_TRUE(CarpetaPrivada(carpeta));
  EXPECT_NE(prueba::LeerArchivo(carpeta + "/sellomar.log").find("una línea del agente"),
            std::string::npos);
  {
    auto c = TomarCerrojos(carpeta, p.ClaveDeSesion(), std::chrono::milliseconds(0),
                           [] { return false; });
    ASSERT_TRUE(c.has_value()) << c.error().mensaje();
    EXPECT_EQ(EnOtroProceso([&] {
                return Tomar(carpetaDeCerrojos(a), p.ClaveDeSesion(), std::chrono::milliseconds(0));
              }),
              1);
  }
  EXPECT_EQ(Archivos(carpeta), 1u) << "only the log stays";
  for (const std::string& c : {compartida, runtime}) {
    for (const std::string& nombre : {sesion, token, std::string("sellomar.log")}) {
      EXPECT_EQ(prueba::LeerArchivo(c + "/" + nombre), "plantado\n") << c << "/" << nombre;
    }
  }
}

// After a signal the run ends without a notice that waits for a click. Run in
// a child process: the signal's record lasts for the whole process.
TEST_F(Entrada, TrasUnaSenalNoHayAvisoQueEspere) {
  const pid_t hijo = fork();
  ASSERT_GE(hijo, 0);
  if (hijo == 0) {
    InstalarSenales();
    raise(SIGTERM);
    const int estado = Principal(
        {"kyvfirma://sign?fileid=1&id=2&rtservlet=https://firmador.nube.example/rt&"
         "stservlet=https://firmador.nube.example/st"},
        ajustes_);
    // 0: no notice; 1: wrong exit status; 2: a notice was shown.
    _exit(estado != 0 ? 1 : Avisos().empty() ? 0 : 2);
  }
  int estado = 0;
  ASSERT_EQ(waitpid(hijo, &estado, 0), hijo);
  ASSERT_TRUE(WIFEXITED(estado)) << estado;
  EXPECT_EQ(WEXITSTATUS(estado), 0) << "2: the \"Error al firmar\" notice was shown";
  EXPECT_NE(Log().find(" ERROR: el usuario canceló la firma\n"), std::string::npos) << Log();
}

}  // namespace
}  // namespace sellomar::app
