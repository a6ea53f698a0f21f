// The entry point in-process, with a scripted bridge: which notice each
// command shows, in which style, and the exit status; the installation's
// hosts; where the log goes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "apoyo_ui/puente_guionado.h"
#include "app/app.h"
#include "app/proceso.h"
#include "comun/log.h"
#include "uri/parse.h"

namespace sellomar::app {
namespace {

namespace fs = std::filesystem;
using prueba::Avisos;

class Entrada : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", dir_.ruta().c_str(), 1);
    setenv("TMPDIR", dir_.ruta().c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    setenv("XDG_DATA_HOME", (dir_.ruta() + "/datos").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_.ruta() + "/config").c_str(), 1);
    prueba::ReiniciarGuion();
  }
  void TearDown() override {
    log::UsarDescriptor(STDERR_FILENO);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }

  std::string Log() const { return prueba::LeerArchivo(dir_.ruta() + prueba::kLogBajoHome); }

  prueba::CarpetaTemporal dir_;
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
    const int estado = Principal(c.args);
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
  setenv("XDG_DATA_HOME", (dir_.ruta() + "/archivo").c_str(), 1);
  const std::string error = "no se pudo crear " + dir_.ruta() + "/archivo/applications: ";
#endif
  EXPECT_EQ(Principal({"--register"}), 1);
  EXPECT_TRUE(Avisos().empty());
  EXPECT_NE(Log().find(" ERROR registrando scheme:" + error), std::string::npos) << Log();
}

TEST_F(Entrada, HostsDeLaInstalacion) {
  if (geteuid() != 0) GTEST_SKIP() << "the installation file must belong to root";
  const std::string carpeta = SELLOMAR_INSTALACION_DIR;
  const std::string archivo = carpeta + "/HostsAutorizados";
  fs::create_directories(carpeta);
  chmod(carpeta.c_str(), 0755);
  {
    std::ofstream f(archivo);
    f << "# hosts del municipio\nNuevo.Example, http://malo.example; firmador.nube.example\n";
  }
  chmod(archivo.c_str(), 0644);

  std::vector<std::string> lineas;
  log::UsarSumidero([&](std::string_view l) { lineas.emplace_back(l); });
  Corrida corrida("");
  auto r = handleURI(corrida, "kyvfirma://sign?fileid=1&id=2&rtservlet=https://nuevo.example/rt&"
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
                       "00%3A00%3A00%20Firma%20enviada%1B%5B2J%0D%E2%80%AE"}),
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

TEST(RutaDelLog, UbicacionesYRespaldo) {
  prueba::CarpetaTemporal dir;
  const mode_t antes = umask(022);
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", (dir.ruta() + "//casa/./").c_str(), 1);
  EXPECT_EQ(rutaDelLog(), dir.ruta() + "/casa" + prueba::kLogBajoHome);
  // Every folder made on the way is 0755.
  for (fs::path p = fs::path(dir.ruta() + "/casa" + prueba::kLogBajoHome).parent_path();
       p != fs::path(dir.ruta()); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
  }

  // A home whose folder cannot be created falls back to TMPDIR.
  std::ofstream(dir.ruta() + "/archivo") << "x";
  setenv("HOME", (dir.ruta() + "/archivo").c_str(), 1);
  setenv("TMPDIR", (dir.ruta() + "/tmp/").c_str(), 1);
  EXPECT_EQ(rutaDelLog(), dir.ruta() + "/tmp/sellomar.log");

  setenv("HOME", "", 1);
  EXPECT_EQ(rutaDelLog(), dir.ruta() + "/tmp/sellomar.log");
  unsetenv("HOME");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(rutaDelLog(), "/tmp/sellomar.log");
  unsetenv("TMPDIR");
  EXPECT_EQ(rutaDelLog(), "/tmp/sellomar.log");
  umask(antes);
}

#ifndef __APPLE__
TEST(RutaDelLog, EstadoXDG) {
  prueba::CarpetaTemporal dir;
  setenv("TMPDIR", (dir.ruta() + "/tmp").c_str(), 1);
  std::ofstream(dir.ruta() + "/archivo") << "x";
  struct Caso {
    const char* nombre;
    std::optional<std::string> home, estado;
    std::string log;
  };
  const std::string d = dir.ruta();
  const std::vector<Caso> casos = {
      {"estado absoluto", d + "/casa", d + "//estado/./", d + "/estado/sellomar/sellomar.log"},
      {"estado sin home", std::nullopt, d + "/estado", d + "/estado/sellomar/sellomar.log"},
      {"estado relativo: no vale", d + "/casa", "estado",
       d + "/casa/.local/state/sellomar/sellomar.log"},
      {"estado vacío", d + "/casa", "", d + "/casa/.local/state/sellomar/sellomar.log"},
      {"estado tapado por un archivo", d + "/casa", d + "/archivo", d + "/tmp/sellomar.log"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    c.home ? setenv("HOME", c.home->c_str(), 1) : unsetenv("HOME");
    c.estado ? setenv("XDG_STATE_HOME", c.estado->c_str(), 1) : unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(rutaDelLog(), c.log);
    EXPECT_TRUE(fs::is_directory(fs::path(c.log).parent_path()) || c.log.starts_with(d + "/tmp/"));
  }
  unsetenv("XDG_STATE_HOME");
  unsetenv("TMPDIR");
}
#endif

}  // namespace
}  // namespace sellomar::app
