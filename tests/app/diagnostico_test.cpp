// The support report against real set-ups: a SoftHSM token with a valid
// certificate, no driver at all, a locked token (the fault-injecting driver
// reports the flag), an installation hosts file and a server that cannot be
// reached; and the real binary's --diagnostico, whose report also lands beside
// the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "app/diagnostico.h"
#include "app/proceso.h"

namespace sellomar::app {
namespace {

const std::string kFalta = "/nonexistent/libsellomar-ninguno.so";

std::vector<std::string> Lineas(const std::string& texto) {
  std::vector<std::string> out;
  std::istringstream in(texto);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

bool Tiene(const std::vector<std::string>& lineas, const std::string& linea) {
  return std::find(lineas.begin(), lineas.end(), linea) != lineas.end();
}

// The first line that starts with `inicio`; empty when none.
std::string Empieza(const std::vector<std::string>& lineas, const std::string& inicio) {
  for (const auto& l : lineas) {
    if (l.rfind(inicio, 0) == 0) return l;
  }
  return "";
}

class Diagnosticar : public ::testing::Test {
 protected:
  DatosDiagnostico Datos(std::vector<std::string> drivers) {
    DatosDiagnostico d;
    d.drivers = std::move(drivers);
    d.hostsIncorporados = {"localhost", "127.0.0.1"};
    d.archivoHosts = dir_.ruta() + "/instalacion/HostsAutorizados";
    d.ahora = time(nullptr);
    return d;
  }
  prueba::CarpetaTemporal dir_;
};

TEST_F(Diagnosticar, UnTokenConCertificadoVigentePuedeFirmar) {
  auto def = prueba::CrearTokenPorDefecto();
  prueba::EntornoDeFallas entorno;  // records the calls of the second driver
  const Diagnostico r = diagnosticar(Datos({kFalta, prueba::ModuloFallas()}));
  const auto l = Lineas(r.texto);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.front(), "Sellomar 1.8.0 — diagnóstico");
  EXPECT_NE(Empieza(l, "sistema: "), "");
  EXPECT_NE(Empieza(l, "hora local: "), "");
  EXPECT_NE(Empieza(l, "hora UTC:   "), "");
  EXPECT_TRUE(Tiene(l, "1. " + kFalta)) << r.texto;
  EXPECT_TRUE(Tiene(l, "   no está instalado"));
  EXPECT_TRUE(Tiene(l, "2. " + prueba::ModuloFallas()));
  // The store also offers a free slot with a token that is not initialized.
  EXPECT_TRUE(Tiene(l, "   carga: sí · ranuras: 2 · tokens conectados: 2")) << r.texto;
  EXPECT_NE(Empieza(l, "   token \"Token de prueba\" de SoftHSM project (ranura "), "");
  EXPECT_NE(Empieza(l, "   token en la ranura "), "");
  EXPECT_NE(Empieza(l, "   token en la ranura ")
                .find(": no se puede abrir: el token no está inicializado"),
            std::string::npos);
  EXPECT_TRUE(Tiene(l, "      PIN: se escribe en la computadora · largo de 4 a 255")) << r.texto;
  const std::string cert = Empieza(l, "      certificado: ");
  EXPECT_EQ(cert.rfind("      certificado: María Pérez · CUIL CUIL 20123456789 · válido del ", 0),
            0u)
      << cert;
  EXPECT_NE(cert.find("(vigente) · clave: sí"), std::string::npos) << cert;
  EXPECT_NE(cert.find("· es el que muestra el diálogo del PIN"), std::string::npos) << cert;
  EXPECT_TRUE(Tiene(l, "archivo de la instalación " + dir_.ruta() +
                           "/instalacion/HostsAutorizados: no existe (no es un error)"));
  EXPECT_TRUE(r.puedeFirmar);
  EXPECT_EQ(l.back(),
            "RESULTADO: se puede firmar con el token \"Token de prueba\" (María Pérez, "
            "CUIL CUIL 20123456789)");
  // The test PIN is also part of the test CUIL: look outside it.
  std::string sinCUIL = r.texto;
  for (size_t p; (p = sinCUIL.find("20123456789")) != std::string::npos;)
    sinCUIL.erase(p, 11);
  EXPECT_EQ(sinCUIL.find(prueba::kPINPrueba), std::string::npos) << r.texto;
  EXPECT_EQ(entorno.Leer().Cuantas("C_Login"), 0) << "never logs in";
}

TEST_F(Diagnosticar, SinDriverNoPuedeFirmar) {
  const Diagnostico r = diagnosticar(Datos({kFalta}));
  const auto l = Lineas(r.texto);
  EXPECT_FALSE(r.puedeFirmar);
  EXPECT_TRUE(Tiene(l, "   no está instalado"));
  EXPECT_EQ(
      l.back(),
      "RESULTADO: NO se puede firmar: ningún driver PKCS#11 de la lista está instalado y funciona");
}

TEST_F(Diagnosticar, UnTokenBloqueadoNoPuedeFirmar) {
  auto def = prueba::CrearTokenPorDefecto();
  prueba::EntornoDeFallas entorno{{"SELLOMAR_FALLAS_FLAGS", "0x40000"}};
  const Diagnostico r = diagnosticar(Datos({prueba::ModuloFallas()}));
  const auto l = Lineas(r.texto);
  EXPECT_FALSE(r.puedeFirmar);
  EXPECT_TRUE(Tiene(l, "      PIN: se escribe en la computadora · largo de 4 a 255 · BLOQUEADO"))
      << r.texto;
  EXPECT_EQ(l.back(),
            "RESULTADO: NO se puede firmar: el token \"Token de prueba\" tiene el PIN bloqueado");
  EXPECT_EQ(entorno.Leer().Cuantas("C_Login"), 0);
}

TEST_F(Diagnosticar, SinTokenYConTecladoEIntentosBajos) {
  {
    auto def = prueba::CrearTokenPorDefecto();
    prueba::EntornoDeFallas entorno{{"SELLOMAR_FALLAS_FLAGS", "0x30100"}};
    const auto l = Lineas(diagnosticar(Datos({prueba::ModuloFallas()})).texto);
    EXPECT_TRUE(Tiene(l,
                      "      PIN: se escribe en el teclado del lector · largo de 4 a 255 · QUEDAN "
                      "POCOS INTENTOS · ÚLTIMO INTENTO antes de bloquearse"));
  }
  prueba::EntornoDeFallas entorno{{"SELLOMAR_SIN_TOKENS", "1"}};
  const Diagnostico r = diagnosticar(Datos({prueba::ModuloFallas()}));
  EXPECT_FALSE(r.puedeFirmar);
  EXPECT_EQ(Lineas(r.texto).back(),
            "RESULTADO: NO se puede firmar: ningún driver ve un token conectado");
}

TEST_F(Diagnosticar, HostsDeLaInstalacionYUnServidorInalcanzable) {
  const std::string carpeta = dir_.ruta() + "/instalacion";
  std::filesystem::create_directory(carpeta);
  ::chmod(carpeta.c_str(), 0755);
  const std::string archivo = carpeta + "/HostsAutorizados";
  std::ofstream(archivo) << "noexiste.invalid\nhttps://con-esquema.example/\n";
  ::chmod(archivo.c_str(), 0644);

  DatosDiagnostico d = Datos({kFalta});
  d.hostsIncorporados = {"localhost", "127.0.0.1"};
  const auto l = Lineas(diagnosticar(d).texto);
  EXPECT_TRUE(Tiene(l, "incorporados: localhost, 127.0.0.1"));
  EXPECT_TRUE(Tiene(l, "   2 entradas leídas, 1 agregadas: noexiste.invalid"));
  const std::string con = Empieza(l, "noexiste.invalid: ");
  EXPECT_EQ(con.rfind("noexiste.invalid: NO conecta — ", 0), 0u) << con;
  EXPECT_EQ(Empieza(l, "localhost:"), "") << "local hosts are not tried";

  // A file others may write is ignored, as a run would.
  ::chmod(archivo.c_str(), 0666);
  const auto m = Lineas(diagnosticar(d).texto);
  EXPECT_NE(Empieza(m, "   aviso: ATENCION: se IGNORA la lista de hosts de la instalación"), "");
  EXPECT_TRUE(Tiene(m, "   0 entradas leídas, 0 agregadas: "));
  EXPECT_EQ(Empieza(m, "noexiste.invalid"), "");
}

TEST(DiagnosticoDelBinario, ImprimeYGuardaJuntoAlLog) {
  auto def = prueba::CrearTokenPorDefecto();
  prueba::CarpetaTemporal dir;
  const std::map<std::string, std::string> entorno = {
      {"HOME", dir.ruta()}, {"TMPDIR", dir.ruta()}, {"DISPLAY", ""}, {"XDG_STATE_HOME", ""}};
  auto s = prueba::Ejecutar({SELLOMAR_BIN_PRUEBA, "--diagnostico"}, entorno);
  EXPECT_EQ(s.estado, 0) << s.out << s.err;
  const auto l = Lineas(s.out);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back().rfind("RESULTADO: se puede firmar con el token \"Token de prueba\"", 0), 0u);
  const std::string log = dir.ruta() + prueba::kLogBajoHome;
  const std::string informe =
      std::filesystem::path(log).parent_path().string() + "/sellomar-diagnostico.txt";
  EXPECT_EQ(prueba::LeerArchivo(informe), s.out);
  EXPECT_NE(l.front().find(informe), std::string::npos) << l.front();

  // A store without an initialized token: the run could not work.
  prueba::TokenPrueba vacio("x", /*inicializar=*/false);
  auto t = prueba::Ejecutar({SELLOMAR_BIN_PRUEBA, "--diagnostico"}, entorno);
  EXPECT_EQ(t.estado, 1) << t.out;
  EXPECT_EQ(Lineas(t.out).back(),
            "RESULTADO: NO se puede firmar: hay un token pero no se puede abrir: el token no está "
            "inicializado");
  EXPECT_EQ(t.out.find(prueba::kPINPrueba), std::string::npos) << t.out;
}

}  // namespace
}  // namespace sellomar::app
