// No PIN bytes are left in memory the program gives back. This binary puts its
// own free() in front of the C library's (every free in the process, the
// standard library's operator delete and the loaded driver included, goes
// through it); while a test watches, each block is searched for the PIN just
// before it is released. The PIN is one no other text of the run holds.
//
// Covered: the prompt's returned buffer (wiped and freed by the prompt), the
// PIN text the prompt hands back (held in a heap buffer when long), the copy
// given to C_Login (accepted and refused), and the whole prompt-and-login loop.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "apoyo/bitacora.h"
#include "apoyo/token_prueba.h"
#include "apoyo_ui/puente_guionado.h"
#include "app/flujos.h"
#include "comun/log.h"
#include "pkcs11/token.h"
#include "ui/ui.h"

#if defined(__SANITIZE_ADDRESS__)
#define SELLOMAR_SIN_VIGIA 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SELLOMAR_SIN_VIGIA 1
#endif
#endif

namespace {

// What the watch looks for, and what it found.
std::atomic<bool> gVigilando{false};
char gBuscado[64];
size_t gLargoBuscado = 0;
std::atomic<int> gBloquesConPIN{0};
std::atomic<size_t> gTamanoDelPrimero{0};

}  // namespace

#ifndef SELLOMAR_SIN_VIGIA
extern "C" void __libc_free(void* p);

// Every free() of the process comes here first.
extern "C" void free(void* p) {
  if (p != nullptr && gVigilando.load(std::memory_order_acquire) && gLargoBuscado > 0) {
    const size_t n = malloc_usable_size(p);
    if (memmem(p, n, gBuscado, gLargoBuscado) != nullptr) {
      if (gBloquesConPIN.fetch_add(1) == 0) gTamanoDelPrimero = n;
    }
  }
  __libc_free(p);
}
#endif

namespace sellomar {
namespace {

const std::string kPINDistinto = "73915846";

// Watches every release from construction to Terminar().
class Vigia {
 public:
  explicit Vigia(const std::string& pin) {
    EXPECT_LT(pin.size(), sizeof gBuscado);
    memcpy(gBuscado, pin.data(), pin.size());
    gLargoBuscado = pin.size();
    gBloquesConPIN = 0;
    gTamanoDelPrimero = 0;
    gVigilando.store(true, std::memory_order_release);
  }
  ~Vigia() { Terminar(); }
  // Stops watching; the number of released blocks that held the PIN.
  int Terminar() {
    gVigilando.store(false, std::memory_order_release);
    return gBloquesConPIN.load();
  }
};

class PINEnMemoria : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef SELLOMAR_SIN_VIGIA
    GTEST_SKIP() << "the sanitizer's allocator takes free() for itself";
#endif
    prueba::ReiniciarGuion();
  }

  // The log lines go to a file of their own: they are not what is looked at here.
  prueba::Bitacora bitacora_;

  static ui::PINDialogInfo Dialogo() {
    ui::PINDialogInfo info;
    info.Label = "Token del vigía";
    info.Manufacturer = "SoftHSM project";
    return info;
  }
};

// The watch itself sees a block that holds the PIN.
TEST_F(PINEnMemoria, ElVigiaVeUnBloqueConElPIN) {
  char* p = static_cast<char*>(malloc(64));
  memcpy(p, kPINDistinto.data(), kPINDistinto.size());
  Vigia v(kPINDistinto);
  free(p);
  EXPECT_EQ(v.Terminar(), 1);
}

TEST_F(PINEnMemoria, ElDialogoBorraLoQueDevuelveElPuente) {
  // Short (the text stays inside the returned object) and long (the text
  // lives in a heap buffer of its own).
  for (const std::string& pin : {kPINDistinto, std::string("7391584673915846739158")}) {
    SCOPED_TRACE(pin.size());
    prueba::GuionPIN({pin});
    Vigia v(pin);
    {
      auto r = ui::ShowPINDialog(Dialogo(), {});
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->ver(), pin);
    }
    EXPECT_EQ(v.Terminar(), 0) << "a released block held the PIN (" << gTamanoDelPrimero
                               << " bytes)";
  }
}

class PINEnMemoriaConToken : public PINEnMemoria {
 protected:
  static void SetUpTestSuite() {
    token_ = new prueba::TokenPrueba("Token del vigía", true, kPINDistinto);
    const auto clave = prueba::ClavePrueba::RSA();
    token_->ImportarClave(clave, "01");
    token_->ImportarCertificado(prueba::HacerCertificado(clave), "01");
  }
  static void TearDownTestSuite() {
    delete token_;
    token_ = nullptr;
  }
  static prueba::TokenPrueba* token_;
};

prueba::TokenPrueba* PINEnMemoriaConToken::token_ = nullptr;

TEST_F(PINEnMemoriaConToken, ElLoginBorraLaCopiaQueLeDaAlDriver) {
  struct Caso {
    const char* nombre;
    std::string pin;
    bool acepta;
  };
  for (const Caso& c :
       {Caso{"aceptado", kPINDistinto, true}, Caso{"rechazado", "84615937", false}}) {
    SCOPED_TRACE(c.nombre);
    auto apertura = pkcs11::Open({prueba::ModuloSoftHSM()}).apertura;
    ASSERT_TRUE(apertura.has_value()) << apertura.error().mensaje();
    Vigia v(c.pin);
    const auto r = apertura->token->Login(c.pin);
    EXPECT_EQ(r.has_value(), c.acepta) << (r ? "" : r.error().mensaje());
    apertura->token->Close();
    apertura->token.reset();
    EXPECT_EQ(v.Terminar(), 0) << "a released block held the PIN (" << gTamanoDelPrimero
                               << " bytes)";
  }
}

TEST_F(PINEnMemoriaConToken, ElLoopDelPINNoDejaElPINEnLoQueLibera) {
  auto apertura = pkcs11::Open({prueba::ModuloSoftHSM()}).apertura;
  ASSERT_TRUE(apertura.has_value()) << apertura.error().mensaje();
  // A wrong PIN, then the right one: two prompts and two logins.
  prueba::GuionPIN({"84615937", kPINDistinto});
  Vigia bueno(kPINDistinto);
  const auto r =
      app::pedirPINYLoguear(*apertura->token, app::dialogoDeToken(apertura->info, 0, "localhost"), {});
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  EXPECT_EQ(prueba::DialogosPIN().size(), 2u);
  apertura->token->Close();
  apertura->token.reset();
  EXPECT_EQ(bueno.Terminar(), 0) << "a released block held the PIN (" << gTamanoDelPrimero
                                 << " bytes)";
}

}  // namespace
}  // namespace sellomar
