// The keypad reader's login: C_Login without a PIN on its own thread while the
// scripted bridge shows the reader dialog, against SoftHSM behind the
// fault-injecting driver (which reports the keypad flag, delays the login and
// types the PIN "on the reader").
#include <gtest/gtest.h>

#include <string>

#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "apoyo_ui/puente_guionado.h"
#include "app/lector.h"
#include "ui/ui.h"

namespace sellomar::app {
namespace {

class Lector : public ::testing::Test {
 protected:
  void SetUp() override { prueba::ReiniciarGuion(); }
  prueba::TokenPorDefecto def_ = prueba::CrearTokenPorDefecto();
  prueba::EntornoDeFallas hsm_{{"SELLOMAR_FALLAS_FLAGS", "0x100"},
                               {"SELLOMAR_PIN_TECLADO", prueba::kPINPrueba},
                               {"SELLOMAR_DEMORA", "C_Login:300"}};
  ui::PINDialogInfo info_ = [] {
    ui::PINDialogInfo i;
    i.Label = "Token de prueba";
    i.SerialNumber = "CUIL 1";
    i.servidor = "firmador.example";
    return i;
  }();
};

TEST_F(Lector, ElDialogoSeCierraCuandoElLectorResponde) {
  auto a = pkcs11::Open({prueba::ModuloFallas()}).apertura;
  ASSERT_TRUE(a.has_value());
  prueba::GuionLectora({true});
  auto r = loguearEnLector(*a->token, info_, {});
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  EXPECT_EQ(a->token->CertificateDER(), def_.certDER);
  const auto esperas = prueba::EsperasLectora();
  ASSERT_EQ(esperas.size(), 1u);
  const auto [titulo, texto] = ui::textoDelPIN(info_);
  EXPECT_EQ(esperas[0].titulo, titulo);
  EXPECT_EQ(esperas[0].texto, texto + "\n\nIngresá el PIN en el teclado del lector.");
  EXPECT_GT(esperas[0].consultas, 1) << "the dialog waited for the reader";
  EXPECT_TRUE(prueba::DialogosPIN().empty()) << "no PIN field was shown";
  EXPECT_EQ(hsm_.Leer().Cuantas("C_Login"), 1);
}

TEST_F(Lector, CancelarEsperaQueElLoginTermine) {
  auto a = pkcs11::Open({prueba::ModuloFallas()}).apertura;
  ASSERT_TRUE(a.has_value());
  prueba::GuionLectora({false});
  auto r = loguearEnLector(*a->token, info_, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == ui::ErrCancelado);
  EXPECT_FALSE(Is(r.error(), ui::ErrInterrumpido)) << "the user's own cancel";
  // The login had ended when the call returned: its result is in the token.
  EXPECT_EQ(a->token->CertificateDER(), def_.certDER);
  a->token->Close();
}

// The run being stopped closes the reader's dialog, and the caller hears that
// it was the run, not the user.
TEST_F(Lector, UnaInterrupcionCierraElDialogoYLoDice) {
  auto a = pkcs11::Open({prueba::ModuloFallas()}).apertura;
  ASSERT_TRUE(a.has_value());
  prueba::GuionLectora({true});
  auto r = loguearEnLector(*a->token, info_, [] { return true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ui::ErrCancelado));
  EXPECT_TRUE(Is(r.error(), ui::ErrInterrumpido));
  a->token->Close();
}

TEST_F(Lector, UnLectorQueRechazaDevuelveElErrorDelLogin) {
  hsm_.Fijar("SELLOMAR_FALLA", "C_Login:1:0xA0");
  auto a = pkcs11::Open({prueba::ModuloFallas()}).apertura;
  ASSERT_TRUE(a.has_value());
  auto r = loguearEnLector(*a->token, info_, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), "PIN incorrecto");
}

TEST(LargoDelPIN, LaLineaDiceLosLimites) {
  pkcs11::EstadoPIN e;
  e.largoMinimo = 4;
  e.largoMaximo = 8;
  EXPECT_EQ(lineaDeLargo(e), "El PIN debe tener entre 4 y 8 caracteres.");
  e.largoMinimo = 6;
  e.largoMaximo = 6;
  EXPECT_EQ(lineaDeLargo(e), "El PIN debe tener 6 caracteres.");
}

}  // namespace
}  // namespace sellomar::app
