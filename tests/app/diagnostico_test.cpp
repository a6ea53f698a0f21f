// The support report against real set-ups: a SoftHSM token with a valid
// certificate, no driver at all, a locked token (the fault-injecting driver
// reports the flag), an installation hosts file and a server that cannot be
// reached; and the real binary's --diagnostico, whose report also lands beside
// the log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "app/diagnostico.h"
#include "app/proceso.h"
#include "storage/transporte.h"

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

// A driver that never answers is named in its section ("no respondió a
// C_GetTokenInfo en 1 s") and left behind; the report goes on and its verdict
// says why no token is seen. A signal while a driver hangs ends the report at
// once, as incomplete. (The driver lets go afterwards, and what was left
// behind finalizes it.)
TEST_F(Diagnosticar, UnDriverQueNoRespondeNoDetieneElInforme) {
  auto def = prueba::CrearTokenPorDefecto();
  struct Caso {
    const char* nombre;
    std::string colgar;
    bool senal;
    std::string linea;
    std::string final;
  };
  const std::vector<Caso> casos = {
      {"C_Initialize", "C_Initialize", false,
       "   el driver libsellomar_fallas.so no respondió a C_Initialize en 1 s: se sigue sin esperarlo",
       "RESULTADO: NO se puede firmar: el driver libsellomar_fallas.so no respondió a C_Initialize en 1 s"},
      {"C_GetTokenInfo", "C_GetTokenInfo", false,
       "   el driver libsellomar_fallas.so no respondió a C_GetTokenInfo en 1 s: se sigue sin esperarlo",
       "RESULTADO: NO se puede firmar: el driver libsellomar_fallas.so no respondió a C_GetTokenInfo en "
       "1 s"},
      {"una señal mientras C_GetTokenInfo no responde", "C_GetTokenInfo", true,
       "   no se terminó de revisar (una señal cortó el informe)",
       "RESULTADO: INCOMPLETO: el informe se cortó por una señal"},
  };
  const std::string colgado = dir_.ruta() + "/colgado";
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    { std::ofstream(colgado).put('x'); }
    prueba::EntornoDeFallas hsm{{"SELLOMAR_COLGAR", c.colgar}, {"SELLOMAR_COLGAR_MIENTRAS", colgado}};
    DatosDiagnostico d = Datos({prueba::ModuloFallas(), kFalta});
    d.limitePorDriver = std::chrono::seconds(1);
    if (c.senal) {
      d.limitePorDriver = std::chrono::hours(1);
      d.interrumpido = [&hsm] { return hsm.Leer().Cuantas("C_GetTokenInfo") > 0; };
    }
    const Diagnostico r = diagnosticar(d);
    const auto l = Lineas(r.texto);
    EXPECT_TRUE(Tiene(l, c.linea)) << r.texto;
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), c.final);
    EXPECT_FALSE(r.puedeFirmar);
    EXPECT_EQ(r.interrumpido, c.senal);
    // The report went on to the next driver.
    EXPECT_EQ(Tiene(l, "2. " + kFalta), !c.senal) << r.texto;

    std::remove(colgado.c_str());
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto sueltos = [&] {
      const auto ll = hsm.Leer();
      return ll.Cuantas("C_Initialize") == ll.Cuantas("C_Finalize");
    };
    while (!sueltos() && std::chrono::steady_clock::now() < hasta) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(sueltos()) << "the abandoned section did not let go of the driver";
  }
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

// Texts from the token reach the report as visible escapes: nothing in them
// can clear the screen, ring, retitle the window or reorder the line.
// What the look at the tokens noticed goes into the report, under its driver.
TEST_F(Diagnosticar, LoQueNotoLaRevisionVaAlInforme) {
  auto def = prueba::CrearTokenPorDefecto();
  // The certificate's value has a length no value can have: 2^61 bytes.
  prueba::EntornoDeFallas entorno{{"SELLOMAR_FALLAS_LARGO_ATRIBUTO", "0x11:2305843009213693952"}};
  const Diagnostico r = diagnosticar(Datos({kFalta, prueba::ModuloFallas()}));
  const auto l = Lineas(r.texto);
  const auto aviso = std::find_if(l.begin(), l.end(), [](const std::string& x) {
    return x.starts_with("   aviso: el token tiene un objeto que no se puede leer: ");
  });
  ASSERT_NE(aviso, l.end()) << r.texto;
  EXPECT_GT(aviso - std::find(l.begin(), l.end(), "2. " + prueba::ModuloFallas()), 0) << r.texto;
}

TEST_F(Diagnosticar, LosTextosDelTokenNoActuanSobreLaTerminal) {
  auto def = prueba::CrearTokenPorDefecto();
  prueba::EntornoDeFallas entorno{{"SELLOMAR_FALLAS_FABRICANTE", "Fab\x1b]0;t\x07\x1b[2J\xe2\x80\xae\nX"}};
  const Diagnostico r = diagnosticar(Datos({prueba::ModuloFallas()}));
  for (char c : r.texto) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_FALSE((b < 0x20 && c != '\n') || b == 0x7f) << "raw control " << int(b);
  }
  EXPECT_EQ(r.texto.find("\xe2\x80\xae"), std::string::npos) << "raw U+202E";
  EXPECT_NE(Empieza(Lineas(r.texto), "   token \"Token de prueba\" de Fab\\x1b]0;t\\x07\\x1b[2J\\u202e\\x0aX"),
            "")
      << r.texto;
}

// The servers are tried at once, under one limit for all, and a signal stops
// the report: fake transports that wait for each other, or forever.
class Servidores : public Diagnosticar {
 protected:
  // Transports whose requests wait until `esperar` says they may answer (or
  // until the end of the test), counting how many are in flight.
  struct Compartido {
    std::mutex mu;
    std::condition_variable cv;
    int enCurso = 0;
    bool soltar = false;
  };
  std::function<storage::Transporte()> Fabrica(std::function<bool(int enCurso)> esperar) {
    return [c = compartido_, esperar] {
      return storage::Transporte([c, esperar](const storage::PeticionHTTP&)
                                     -> Resultado<storage::RespuestaHTTP> {
        std::unique_lock<std::mutex> l(c->mu);
        ++c->enCurso;
        c->cv.notify_all();
        const bool a = c->cv.wait_for(l, std::chrono::seconds(120),
                                      [&] { return c->soltar || esperar(c->enCurso); });
        if (!a || c->soltar) return Fallo("sin respuesta");
        storage::RespuestaHTTP h;
        h.estado = 200;
        return h;
      });
    };
  }
  void TearDown() override {
    const std::lock_guard<std::mutex> l(compartido_->mu);
    compartido_->soltar = true;
    compartido_->cv.notify_all();
  }
  DatosDiagnostico ConServidores(int n) {
    DatosDiagnostico d = Datos({kFalta});
    d.hostsIncorporados.clear();
    for (int i = 1; i <= n; ++i) d.hostsIncorporados.push_back(fmt::format("s{}.example", i));
    d.hostsIncorporados.push_back("localhost");
    return d;
  }
  std::shared_ptr<Compartido> compartido_ = std::make_shared<Compartido>();
};

TEST_F(Servidores, TodosALaVez) {
  // Each answers only once all five are in flight: one at a time never would.
  DatosDiagnostico d = ConServidores(5);
  d.limiteTLS = std::chrono::seconds(30);
  d.nuevoTransporte = Fabrica([](int enCurso) { return enCurso == 5; });
  const Diagnostico r = diagnosticar(d);
  const auto l = Lineas(r.texto);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(Tiene(l, fmt::format("s{}.example: conecta (HTTP 200)", i))) << r.texto;
  }
  EXPECT_FALSE(r.hilosPendientes);
}

TEST_F(Servidores, UnLimiteParaTodos) {
  DatosDiagnostico d = ConServidores(3);
  d.limiteTLS = std::chrono::milliseconds(200);
  d.nuevoTransporte = Fabrica([](int) { return false; });
  const Diagnostico r = diagnosticar(d);
  const auto l = Lineas(r.texto);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(Tiene(l, fmt::format("s{}.example: NO contesta dentro de 200 ms", i))) << r.texto;
  }
  EXPECT_TRUE(r.hilosPendientes);
  EXPECT_EQ(l.back(), "RESULTADO: NO se puede firmar: ningún driver PKCS#11 de la lista está "
                      "instalado y funciona");
}

TEST_F(Servidores, UnaSenalCortaElInforme) {
  DatosDiagnostico d = ConServidores(3);
  d.limiteTLS = std::chrono::hours(1);
  d.nuevoTransporte = Fabrica([](int) { return false; });
  // The signal comes while the servers are being tried.
  d.interrumpido = [c = compartido_] {
    const std::lock_guard<std::mutex> l(c->mu);
    return c->enCurso == 3;
  };
  const Diagnostico r = diagnosticar(d);
  EXPECT_TRUE(r.interrumpido);
  const auto l = Lineas(r.texto);
  EXPECT_TRUE(Tiene(l, "s1.example: no se terminó de comprobar (una señal cortó el informe)"))
      << r.texto;
  EXPECT_EQ(l.back(), "RESULTADO: INCOMPLETO: el informe se cortó por una señal");
  EXPECT_FALSE(r.puedeFirmar);
}

// A thousand hosts are tried a few at a time: the checks in flight stay
// few, and every host gets its line.
TEST_F(Servidores, MilHostsPocosALaVez) {
  DatosDiagnostico d = ConServidores(1000);
  d.limiteTLS = std::chrono::seconds(120);
  auto maximo = std::make_shared<std::atomic<int>>(0);
  // Each check answers once 100 are in flight, or after 5 ms.
  d.nuevoTransporte = [c = compartido_, maximo] {
    return storage::Transporte([c, maximo](const storage::PeticionHTTP&)
                                   -> Resultado<storage::RespuestaHTTP> {
      std::unique_lock<std::mutex> l(c->mu);
      ++c->enCurso;
      *maximo = std::max(maximo->load(), c->enCurso);
      c->cv.notify_all();
      c->cv.wait_for(l, std::chrono::milliseconds(5), [&] { return c->enCurso >= 100; });
      --c->enCurso;
      storage::RespuestaHTTP h;
      h.estado = 200;
      return h;
    });
  };
  const Diagnostico r = diagnosticar(d);
  const auto l = Lineas(r.texto);
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_TRUE(Tiene(l, fmt::format("s{}.example: conecta (HTTP 200)", i))) << i;
  }
  EXPECT_LE(maximo->load(), 32) << "one check in flight per host";
  EXPECT_FALSE(r.hilosPendientes);
}

// Silent servers (they accept the connection and never answer) on a thousand
// addresses of a network of the test's own: the report ends at its limit,
// with a line for every host, and a signal ends it at once. The time and the
// memory are printed (bench/diagnostico_hosts.sh measures them).
// The child of the test below: a thousand silent servers in a network
// namespace of its own, the report to its 3 s limit and then one with a
// minute's limit cut by a signal;
// the time and the memory on standard error; exit status 0 when all held.
[[noreturn]] void MilHostsMudos() {
  const auto fallar = [](const std::string& texto) {
    std::fprintf(stderr, "%s\n", texto.c_str());
    std::_Exit(1);
  };
  if (unshare(CLONE_NEWNET) != 0) fallar("unshare(CLONE_NEWNET) failed: no CAP_SYS_ADMIN");
  if (std::system("ip link set lo up && ip route add local 10.77.0.0/16 dev lo") != 0) {
    fallar("ip (iproute2) could not set up the namespace's loopback");
  }
  const int escucha = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(443);
  dir.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(escucha, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0 ||
      listen(escucha, 4096) != 0) {
    fallar("no silent server on port 443");
  }
  DatosDiagnostico d;
  d.drivers = {kFalta};
  for (int i = 0; i < 1000; ++i) {
    d.hostsIncorporados.push_back(fmt::format("10.77.{}.{}", i / 200, i % 200 + 1));
  }
  d.archivoHosts = "/nonexistent/HostsAutorizados";
  d.archivoCA = SELLOMAR_TESTCA_DIR "/ca.pem";
  d.limiteTLS = std::chrono::milliseconds(3000);
  for (const bool senal : {false, true}) {
    const char* tipo = senal ? "senal" : "limite";
    const auto inicio = std::chrono::steady_clock::now();
    // The signal comes a second after the first check reached a server
    // (the checks would otherwise go on for a minute); the connections the
    // first report left behind are dropped first.
    if (senal) {
      for (int c; (c = accept4(escucha, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) close(c);
      d.limiteTLS = std::chrono::seconds(60);
      d.interrumpido = [escucha, desde = std::make_shared<std::chrono::steady_clock::time_point>()] {
        const auto ahora = std::chrono::steady_clock::now();
        if (*desde == std::chrono::steady_clock::time_point{}) {
          pollfd p{escucha, POLLIN, 0};
          if (poll(&p, 1, 0) > 0) *desde = ahora;
          return false;
        }
        return ahora - *desde > std::chrono::seconds(1);
      };
    }
    const Diagnostico r = diagnosticar(d);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - inicio)
                        .count();
    int lineas = 0, conectan = 0;
    for (const auto& l : Lineas(r.texto)) {
      if (l.starts_with("10.77.")) ++lineas;
      if (l.find(": conecta") != std::string::npos) ++conectan;
    }
    rusage uso{};
    getrusage(RUSAGE_SELF, &uso);
    std::fprintf(stderr, "%s: %lld ms, at most %ld MiB\n", tipo, static_cast<long long>(ms),
                 uso.ru_maxrss / 1024);
    if (lineas != 1000 || conectan != 0) {
      fallar(fmt::format("{}: {} lines of hosts, {} connected\n{}", tipo, lineas, conectan,
                         r.texto.substr(0, 2000)));
    }
    if (r.interrumpido != senal) fallar(fmt::format("{}: interrumpido={}", tipo, r.interrumpido));
    // Far above the 3 s limit, and the 1 s of the signal: only a report
    // that waits host after host, or that does not stop at the signal,
    // comes near.
    if (ms > (senal ? 30'000 : 60'000)) fallar(fmt::format("{}: {} ms", tipo, ms));
  }
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(ServidoresMudos, MilHostsTerminanALTiempo) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root for a network namespace of its own (silent servers on port 443)";
  }
  // In a freshly started copy of this program (no thread of other tests
  // inherited), whose network namespace is its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(MilHostsMudos(), ::testing::ExitedWithCode(0), "limite: .* ms(.|\n)*senal: .* ms");
}

TEST(DiagnosticoDelBinario, ImprimeYGuardaJuntoAlLog) {
  auto def = prueba::CrearTokenPorDefecto();
  prueba::CarpetaTemporal dir;
  const std::map<std::string, std::string> entorno = {
      {"HOME", dir.ruta()}, {"TMPDIR", dir.ruta()}, {"DISPLAY", ""}, {"XDG_STATE_HOME", ""}};
  const std::string log = dir.ruta() + prueba::kLogBajoHome;
  const std::string informe =
      std::filesystem::path(log).parent_path().string() + "/sellomar-diagnostico.txt";
  // An older, longer report is replaced whole: none of its tail stays.
  std::filesystem::create_directories(std::filesystem::path(informe).parent_path());
  std::ofstream(informe) << std::string(200'000, 'v') << "\nRESULTADO: viejo\n";
  auto s = prueba::Ejecutar({SELLOMAR_BIN_PRUEBA, "--diagnostico"}, entorno);
  EXPECT_EQ(s.estado, 0) << s.out << s.err;
  const auto l = Lineas(s.out);
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back().rfind("RESULTADO: se puede firmar con el token \"Token de prueba\"", 0), 0u);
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

// The real binary with a driver that never answers: a signal ends the report
// at once, with what is known and the incomplete verdict, and the process.
TEST(DiagnosticoDelBinario, UnaSenalConUnDriverColgadoTerminaElInforme) {
  auto def = prueba::CrearTokenPorDefecto();
  prueba::CarpetaTemporal dir;
  const std::string llamadas = dir.ruta() + "/llamadas";
  auto s = prueba::Ejecutar({SELLOMAR_EN_TERMINAL, "--limite", "60", "--senal-archivo", llamadas,
                             "C_GetTokenInfo", "TERM", "--", SELLOMAR_BIN_PRUEBA_FALLAS, "--diagnostico"},
                            {{"HOME", dir.ruta()},
                             {"TMPDIR", dir.ruta()},
                             {"DISPLAY", ""},
                             {"XDG_STATE_HOME", ""},
                             {"SELLOMAR_COLGAR", "C_GetTokenInfo"},
                             {"SELLOMAR_LLAMADAS", llamadas}},
                            90);
  EXPECT_EQ(s.estado, 1) << s.out;
  EXPECT_NE(s.out.find("no se terminó de revisar (una señal cortó el informe)"), std::string::npos)
      << s.out;
  EXPECT_NE(s.out.find("RESULTADO: INCOMPLETO: el informe se cortó por una señal"), std::string::npos)
      << s.out;
}

// The report file is opened as the log is: a link, a FIFO or another user's
// file in its place is never written to nor waited on; the report still goes
// to standard output.
TEST(DiagnosticoDelBinario, ElInformeNoSigueEnlacesNiEsperaEnFIFOsNiUsaArchivosAjenos) {
  enum class Plantado { Enlace, FIFOSinLector, FIFOConLector, Ajeno };
  const struct {
    const char* nombre;
    Plantado plantado;
  } casos[] = {{"enlace", Plantado::Enlace},
               {"FIFO sin lector", Plantado::FIFOSinLector},
               {"FIFO con lector", Plantado::FIFOConLector},
               {"archivo de otro usuario", Plantado::Ajeno}};
  namespace fs = std::filesystem;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    if (c.plantado == Plantado::Ajeno && geteuid() != 0) {
      GTEST_SKIP() << "giving a file to another user needs root (the other rows ran)";
    }
    prueba::CarpetaTemporal dir;
    const std::string informe =
        fs::path(dir.ruta() + prueba::kLogBajoHome).parent_path().string() +
        "/sellomar-diagnostico.txt";
    fs::create_directories(fs::path(informe).parent_path());
    const std::string ajeno = dir.ruta() + "/ajeno";
    std::ofstream(ajeno) << "ajeno\n";
    int lector = -1;
    switch (c.plantado) {
      case Plantado::Enlace:
        fs::create_symlink(ajeno, informe);
        break;
      case Plantado::FIFOSinLector:
      case Plantado::FIFOConLector:
        ASSERT_EQ(mkfifo(informe.c_str(), 0644), 0);
        if (c.plantado == Plantado::FIFOConLector) {
          lector = open(informe.c_str(), O_RDONLY | O_NONBLOCK);
          ASSERT_GE(lector, 0);
        }
        break;
      case Plantado::Ajeno:
        std::ofstream(informe) << "de otro\n";
        ASSERT_EQ(chown(informe.c_str(), 65534, 65534), 0);
        break;
    }
    auto s = prueba::Ejecutar({SELLOMAR_BIN_PRUEBA, "--diagnostico"},
                              {{"HOME", dir.ruta()}, {"TMPDIR", dir.ruta()}, {"DISPLAY", ""},
                               {"XDG_STATE_HOME", ""}},
                              60);
    EXPECT_NE(s.out.find("RESULTADO: "), std::string::npos) << s.out << s.err;
    EXPECT_NE(s.err.find("no se pudo guardar el informe en " + informe), std::string::npos) << s.err;
    EXPECT_EQ(prueba::LeerArchivo(ajeno), "ajeno\n");
    if (lector >= 0) {
      char buf[64];
      EXPECT_LE(read(lector, buf, sizeof buf), 0) << "nothing reaches the FIFO";
      close(lector);
    }
    if (c.plantado == Plantado::Ajeno) {
      EXPECT_EQ(prueba::LeerArchivo(informe), "de otro\n");
    }
  }
}

}  // namespace
}  // namespace sellomar::app
