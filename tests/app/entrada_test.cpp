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
#include <fstream>
#include <map>
#include <regex>
#include <set>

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
  log::UsarSumidero([&](std::string_view l) { lineas.emplace_back(l); });
  Corrida corrida(ajustes_);
  auto r = handleURI(corrida, ajustes_, "kyvfirma://sign?fileid=1&id=2&rtservlet=https://nuevo.example/rt&"
                     "stservlet=https://nuevo.example/st");
  log::UsarSumidero({});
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

// One agent per session: the second run of a session stops at once; a run of
// another session waits for the token, then gives up; the locks go with the
// run that held them.
TEST(Cerrojos, UnaFirmaPorSesionYUnaPorToken) {
  prueba::CarpetaTemporal dir;
  const auto nunca = [] { return false; };
  const auto corto = std::chrono::milliseconds(300);
  {
    auto primero = TomarCerrojos(dir.ruta(), "https://st\nS1", corto, nunca);
    ASSERT_TRUE(primero.has_value()) << primero.error().mensaje();
    const std::string archivo = dir.ruta() + "/" + nombreDelCerrojo("https://st\nS1");
    EXPECT_TRUE(fs::exists(archivo));

    auto mismo = TomarCerrojos(dir.ruta(), "https://st\nS1", corto, nunca);
    ASSERT_FALSE(mismo.has_value());
    EXPECT_TRUE(Is(mismo.error(), ErrFirmaEnCurso));
    EXPECT_EQ(mismo.error().mensaje(), "Ya hay una firma en curso para esta sesión.");

    auto otra = TomarCerrojos(dir.ruta(), "https://st\nS2", corto, nunca);
    ASSERT_FALSE(otra.has_value());
    EXPECT_TRUE(Is(otra.error(), ErrTokenOcupado));
    // The other session's own lock went with the failed attempt.
    EXPECT_FALSE(fs::exists(dir.ruta() + "/" + nombreDelCerrojo("https://st\nS2")));

    // A signal ends the wait as the signal's cancel.
    auto senal = TomarCerrojos(dir.ruta(), "https://st\nS3", std::chrono::hours(1),
                               [] { return true; });
    ASSERT_FALSE(senal.has_value());
    EXPECT_TRUE(Is(senal.error(), ErrSenal));
  }
  // Released: the session's file is gone and both can run.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.ruta()), fs::directory_iterator()), 1)
      << "only the token's file stays";
  auto de_nuevo = TomarCerrojos(dir.ruta(), "https://st\nS1", corto, nunca);
  EXPECT_TRUE(de_nuevo.has_value());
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
  auto otra = TomarCerrojos(dir.ruta(), "S", std::chrono::milliseconds(0), [] { return false; });
  EXPECT_FALSE(otra.has_value()) << "the token's lock still holds";
  EXPECT_EQ(prueba::LeerArchivo(ajeno), "ajeno\n");
  EXPECT_TRUE(fs::is_symlink(dir.ruta() + "/" + nombreDelCerrojo("S")));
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
