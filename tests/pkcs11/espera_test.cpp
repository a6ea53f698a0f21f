// Waiting for a token plugged in late: a real SoftHSM token behind the
// fault-injecting driver, whose slot shows no token while a file exists.
// The file goes away while the watch runs, as a card goes into its reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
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
  ~Ausencia() {
    if (quitar_.joinable()) quitar_.join();
    unlink(ruta_.c_str());
  }
  Ausencia(const Ausencia&) = delete;
  Ausencia& operator=(const Ausencia&) = delete;
  const std::string& Ruta() const { return ruta_; }
  // The token goes in after `demora`.
  void ConectarEn(std::chrono::milliseconds demora) {
    quitar_ = std::thread([this, demora] {
      std::this_thread::sleep_for(demora);
      unlink(ruta_.c_str());
    });
  }

 private:
  std::string ruta_;
  std::thread quitar_;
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

TEST(EsperarToken, UnTokenQueYaEstaSeAbreSinEsperar) {
  auto def = prueba::CrearTokenPorDefecto();
  int preguntas = 0;
  auto a = EsperarToken({prueba::ModuloSoftHSM()}, [&] { return ++preguntas > 0; }, 10s);
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  EXPECT_EQ(preguntas, 0);
  EXPECT_EQ(a->info.Subject, "María Pérez");
}

TEST(EsperarToken, SinDriverTerminaEnseguida) {
  int preguntas = 0;
  auto a = EsperarToken({"/nonexistent/libsellomar-ninguno.so"}, [&] { return ++preguntas > 0; }, 10s);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error() == ErrSinDriver);
  EXPECT_EQ(preguntas, 0);
}

// The three ways a driver shows the token that arrives: its slot list (asked
// every 500 ms), its slot events, and only a new initialization.
TEST(EsperarToken, ElTokenQueLlegaSeAbreYFirma) {
  auto def = prueba::CrearTokenPorDefecto();
  struct Caso {
    const char* nombre;
    std::vector<std::pair<std::string, std::string>> entorno;
  };
  const std::vector<Caso> casos = {
      {"lista de slots", {}},
      {"eventos", {{"SELLOMAR_EVENTOS", "1"}}},
      {"solo al inicializar", {{"SELLOMAR_PRESENCIA_AL_INICIAR", "1"}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    Ausencia fuera;
    prueba::EntornoDeFallas entorno;
    entorno.Fijar("SELLOMAR_AUSENTE", fuera.Ruta());
    for (const auto& [k, v] : c.entorno) entorno.Fijar(k, v);
    fuera.ConectarEn(1200ms);
    int preguntas = 0;
    auto a = EsperarToken({prueba::ModuloFallas()}, [&] { return ++preguntas > 0; }, 20s);
    ASSERT_TRUE(a.has_value()) << a.error().mensaje();
    EXPECT_GT(preguntas, 5) << "asked at least every 100 ms while waiting";
    FirmaYVerifica(*a);
    a->token->Close();
    const auto ll = entorno.Leer();
    EXPECT_EQ(ll.Cuantas("C_Initialize"), ll.Cuantas("C_Finalize")) << "every driver let go once";
    if (c.entorno.empty()) {
      EXPECT_EQ(ll.Cuantas("C_Initialize"), 2) << "the first look, then the watch";
    } else if (c.entorno[0].first == "SELLOMAR_EVENTOS") {
      EXPECT_GE(ll.Cuantas("C_WaitForSlotEvent"), 5);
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

TEST(EsperarToken, CancelarOElLimiteTerminanSinToken) {
  auto def = prueba::CrearTokenPorDefecto();
  Ausencia fuera;
  {
    prueba::EntornoDeFallas entorno({{"SELLOMAR_AUSENTE", fuera.Ruta()}});
    std::atomic<bool> seguir{true};
    std::thread cancelar([&] {
      std::this_thread::sleep_for(600ms);
      seguir = false;
    });
    int preguntasDespues = 0;
    auto a = EsperarToken({prueba::ModuloFallas()},
                          [&] {
                            if (!seguir) ++preguntasDespues;
                            return seguir.load();
                          },
                          20s);
    cancelar.join();
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(Is(a.error(), ErrNoHayTokens)) << a.error().mensaje();
    EXPECT_EQ(a.error().mensaje(),
              "no hay tokens conectados: se probaron los controladores instalados (libsellomar_fallas.so) y "
              "ninguno detecta un token");
    EXPECT_EQ(preguntasDespues, 1) << "the watch ends at the first no";
    const auto ll = entorno.Leer();
    EXPECT_EQ(ll.Cuantas("C_Initialize"), ll.Cuantas("C_Finalize"));
  }
  {
    prueba::EntornoDeFallas entorno({{"SELLOMAR_AUSENTE", fuera.Ruta()}});
    auto a = EsperarToken({prueba::ModuloFallas()}, kSiempre, 700ms);
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(Is(a.error(), ErrNoHayTokens));
    EXPECT_GE(entorno.Leer().Cuantas("C_GetSlotList"), 2) << "it watched until the limit";
  }
}

// The watch runs on another thread while this one waits; the token it opens
// is used here afterwards.
TEST(EsperarToken, EnOtroHilo) {
  auto def = prueba::CrearTokenPorDefecto();
  Ausencia fuera;
  prueba::EntornoDeFallas entorno({{"SELLOMAR_AUSENTE", fuera.Ruta()}});
  std::atomic<bool> seguir{true};
  auto espera = std::async(std::launch::async, [&] {
    return EsperarToken({prueba::ModuloFallas()}, [&] { return seguir.load(); }, 20s);
  });
  fuera.ConectarEn(500ms);
  auto a = espera.get();
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  FirmaYVerifica(*a);
}

}  // namespace
}  // namespace sellomar::pkcs11
