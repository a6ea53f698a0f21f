// Waiting for a token plugged in late: a real SoftHSM token behind the
// fault-injecting driver, whose slot shows no token while a file exists.
// The file goes away while the watch runs, as a card goes into its reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "pkcs11/errores.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {
namespace {

using namespace std::chrono_literals;
using prueba::kPINPrueba;

// The file that keeps the token out of its slot while it exists.
class Ausencia {
 public:
  Ausencia() {
    const char* tmp = getenv("TMPDIR");
    ruta_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sellomar-ausente-XXXXXX";
    const int fd = mkstemp(ruta_.data());
    EXPECT_GE(fd, 0);
    close(fd);
  }
  ~Ausencia() { unlink(ruta_.c_str()); }
  Ausencia(const Ausencia&) = delete;
  Ausencia& operator=(const Ausencia&) = delete;
  const std::string& Ruta() const { return ruta_; }
  // The token goes into its slot.
  void Conectar() { unlink(ruta_.c_str()); }
  // The token is pulled out.
  void Desconectar() {
    const int fd = open(ruta_.c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
  }

 private:
  std::string ruta_;
};

// Time that moves only when the wait sleeps; what is planned for an instant
// happens as a sleep reaches it.
class RelojVirtual {
 public:
  bool interrumpido = false;

  Reloj DeLaEspera() {
    return {[this] { return inicio_ + transcurrido_; },
            [this](std::chrono::nanoseconds d) {
              EXPECT_GT(d, 0ns) << "a sleep of nothing would spin";
              mayor_ = std::max(mayor_, d);
              transcurrido_ += d;
              while (!planes_.empty() && planes_.begin()->first <= transcurrido_) {
                auto f = std::move(planes_.begin()->second);
                planes_.erase(planes_.begin());
                f();
              }
            },
            [this] { return interrumpido; }};
  }
  // `f` runs once `t` has passed since the start.
  void En(std::chrono::nanoseconds t, std::function<void()> f) { planes_.emplace(t, std::move(f)); }
  std::chrono::nanoseconds Transcurrido() const { return transcurrido_; }
  std::chrono::nanoseconds PausaMayor() const { return mayor_; }

 private:
  const std::chrono::steady_clock::time_point inicio_{std::chrono::hours(1000)};
  std::chrono::nanoseconds transcurrido_{};
  std::chrono::nanoseconds mayor_{};
  std::multimap<std::chrono::nanoseconds, std::function<void()>> planes_;
};

// Signs once with the token and checks the signature.
void FirmaYVerifica(Apertura& a) {
  ASSERT_TRUE(a.token->Login(kPINPrueba).has_value());
  const Bytes d = prueba::SHA256De("tarde");
  auto f = a.token->GetSigner().Sign(d);
  ASSERT_TRUE(f.has_value()) << f.error().mensaje();
  EXPECT_TRUE(prueba::VerificaFirma(a.token->CertificateDER(), d, *f));
}

const auto kSiempre = [] { return true; };

TEST(EsperarToken, UnTokenQueYaEstaOSinDriverTerminaSinEsperar) {
  auto def = prueba::CrearTokenPorDefecto();
  {
    RelojVirtual reloj;
    int preguntas = 0;
    auto a = EsperarToken({prueba::ModuloSoftHSM()}, [&] { return ++preguntas > 0; }, 10s, reloj.DeLaEspera()).apertura;
    ASSERT_TRUE(a.has_value()) << a.error().mensaje();
    EXPECT_EQ(preguntas, 0);
    EXPECT_EQ(reloj.Transcurrido(), 0ns);
    EXPECT_EQ(a->info.Subject, "María Pérez");
  }
  {
    RelojVirtual reloj;
    int preguntas = 0;
    auto a = EsperarToken({"/nonexistent/libsellomar-ninguno.so"}, [&] { return ++preguntas > 0; }, 10s,
                          reloj.DeLaEspera()).apertura;
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error() == ErrSinDriver);
    EXPECT_EQ(preguntas, 0);
    EXPECT_EQ(reloj.Transcurrido(), 0ns);
  }
}

// The three ways a driver shows the token that arrives: its slot list (asked
// every 500 ms), its slot events, and only a new initialization (at most
// every 2 s). The token goes in 1.2 s after the watch started.
TEST(EsperarToken, ElTokenQueLlegaSeAbreYFirma) {
  auto def = prueba::CrearTokenPorDefecto();
  struct Caso {
    const char* nombre;
    std::vector<std::pair<std::string, std::string>> entorno;
    std::chrono::milliseconds visto;  // when the watch sees it, at the latest
  };
  const std::vector<Caso> casos = {
      {"lista de slots", {}, 1200ms + 500ms},
      {"eventos", {{"SELLOMAR_EVENTOS", "1"}}, 1200ms + 100ms},
      {"solo al inicializar", {{"SELLOMAR_PRESENCIA_AL_INICIAR", "1"}}, 1200ms + 2000ms},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Ausencia fuera;
    prueba::EntornoDeFallas entorno;
    entorno.Fijar("SELLOMAR_AUSENTE", fuera.Ruta());
    for (const auto& [k, v] : c.entorno) entorno.Fijar(k, v);
    RelojVirtual reloj;
    reloj.En(1200ms, [&] { fuera.Conectar(); });
    int preguntas = 0;
    auto [a, notas] = EsperarToken({prueba::ModuloFallas()}, [&] { return ++preguntas > 0; }, 20s,
                                   reloj.DeLaEspera());
    ASSERT_TRUE(a.has_value()) << a.error().mensaje();
    // What the first look and the watch noticed comes back with the token.
    ASSERT_FALSE(notas.empty());
    EXPECT_EQ(notas.front(), "driver " + prueba::ModuloFallas() + ": cargó pero no ve ningún token conectado");
    EXPECT_EQ(notas.back(), "driver elegido: " + prueba::ModuloFallas());
    EXPECT_GE(reloj.Transcurrido(), 1200ms);
    EXPECT_LE(reloj.Transcurrido(), c.visto);
    EXPECT_LE(reloj.PausaMayor(), 100ms) << "asked at least every 100 ms while waiting";
    EXPECT_GE(preguntas, 12);
    FirmaYVerifica(*a);
    a->token->Close();
    const auto ll = entorno.Leer();
    EXPECT_EQ(ll.Cuantas("C_Initialize"), ll.Cuantas("C_Finalize")) << "every driver let go once";
    if (c.entorno.empty()) {
      EXPECT_EQ(ll.Cuantas("C_Initialize"), 2) << "the first look, then the watch";
    } else if (c.entorno[0].first == "SELLOMAR_EVENTOS") {
      EXPECT_GE(ll.Cuantas("C_WaitForSlotEvent"), 12);
      // The first look (one query: no slot), one look once the old events
      // were drained, then only after the event: the look and the opening.
      EXPECT_LE(ll.Cuantas("C_GetSlotList"), 6) << "the list is asked only after an event";
    } else {
      EXPECT_GE(ll.Cuantas("C_Initialize"), 3) << "initialized again to see the reader";
      // At most one new initialization every 2 s.
      EXPECT_LE(ll.Cuantas("C_Initialize"), 4);
    }
  }
}

// The caller's no, the clock's interruption and the limit each end the watch
// where they happen, with the first look's error.
TEST(EsperarToken, CancelarInterrumpirOElLimiteTerminanSinToken) {
  auto def = prueba::CrearTokenPorDefecto();
  Ausencia fuera;
  const std::string kSinToken =
      "no hay tokens conectados: se probaron los controladores instalados (libsellomar_fallas.so) y "
      "ninguno detecta un token";
  {
    SCOPED_TRACE("cancelada");
    prueba::EntornoDeFallas entorno({{"SELLOMAR_AUSENTE", fuera.Ruta()}});
    RelojVirtual reloj;
    bool seguir = true;
    reloj.En(600ms, [&] { seguir = false; });
    int preguntasDespues = 0;
    auto a = EsperarToken({prueba::ModuloFallas()},
                          [&] {
                            if (!seguir) ++preguntasDespues;
                            return seguir;
                          },
                          20s, reloj.DeLaEspera()).apertura;
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(Is(a.error(), ErrNoHayTokens)) << a.error().mensaje();
    EXPECT_EQ(a.error().mensaje(), kSinToken);
    EXPECT_EQ(preguntasDespues, 1) << "the watch ends at the first no";
    EXPECT_EQ(reloj.Transcurrido(), 600ms);
    const auto ll = entorno.Leer();
    EXPECT_EQ(ll.Cuantas("C_Initialize"), ll.Cuantas("C_Finalize"));
  }
  {
    SCOPED_TRACE("interrumpida");
    prueba::EntornoDeFallas entorno({{"SELLOMAR_AUSENTE", fuera.Ruta()}});
    RelojVirtual reloj;
    reloj.En(300ms, [&] { reloj.interrumpido = true; });
    auto a = EsperarToken({prueba::ModuloFallas()}, kSiempre, 20s, reloj.DeLaEspera()).apertura;
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().mensaje(), kSinToken);
    EXPECT_EQ(reloj.Transcurrido(), 300ms);
    const auto ll = entorno.Leer();
    EXPECT_EQ(ll.Cuantas("C_Initialize"), ll.Cuantas("C_Finalize"));
  }
  {
    SCOPED_TRACE("plazo");
    prueba::EntornoDeFallas entorno({{"SELLOMAR_AUSENTE", fuera.Ruta()}});
    RelojVirtual reloj;
    auto a = EsperarToken({prueba::ModuloFallas()}, kSiempre, 700ms, reloj.DeLaEspera()).apertura;
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(Is(a.error(), ErrNoHayTokens));
    EXPECT_EQ(reloj.Transcurrido(), 700ms) << "it watched until the limit, and no longer";
    EXPECT_GE(entorno.Leer().Cuantas("C_GetSlotList"), 2) << "it watched until the limit";
  }
}

// The watch runs on another thread, on the system's clock, while this one
// waits; the token it opens is used here afterwards.
TEST(EsperarToken, EnOtroHilo) {
  auto def = prueba::CrearTokenPorDefecto();
  Ausencia fuera;
  prueba::EntornoDeFallas entorno({{"SELLOMAR_AUSENTE", fuera.Ruta()}});
  std::atomic<bool> seguir{true};
  auto espera = std::async(std::launch::async, [&] {
    return EsperarToken({prueba::ModuloFallas()}, [&] { return seguir.load(); }, 20s).apertura;
  });
  std::this_thread::sleep_for(500ms);
  fuera.Conectar();
  auto a = espera.get();
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  FirmaYVerifica(*a);
}

// A token pulled out is told apart from one still there by asking its slot
// for as long as a reader takes to notice (1 s on the token's clock).
TEST(SeFue, PreguntaALaRanuraDuranteElPlazoDelLector) {
  auto def = prueba::CrearTokenPorDefecto();
  struct Caso {
    const char* nombre;
    std::optional<std::chrono::milliseconds> sale;  // when the token is pulled out
    bool seFue;
    std::chrono::milliseconds transcurrido;
  };
  const std::vector<Caso> casos = {
      {"sigue puesto", std::nullopt, false, 1000ms},
      {"ya no está", 0ms, true, 0ms},
      {"sale mientras se pregunta", 250ms, true, 300ms},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Ausencia fuera;
    fuera.Conectar();
    prueba::EntornoDeFallas entorno({{"SELLOMAR_AUSENTE", fuera.Ruta()}});
    RelojVirtual reloj;
    auto a = Open({prueba::ModuloFallas()}, reloj.DeLaEspera()).apertura;
    ASSERT_TRUE(a.has_value()) << a.error().mensaje();
    if (c.sale == 0ms) fuera.Desconectar();
    if (c.sale > 0ms) reloj.En(*c.sale, [&] { fuera.Desconectar(); });
    EXPECT_EQ(a->token->SeFue(), c.seFue);
    EXPECT_EQ(reloj.Transcurrido(), c.transcurrido);
    EXPECT_LE(reloj.PausaMayor(), 100ms);
    a->token->Close();
  }
}

}  // namespace
}  // namespace sellomar::pkcs11
